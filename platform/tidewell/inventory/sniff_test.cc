#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/inventory/test_util.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::inventory {
namespace {

using detail::kSniffBytes;

// Sniffed as the walk sniffs: a header judged by the column rules' own test.
detail::Sniffed sniffShape(std::string_view head, std::string_view path) {
  return detail::sniffShape(head, path, sanitize::ProtectedColumn);
}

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
      {"a doubled mark before one object", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}\n", "x.jsonl", kKindJsonl},
      {"a mark opening a later object line", "{\"a\":1}\n\xEF\xBB\xBF{\"a\":2}\n", "x", kKindJsonl},
      {"a byte order mark before a semicolon table", "\xEF\xBB\xBFid;city\r\n1;Boston\r\n", "x.csv", kKindCsv},
      {"a byte order mark before a text line", "\xEF\xBB\xBFid city\r\n1 Boston\r\n", "x.txt", kKindText},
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
  for (const auto& c : cases) EXPECT_EQ(sniffShape(c.head, c.path).kind, c.want) << c.reason;
}

// A first line of column names over rows is a table whatever its rows'
// widths or separator; prose, code, configuration and shell lines with a
// comma, a semicolon or a bar stay text. Comma and tab files that were
// tables before are read as before. What a spreadsheet or an export writes
// around a table: a "sep=" line naming its separator, a blank first line, a
// separator ending every row.
TEST(Sniff, HeaderOverRows) {
  const struct {
    const char* reason;
    std::string head;
    std::string path;
    std::string_view kind;
    char delimiter;
    bool trailing = false;
  } cases[] = {
      {"a row cut short", "id,password,first_name\n1,Pw1,Alice\n2,Pw2,Bob\n3,Pw3\n", "a.csv", kKindCsv, 0},
      {"an extra field", "id,password,first_name\n1,Pw1,Alice\n2,Pw2,Bob,x\n", "a.csv", kKindCsv, 0},
      {"a footer of empty cells", "id,password,email\n1,Pw1,a@b.example\nTotal,,,\n", "a", kKindCsv, 0},
      {"a footer line", "id,password,email\n1,Pw1,a@b.example\nTotal rows: 1\n", "a", kKindCsv, 0},
      {"an unbalanced quote", "id,password,first_name\n1,\"Pw1,Alice\n2,Pw2,Bob\n", "a", kKindCsv, 0},
      {"a ragged tab file", "id\tpassword\tname\n1\tPw1\tAl\n2\tPw2\n", "a", kKindTsv, 0},
      {"semicolons, every row whole", "id;first_name;password\r\n1;Maria;Pw1\r\n2;Jo;Pw2\r\n", "a.csv", kKindCsv, ';'},
      {"semicolons, a ragged row", "id;first_name;password\n1;Maria;Pw1\n2;Jo\n", "a.txt", kKindCsv, ';'},
      {"semicolons and decimal commas", "id;name;amount\n1;Zo\u00eb;3,50\n2;Jo;4,25\n", "a", kKindCsv, ';'},
      {"pipes", "id|first_name|password\n1|Maria|Pw1\n2|Jo|Pw2\n", "a", kKindCsv, '|'},
      {"a byte order mark, pipes, no final line feed", "\xEF\xBB\xBFid|password\n1|Pw1\n2|Pw2", "a", kKindCsv, '|'},
      {"one column named csv", "password\nhunter2xyz\n", "a.csv", kKindCsv, 0},
      {"one column named TSV", "password\nhunter2xyz\n", "a.TSV", kKindTsv, 0},
      {"a csv name over a semicolon header, no whole row", "id;password;name\n1;Pw1\n", "a.csv", kKindCsv, ';'},
      {"a csv name, a title over a table", "Export\nid;password\n1;Pw1\n", "a.csv", kKindUnsplitTable, 0},
      {"a csv name over an unsplit header", "pass\"word\nhunter2xyz\n", "a.csv", kKindUnsplitTable, 0},
      {"an empty file named csv", "", "a.csv", kKindText, 0},
      {"a separator line over semicolons", "sep=;\nid;name;city\n1;Ann;Oslo\n", "a.csv", kKindCsv, ';'},
      {"a separator line naming a comma", "sep=,\nid,name\n1,Ann\n", "a.csv", kKindCsv, 0},
      {"a separator line naming a tab", "sep=\t\nid\tname\n1\tAnn\n", "a.csv", kKindTsv, 0},
      {"a separator line naming a pipe", "sep=|\nid|name\n1|Ann\n", "a.csv", kKindCsv, '|'},
      {"a mark and CRLF around the line", "\xEF\xBB\xBFsep=;\r\nid;name\r\n1;Ann\r\n", "a.CSV", kKindCsv, ';'},
      {"a separator line alone", "sep=;\n", "a.csv", kKindCsv, ';'},
      {"a separator line over a table of another", "sep=;\nid,name\n1,Ann\n", "a.csv", kKindUnsplitTable, 0},
      {"a separator line naming no separator", "sep=:\nid:name\n1:Ann\n", "a.csv", kKindUnsplitTable, 0},
      {"a separator line, then a blank line", "sep=;\n\nid;name\n1;Ann\n", "a.csv", kKindUnsplitTable, 0},
      {"a separator line, another name, a table", "sep=;\nid;name\n1;Ann\n2;Bo\n", "a.txt", kKindCsv, ';'},
      {"a separator line, another name, no table", "sep=;\nWe met; it rained.\n", "a.txt", kKindText, 0},
      {"a blank first line, named csv", "\nid,name\n1,Ann\n2,Bo\n", "a.csv", kKindUnsplitTable, 0},
      {"a blank CRLF first line, named tsv", "\r\nid\tname\n1\tAnn\n", "a.tsv", kKindUnsplitTable, 0},
      {"a blank first line, another name", "\nid,city\n1,Oslo\n2,Rome\n", "a.txt", kKindText, 0},
      {"a blank first line over a header naming a protected column", "\nid,name\n1,Ann\n2,Bo\n", "a.txt",
       kKindTableBelowText, 0},
      {"a title over such a header", "Export of 2024\nid;password;first_name\n1;Pw1;Maria\n", "t", kKindTableBelowText,
       0},
      {"a title over a header of other names", "Export of 2024\nid;city\n1;Oslo\n", "t.txt", kKindText, 0},
      {"a blank first line before objects", "\n{\"a\":1}\n{\"a\":2}\n", "a", kKindJsonl, 0},
      {"every row ends with a separator", "id,name\n1,Ann,\n2,\"Bo\",\r\n", "a.csv", kKindCsv, 0, true},
      {"one column, every row ending with one", "name\nAnn,\nBo,\n", "a.csv", kKindCsv, 0, true},
      {"a semicolon table under its line, rows ending with one", "sep=;\nid;name\n1;Ann;\n", "a.csv", kKindCsv, ';',
       true},
      {"one row without it", "id,name\n1,Ann,\n2,Bo\n", "a.csv", kKindCsv, 0},
      {"one row with a last value", "id,name\n1,Ann,\n2,Bo,x\n", "a.csv", kKindCsv, 0},
      {"two more fields", "id,name\n1,Ann,,\n", "a.csv", kKindCsv, 0},
      {"comma and tab tables as before", "a,b\tc\n1,2\t3\n", "a", kKindCsv, 0},
      {"prose with commas", "We met at noon, in the hall.\nIt rained; we left early.\nBring the notes, please.\n",
       "a.txt", kKindText, 0},
      {"prose with semicolons", "Dear team; the numbers are in.\nSales rose; costs fell.\n", "a", kKindText, 0},
      {"a header with no whole row", "a,b\n1,2,3\n", "a", kKindText, 0},
      {"a header alone", "id;name\n", "a", kKindText, 0},
      // Lines written by hand that hold a separator stay text (more in
      // the command tests: letters, lists, minutes, mail, code, YAML).
      {"shell pipes on every line", "ps aux | grep nginx\nls -la | less\n", "history", kKindText, 0},
      {"shell commands by semicolons", "cd /tmp; ls\nmake; make test\nexit\n", "h.sh", kKindText, 0},
      {"python, commas unspaced", "import os,sys\nx=f(a,b)\nprint(x)\n", "a.py", kKindText, 0},
      {"a table typed by hand, no number in it", "fruit, colour\napple, red\npear\n", "a.txt", kKindText, 0},
      // A header naming a column the rules act on keeps a table a table,
      // unless the cells under that name read as sentences.
      {"the same under a name the rules pseudonymise", "name, city\nAnn, Boston\nBob\n", "a.txt", kKindCsv, 0},
      {"a how-to under such a name", "Password help, for the front desk\nAsk the caller for the user name, then "
       "the date.\nNever read a password out loud, not even to a manager.\n", "help.txt", kKindText, 0},
      {"a quoted line break in a ragged table", "id|name|password|desc\n0|Ann|Pw0|\"a\nb\"\n1|Ann|Pw1|\"a\nb\"\nTotal rows: 2\n",
       "a.dat", kKindCsv, '|'},
      {"a quote after a typed space breaks the rows, which are withheld", "id | pwd\n1 | \"a\n2 | \"b\n", "a.txt",
       kKindCsv, '|'},
      {"every line ending with a separator", "id;first_name;password;\n1;Ann;Pw1;\n", "export.txt", kKindCsv, ';'},
      {"lines ending in a carriage return alone, named csv", "id,name\r1,Ann\r2,Bo\r", "mac.csv", kKindCrLineEnds, 0},
      {"the same, another name", "id,name\r1,Ann\r2,Bo\r", "mac", kKindCrLineEnds, 0},
      {"prose whose lines end in a carriage return alone", "We met, and left.\rIt rained.\r", "a.txt", kKindText,
       0},
      // Code and logs whose every line splits alike stay text under another
      // name than a table's.
      {"python, every line one comma", "import os, sys\nfrom a import b, c\ndef f(x, y):\n    return x, y\n",
       "tool.py", kKindText, 0},
      {"a log whose times hold a comma", "2024-05-01 12:00:00,123 INFO start\n2024-05-01 12:00:01,456 INFO done\n",
       "app.log", kKindText, 0},
      {"settings on every line", "level=info,msg=start,email=a@b.example\nlevel=info,msg=done,email=c@d.example\n",
       "app.log", kKindText, 0},
      {"most lines unsplit", "Started job, pid 42\nloading config\nreading input\nparsing rows\ndone, exit 0\n",
       "run.log", kKindText, 0},
      {"a table typed by hand under a credential name", "user, password\nann, hunter2\nbob\n", "a.txt", kKindCsv, 0},
      {"the same, the name spaced and in capitals", "user | Pass Word \nann | hunter2\nbob\n", "a.txt", kKindCsv,
       '|'},
      // Rows a program wrote stay a table however they are spaced, under a
      // footer or a free-text column that ends like a sentence.
      {"spaced cells over ids", "id, name\n1, Ann\n2, Bob\n3\n", "a", kKindCsv, 0},
      {"notes ending like sentences", "name;note\nAnn;Called twice.\nBob;No answer.\n", "a", kKindCsv, ';'},
      {"a footer of a key and a count", "name;city\nAnn;Boston\nTotal: 1\n", "a", kKindCsv, ';'},
  };
  for (const auto& c : cases) {
    detail::Sniffed got = sniffShape(c.head, c.path);
    EXPECT_EQ(got.kind, c.kind) << c.reason;
    EXPECT_EQ(got.delimiter, c.delimiter) << c.reason;
    EXPECT_EQ(got.trailing, c.trailing) << c.reason;
  }

  // A ragged row in the sample of a longer file: still a table.
  std::string big = "id;password;first_name\n1;Pw;Al\n2;Pw\n";
  while (big.size() <= kSniffBytes + 10) big += "3;Pw3Secret;Bob\n";
  detail::Sniffed cut = sniffShape(big.substr(0, kSniffBytes + 1), "a");
  EXPECT_EQ(cut.kind, kKindCsv);
  EXPECT_EQ(cut.delimiter, ';');
  // A long letter, cut in its sample, stays text.
  std::string letter;
  while (letter.size() <= kSniffBytes + 10) letter += "Dear team, hello\nWe met, talked, and left\nBest, Rob\n";
  EXPECT_EQ(sniffShape(letter.substr(0, kSniffBytes + 1), "a").kind, kKindText);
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
  for (const auto& c : cases) EXPECT_EQ(sniffShape(c.head.substr(0, kSniffBytes + 1), c.path).kind, c.want) << c.reason;

  // One object naming more than a record may (4,096 names) is a record,
  // whatever the file's name, so that the record limits leave it out;
  // spread over lines, each line is withheld. Fewer names leave it to the
  // tests after.
  std::string wide = "{\"first_name\":\"Maria\"", broken = wide + "\n";
  for (int i = 0; wide.size() <= kSniffBytes + 10; ++i) {
    wide += ",\"c" + std::to_string(i) + "\":" + std::to_string(i);
    broken += ",\"c" + std::to_string(i) + "\":" + std::to_string(i);
  }
  EXPECT_EQ(sniffShape(wide.substr(0, kSniffBytes + 1), "one.json").kind, kKindJsonl);
  EXPECT_EQ(sniffShape(broken.substr(0, kSniffBytes + 1), "one.txt").kind, kKindJsonl);
  const std::string fewer = wide.substr(0, 40000) + ",\n" + std::string(30000, ' ');
  EXPECT_EQ(sniffShape(fewer.substr(0, kSniffBytes + 1), "one.txt").kind, kKindText);

  // A csv cut in the middle of a record: the broken-off record is not judged.
  std::string csv = "id,name\n";
  while (csv.size() <= kSniffBytes + 10) csv += "12345,some name\n";
  EXPECT_EQ(sniffShape(csv.substr(0, kSniffBytes + 1), "x").kind, kKindCsv);
  // Cut inside a quoted field: the parse error of a cut sample is forgiven.
  std::string quoted = "id,note\n1,\"" + std::string(70000, 'q') + "\"\n";
  EXPECT_EQ(sniffShape(quoted.substr(0, kSniffBytes + 1), "x").kind, kKindText);  // one record only
  std::string quoted2 = "id,note\n1,a\n2,\"" + std::string(70000, 'q') + "\"\n";
  EXPECT_EQ(sniffShape(quoted2.substr(0, kSniffBytes + 1), "x").kind, kKindCsv);
  // A cut through a two-byte character is still text.
  std::string text = "a";
  while (text.size() <= kSniffBytes + 10) text += "\u00e9";
  ASSERT_FALSE(ValidUtf8(text.substr(0, kSniffBytes)));
  EXPECT_EQ(sniffShape(text.substr(0, kSniffBytes + 1), "x").kind, kKindText);
  // The same bytes not cut: an invalid end is binary.
  EXPECT_EQ(sniffShape(text.substr(0, kSniffBytes), "x").kind, kKindBinary);
  // Rows ending with a separator: the row the cut broke off is not judged.
  // Marks that fill the whole sample of a file named jsonl open its first
  // object.
  std::string ending = "id,name\n";
  while (ending.size() <= kSniffBytes + 10) ending += "12345,some name,\n";
  EXPECT_TRUE(sniffShape(ending.substr(0, kSniffBytes + 1), "a.csv").trailing);
  std::string marks;
  while (marks.size() <= kSniffBytes + 10) marks += "\xEF\xBB\xBF";
  EXPECT_EQ(sniffShape((marks + "{\"a\":1}\n").substr(0, kSniffBytes + 1), "a.jsonl").kind, kKindJsonl);
  EXPECT_EQ(sniffShape((marks + "{\"a\":1}\n").substr(0, kSniffBytes + 1), "a.txt").kind, kKindText);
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
    EXPECT_EQ(detail::sniffFile(fd, p, sanitize::ProtectedColumn).kind, c.want) << c.reason;
    close(fd);
  }
}

}  // namespace
}  // namespace vemra::inventory
