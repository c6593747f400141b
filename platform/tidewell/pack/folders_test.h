// Generated source folders of every kind and the digests of what a scan
// and a seal write from them: the known bytes that a faster pack must keep.
#ifndef VEMRA_PLATFORM_TIDEWELL_PACK_FOLDERS_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_PACK_FOLDERS_TEST_H_

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/base.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::pack::testing {

using WriteFunc = std::function<void(const std::string&, const std::string&)>;

// A generated folder of every kind with more distinct short values than
// the sanitiser remembers, personal data inside kept text, dropped columns,
// values the engine cannot read and records that the final scan refuses.
inline void MakeGeneratedSource(const std::function<void(const std::string&, const std::string&)>& write) {
  const std::string header = "first_name,email,dob,zip,diagnosis_code,score,city,age,password,note\n";
  std::string people = header, more = header;
  for (int i = 0; i < 9000; ++i) {
    std::string note;
    switch (i % 7) {
      case 0: note = Format("ref %d ok", i); break;
      case 1: note = Format("mail u%d@example.com later", i); break;
      case 2: note = Format("call 415-555-%04d", i % 10000); break;
      case 3: note = Format("password=hunter%d", i); break;
      case 4: note = Format("caf\xc3\xa9 %d", i); break;  // nothing found in non-ASCII: unscannable
      case 5:  // full-width letters around an address: refused at the final scan
        note = Format("\xef\xbd\x83\xef\xbd\x81\xef\xbd\x86\xef\xbd\x85 u%d@example.org", i);
        break;
      case 6: note = i % 2 ? "shipped" : ""; break;
    }
    // Births from 1990 on: no pooled year, whose text moves with the clock.
    std::string row = Format("Name%d,user%d@example.com,199%d-0%d-1%d,9%04d,%s,%d,%s,%d,pw%d,%s\n", i % 5000, i,
                             i % 10, i % 9 + 1, i % 10, i % 10000, i % 3 ? "E11.9" : "I10", i % 97,
                             i % 4 ? "Springfield" : "Shelbyville", i % 130, i, note.c_str());
    (i < 8700 ? people : more) += row;
  }
  write("src/people.csv", people);
  write("src/more/people.csv", more);
  std::string visits = "patient_id\tvisit_date\tward\tnotes\n";
  for (int i = 0; i < 700; ++i)
    visits += Format("P%d\t2024-01-%02d\tward %d\tfollow up in %d weeks\n", i, i % 28 + 1, i % 12, i % 5);
  write("src/visits.tsv", visits);
  std::string events;
  for (int i = 0; i < 600; ++i)
    events += Format("{\"user\":{\"email\":\"u%d@example.org\",\"id\":\"%d\"},\"event\":\"%s\",\"n\":%s}\n", i, i,
                     i % 3 ? "login" : "logout", i % 5 ? Format("\"%d\"", i).c_str() : "null");
  write("src/events.jsonl", events);
  std::string orders = "[";
  for (int i = 0; i < 40; ++i)
    orders += Format("%s{\"customer_id\":\"C-%d\",\"postal_code\":\"%05d\",\"amount\":\"%d.50\"}", i ? "," : "", i,
                     10000 + i * 37, i);
  write("src/orders.json", orders + "]");
  std::string notes;
  for (int i = 0; i < 300; ++i)
    notes += Format(i % 10 ? "note %d: the shipment arrived on time\n" : "note %d: ask carol%d@example.net\n", i, i);
  write("src/notes.txt", notes);
}

// Digests of every file the scan writes that does not hold random bytes,
// and of the committed state; the report without its time.
inline std::map<std::string, std::string> ScanDigests(const std::string& root, const pack::ScanResult& r) {
  auto content = [&root](const std::string& rel) {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, std::string> out;
  out["catalog.json"] = Sha256Hex(content("out/catalog.json"));
  out["records.jsonl"] = Sha256Hex(content("out/work/records.jsonl"));
  Report report;
  EXPECT_TRUE(format::Decode(content("out/pack-report.json"), &report).has_value());
  report.ScanMilliseconds = 0;
  out["pack-report.json"] = Sha256Hex(*format::Canonical(report));
  std::string state;
  for (const DatasetState& ds : r.state.datasets) {
    state += Format("%s %lld %s %s", ds.id.c_str(), static_cast<long long>(ds.count), ds.root.c_str(),
                    ds.pseudonym_key.c_str());
    for (int64_t i : ds.showcase) state += Format(" %lld", static_cast<long long>(i));
    state += "\n";
    out["leaves"] += Sha256Hex(content("out/work/" + ds.id + ".leaves")).substr(0, 16);
  }
  out["state"] = Sha256Hex(state + r.state.salt_key);
  out["leaves"] = Sha256Hex(out["leaves"]);
  return out;
}

// Health columns of every generalisation (codes, drugs, lab bands,
// procedures, negated text), beside identifiers and dates, in two files of
// one dataset and a wider third one.
inline void MakeHealthSource(const WriteFunc& write) {
  static const char* kDiagnoses[] = {"E11.9", "I10", "J45.909", "C50.9", "no history of diabetes", "asthma",
                                     "hypertension", "Z99.89", "type 2 diabetes", "unknown"};
  static const char* kDrugs[] = {"metformin 500 mg", "lisinopril 10 mg tablet", "atorvastatin and metformin",
                                 "metformin daily", "insulin", "amoxicillin 250 mg capsules"};
  static const char* kLabs[] = {"85", "130 mg/dL", "<60", "positive", "not detected", "7.1", "", "abc"};
  static const char* kProcedures[] = {"99213", "00100", "0001F", "appendectomy", "colonoscopy", "none"};
  const std::string header =
      "patient_id,visit_date,diagnosis,icd10_code,medication,glucose_mg_dl,cpt_code,procedure,allergies,"
      "HbA1c,age,notes\n";
  std::string a = header, b = header;
  for (int i = 0; i < 2400; ++i) {
    std::string row = Format("P%05d,2024-%02d-%02d,%s,%s,%s,%s,%s,%s,%s,%s,%d,%s\n", i, i % 12 + 1, i % 28 + 1,
                             kDiagnoses[i % 10], kDiagnoses[(i / 10) % 4], kDrugs[i % 6], kLabs[i % 8],
                             kProcedures[i % 6], kProcedures[(i + 3) % 6], i % 5 ? "penicillin" : "",
                             i % 3 ? "6.5%" : "5.4", i % 120,
                             i % 9 == 0 ? Format("seen by dr at 415-555-%04d", i).c_str() : "stable");
    (i % 3 ? a : b) += row;
  }
  write("src/clinic/visits-a.csv", a);
  write("src/clinic/visits-b.csv", b);
  std::string labs = "LabResult\tsystolic\tdiastolic\tcholesterol_mmol_l\tcondition\tdisease_status\n";
  for (int i = 0; i < 500; ++i)
    labs += Format("%s\t%d\t%d\t%d.%d\t%s\t%s\n", kLabs[i % 8], 100 + i % 60, 60 + i % 40, 3 + i % 5, i % 10,
                   kDiagnoses[(i + 1) % 10], i % 2 ? "active" : "resolved");
  write("src/labs.tsv", labs);
}

// JSON lines of nested objects, arrays, escapes and every scalar type, in
// two schemas, and one JSON array file.
inline void MakeJSONSource(const WriteFunc& write) {
  std::string events, sessions;
  for (int i = 0; i < 1500; ++i) {
    events += Format(
        "{\"user\":{\"email\":\"u%d@example.org\",\"name\":\"Name %d\",\"tags\":[\"a\",\"b%d\"]},"
        "\"event\":\"%s\",\"ok\":%s,\"n\":%d,\"ratio\":%d.25,\"msg\":\"%s\"}\n",
        i, i % 300, i % 4, i % 3 ? "login" : "logout", i % 2 ? "true" : "false", i, i % 10,
        i % 6 == 0   ? Format("caf\\u00e9 visit %d", i).c_str()
        : i % 6 == 1 ? Format("token=ghp_%032d", i).c_str()
        : i % 6 == 2 ? Format("from 10.0.%d.%d", i % 256, i % 200).c_str()
        : i % 6 == 3 ? "line\\nbreak \\\"quoted\\\""
                     : Format("ok %d", i).c_str());
    if (i % 3 == 0)
      sessions += Format("{\"session\":\"s%d\",\"ip\":\"192.168.%d.%d\",\"home\":\"/home/user%d/data\",\"n\":null}\n",
                         i, i % 256, i % 100, i % 50);
  }
  write("src/events.jsonl", events);
  write("src/logs/sessions.jsonl", sessions);
  std::string orders = "[";
  for (int i = 0; i < 200; ++i)
    orders += Format("%s{\"customer_id\":\"C-%d\",\"card\":\"4111 1111 1111 %04d\",\"amount\":%d}", i ? "," : "", i,
                     i, i * 3);
  write("src/orders.json", orders + "]");
}

// Text files: plain lines, personal data and secrets inside them, long and
// non-ASCII lines.
inline void MakeTextSource(const WriteFunc& write) {
  std::string notes, letters;
  for (int i = 0; i < 1200; ++i) {
    switch (i % 8) {
      case 0: notes += Format("call Jane at +44 20 7946 %04d before noon\n", i); break;
      case 1: notes += Format("mail j%d@example.com the invoice\n", i); break;
      case 2: notes += Format("password: hunter%d\n", i); break;
      case 3: notes += Format("SSN 123-45-%04d on file\n", 1000 + i); break;
      case 4: notes += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e no ASCII words here\n"; break;
      case 5: notes += std::string(2000, 'x') + Format(" %d\n", i); break;
      case 6: notes += Format("IBAN DE89 3704 0044 0532 0130 %02d sent\n", i % 100); break;
      case 7: notes += Format("the shipment %d arrived on time\n", i); break;
    }
  }
  write("src/notes.txt", notes);
  for (int i = 0; i < 400; ++i) letters += Format("Dear customer %d, thank you for your order.\n", i);
  write("src/letters/a.txt", letters);
  write("src/letters/empty.txt", "");
}

// Records too long for any package reader after release, records too long
// for the readers themselves, and short ones between them.
inline void MakeOversizeSource(const WriteFunc& write) {
  std::string words;
  while (words.size() < 300000) words += "word ";
  std::string huge(1100000, 'y');
  std::string lines;
  for (int i = 0; i < 60; ++i) {
    if (i % 20 == 7) {
      lines += "{\"note\":\"" + words + "\",\"k\":\"" + std::to_string(i) + "\"}\n";
    } else if (i % 20 == 13) {
      lines += "{\"note\":\"" + huge + "\",\"k\":\"" + std::to_string(i) + "\"}\n";
    } else {
      lines += Format("{\"note\":\"short %d\",\"k\":\"%d\"}\n", i, i);
    }
  }
  write("src/big.jsonl", lines);
  std::string csv = "id,text\n";
  for (int i = 0; i < 30; ++i) csv += Format("%d,%s\n", i, i == 11 ? words.c_str() : "fine");
  write("src/wide.csv", csv);
}

struct GoldenFolder {
  const char* name;
  void (*make)(const WriteFunc&);
};

inline const std::vector<GoldenFolder>& GoldenFolders() {
  static const std::vector<GoldenFolder> folders = {
      {"generated", MakeGeneratedSource}, {"health", MakeHealthSource}, {"json", MakeJSONSource},
      {"text", MakeTextSource},           {"oversize", MakeOversizeSource},
  };
  return folders;
}

// ScanDigests, after sealing the scanned package in root/out with `keys`,
// plus the samples and the plaintext that data.sealed holds (its own bytes
// carry fresh nonces). `dek` is the scan's TestDEK.
inline std::map<std::string, std::string> PackageDigests(const std::string& root, const pack::ScanResult& r,
                                                         const format::KeyFile& keys, const std::string& dek) {
  std::map<std::string, std::string> out = ScanDigests(root, r);
  auto b = Seal(Context::Background(), &r, keys);
  EXPECT_TRUE(b.has_value()) << b.error().text();
  if (!b) return out;
  auto content = [&root](const std::string& rel) {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  out["samples.jsonl"] = Sha256Hex(content("out/samples.jsonl"));
  std::string sealed = content("out/data.sealed"), plain;
  auto s = seal::Decrypt(StringWriter(&plain), StringReader(sealed),
                         std::span<const uint8_t, 32>(U8(dek), 32));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  out["data.sealed plaintext"] = Sha256Hex(plain);
  return out;
}

}  // namespace vemra::pack::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_PACK_FOLDERS_TEST_H_
