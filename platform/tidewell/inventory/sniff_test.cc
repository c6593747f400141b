#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/inventory/test_util.h"

namespace vemra::inventory {
namespace {

using detail::kSniffBytes;
using detail::sniffSample;

struct SniffCase {
  const char* reason;
  std::string head;
  std::string path;
  std::string_view want;
};

TEST(Sniff, SmallFiles) {
  std::string tar(300, 'a');
  tar.replace(257, 5, "ustar");
  const SniffCase cases[] = {
      {"empty file", "", "x.csv", kKindText},
      {"two csv records", "a,b\n1,2\n", "x", kKindCsv},
      {"one record is not enough", "a,b\n", "x", kKindText},
      {"ragged rows", "a,b\n1,2,3\n", "x", kKindText},
      {"three tab columns beat one csv column", "a\tb\tc\n1\t2\t3\n", "x", kKindTsv},
      {"equal widths: csv wins", "a,b\tc\n1,2\t3\n", "x", kKindCsv},
      {"wider tsv beats csv", "a,b\tc\td\n1,2\t3\t4\n", "x", kKindTsv},
      {"bare quote breaks csv", "a,b\"c\n1,2\n", "x", kKindText},
      {"quoted newline inside a csv field", "a,b\n\"x\ny\",2\n", "x", kKindCsv},
      {"a byte order mark before a quoted first name", "\xEF\xBB\xBF\"a\",b\n1,2\n", "x", kKindCsv},
      {"a byte order mark before tsv", "\xEF\xBB\xBF" "a\tb\tc\n1\t2\t3\n", "x", kKindTsv},
      {"a byte order mark before objects per line", "\xEF\xBB\xBF{\"a\":1}\r\n{\"a\":2}", "x", kKindJsonl},
      {"a byte order mark before an array of objects", "\xEF\xBB\xBF[{\"a\":1}]", "x", kKindJson},
      {"a byte order mark before a text line", "\xEF\xBB\xBFid;city\r\n1;Boston\r\n", "x.csv", kKindText},
      {"array of objects", R"([{"a":1},{"a":2}])", "x", kKindJson},
      {"empty array", "[]", "x", kKindJson},
      {"wrapper with one array of objects", R"({"n":1,"rows":[{"a":1}],"m":{"x":[1]}})", "x", kKindJson},
      {"two arrays in a wrapper", R"({"r":[{"a":1}],"s":[{"a":1}]})", "x", kKindJsonl},
      {"array of scalars is one jsonl object", R"({"a":[1,2]})", "x", kKindJsonl},
      {"objects per line", "{\"a\":1}\n\n{\"b\":2}\n", "x", kKindJsonl},
      {"a bad line without the jsonl name", "{\"a\":1}\nnope\n", "x.txt", kKindText},
      {"a bad line with the jsonl name", "{\"a\":1}\nnope\n", "x.JSONL", kKindJsonl},
      {"empty object has no member", "{}", "x", kKindText},
      {"pieces are judged trimmed", "{\"a\":1}\u00a0\n\u2003{\"b\":2}\n", "x", kKindJsonl},
      {"leading Unicode space", "\u00a0\u2003[{\"a\":1}]", "x", kKindJson},
      {"jsonl name, one good untrimmed piece", "{\"a\":1} x\n{\"b\":1}", "d/x.jsonl", kKindJsonl},
      {"zero byte", std::string("ab\0c", 4), "x", kKindBinary},
      {"invalid UTF-8", "ab\xff", "x", kKindBinary},
      {"form feed and CR are text", "a\fb\rc\n", "x", kKindText},
      {"zip", "PK\x03\x04rest", "x", kKindArchive},
      {"empty zip", "PK\x05\x06rest", "x", kKindArchive},
      {"gzip", "\x1f\x8b\x08", "x", kKindArchive},
      {"tar", tar, "x", kKindArchive},
      {"extension is of the last element only", "{\"a\":1}\nnope\n", "x.jsonl/y", kKindText},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffSample(c.head, c.path), c.want) << c.reason;
}

TEST(Sniff, CutFiles) {
  const std::string big(70000, 'x');
  const SniffCase cases[] = {
      {"long first object, jsonl name", "{\"a\":\"" + big + "\"}\n", "x.jsonl", kKindJsonl},
      {"long first object, other name", "{\"a\":\"" + big + "\"}\n", "x.txt", kKindText},
      {"wrapper reaching an array of objects", "{\"n\":1,\"rows\":[{\"a\":\"" + big + "\"}]}", "x.jsonl", kKindJson},
      {"wrapper reaching an object value first", "{\"m\":{\"rows\":[{\"a\":\"" + big + "\"}]}}", "x.txt", kKindText},
      {"cut array of objects", "[{\"a\":\"" + big + "\"}]", "x", kKindJson},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffSample(c.head.substr(0, kSniffBytes + 1), c.path), c.want) << c.reason;

  // A csv cut in the middle of a record: the broken-off record is not judged.
  std::string csv = "id,name\n";
  while (csv.size() <= kSniffBytes + 10) csv += "12345,some name\n";
  EXPECT_EQ(sniffSample(csv.substr(0, kSniffBytes + 1), "x"), kKindCsv);
  // Cut inside a quoted field: the parse error of a cut sample is forgiven.
  std::string quoted = "id,note\n1,\"" + std::string(70000, 'q') + "\"\n";
  EXPECT_EQ(sniffSample(quoted.substr(0, kSniffBytes + 1), "x"), kKindText);  // one record only
  std::string quoted2 = "id,note\n1,a\n2,\"" + std::string(70000, 'q') + "\"\n";
  EXPECT_EQ(sniffSample(quoted2.substr(0, kSniffBytes + 1), "x"), kKindCsv);
  // A cut through a two-byte character is still text.
  std::string text = "a";
  while (text.size() <= kSniffBytes + 10) text += "\u00e9";
  ASSERT_FALSE(ValidUtf8(text.substr(0, kSniffBytes)));
  EXPECT_EQ(sniffSample(text.substr(0, kSniffBytes + 1), "x"), kKindText);
  // The same bytes not cut: an invalid end is binary.
  EXPECT_EQ(sniffSample(text.substr(0, kSniffBytes), "x"), kKindBinary);
}

TEST(Sniff, ParquetFromTheFile) {
  testing::TempDir dir;
  struct {
    const char* reason;
    std::string bytes;
    std::string_view want;
  } cases[] = {
      {"magic at both ends", "PAR1" + std::string(100, '\0') + "PAR1", kKindParquet},
      {"eight bytes", "PAR1PAR1", kKindParquet},
      {"no trailing magic", "PAR1" + std::string(100, 'a'), kKindBinary},
      {"shorter than eight bytes", "PAR1AR1", kKindBinary},
      {"just the magic", "PAR1", kKindBinary},
      {"text file read from the fd", "a,b\n1,2\n", kKindCsv},
  };
  for (const auto& c : cases) {
    std::string p = dir.Write("f", c.bytes);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(detail::sniff(fd, p), c.want) << c.reason;
    close(fd);
  }
}

}  // namespace
}  // namespace vemra::inventory
