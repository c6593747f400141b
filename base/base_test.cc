#include "base/base.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vemra {
namespace {

inline constexpr ErrorCode kErrA{"a: first"};
inline constexpr ErrorCode kErrB{"b: second"};

TEST(ErrorTest, IdentitySurvivesWrapping) {
  Error e = Error(kErrA).Wrap("context");
  EXPECT_EQ(e.text(), "context: a: first");
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_FALSE(e.Is(kErrB));
  Error u = e.Under(kErrB);
  EXPECT_EQ(u.text(), "b: second");
  EXPECT_TRUE(u.Is(kErrA));
  EXPECT_TRUE(u.Is(kErrB));
  // Same text, different identity: not the same error.
  static constexpr ErrorCode kErrA2{"a: first"};
  EXPECT_FALSE(Error(kErrA2).Is(kErrA));
  EXPECT_FALSE(Error::Text("a: first").Is(kErrA));
}

Status failsWith(const ErrorCode& c) { return Fail(c); }
Result<int> chain(bool fail) {
  if (fail) VEMRA_TRY(failsWith(kErrB));
  VEMRA_ASSIGN(int v, Result<int>(41));
  return v + 1;
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(*chain(false), 42);
  EXPECT_TRUE(chain(true).error().Is(kErrB));
}

TEST(HexTest, Strict) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  // Within the string's own room, and past it (the string grows).
  for (std::string_view bytes : {std::string_view("\x00\xff", 2), std::string_view("0123456789abcdef\x01", 17)}) {
    std::string appended = "id:";
    AppendHex(appended, AsBytes(bytes));
    EXPECT_EQ(appended, "id:" + HexEncode(bytes));
    EXPECT_EQ(appended.size(), 3 + 2 * bytes.size());
  }
  EXPECT_EQ(HexEncode(std::string_view("0123456789abcdef\x01", 17)), "303132333435363738396162636465660" "1");
  EXPECT_EQ(HexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  struct Bad { const char* in; const char* why; } bad[] = {
      {"0", "odd length"}, {"AB", "upper case"}, {"0g", "not a digit"}, {"0 ", "space"}};
  for (const auto& b : bad) EXPECT_FALSE(HexDecode(b.in).has_value()) << b.why;
  std::array<uint8_t, 2> two{};
  EXPECT_TRUE(HexDecodeInto("abcd", two));
  EXPECT_FALSE(HexDecodeInto("abcdef", two)) << "wrong length";
}

TEST(Base64Test, StrictPadded) {
  struct Good { std::string_view raw; const char* b64; } good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string_view("\xff\xfe\xfd", 3), "//79"}};
  for (const auto& g : good) {
    EXPECT_EQ(Base64Encode(g.raw), g.b64);
    EXPECT_EQ(Base64Decode(g.b64), std::string(g.raw));
  }
  struct Bad { const char* in; const char* why; } bad[] = {
      {"Zg", "missing padding"},      {"Zh==", "unused bits set"},   {"Zm9=", "unused bits set (one pad)"},
      {"Z===", "too much padding"},  {"Zg==Zg==", "padding inside"}, {"Zm9v\n", "newline not skipped"},
      {"Zm-v", "url alphabet"},       {"Zm9v Zm9v", "space"}};
  for (const auto& b : bad) EXPECT_FALSE(Base64Decode(b.in).has_value()) << b.why;
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==", true), "foob");
}

TEST(QuoteTest, GoRules) {
  struct Case { std::string_view in; const char* out; } cases[] = {
      {"Pack", "\"Pack\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01", "\"\\n\\t\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {std::string_view("\0", 1), "\"\\x00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(ValidUtf8("plain"));
  EXPECT_TRUE(ValidUtf8("\xef\xbf\xbd"));  // U+FFFD itself
  EXPECT_TRUE(ValidUtf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // truncated
}

TEST(TextTest, EqualFoldFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
    const char* why;
  };
  const Case cases[] = {
      {"", "", true, "both empty"},
      {"Content-Length", "content-length", true, "letters fold both ways"},
      {"EXPECT", "expect", true, "upper against lower"},
      {"100-Continue", "100-continue", true, "digits and punctuation as they are"},
      {"inf", "infinity", false, "a prefix is not the word"},
      {"Content\rLength", "Content-Length", false, "a control byte is not the punctuation it is 0x20 below"},
      {"\x11\x10", "10", false, "nor a digit"},
      {"@", "`", false, "only letters fold: @ and ` are 0x20 apart"},
      {"[", "{", false, "so are [ and {"},
      {"\xc3\x89", "\xc3\xa9", false, "no Unicode folding"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.why;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.why << " (reversed)";
  }
}

TEST(HashTest, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(HexEncode(s.Finish()), Sha256Hex("abc"));
  // RFC 4231 test case 2.
  std::string key = "Jefe";
  EXPECT_EQ(HexEncode(HmacSha256({U8(key), key.size()}, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HashTest, PlainStateCopiesFromAPrefix) {
  // A state that absorbed a prefix, copied and hashed on, gives the digest
  // of the whole text, across the 64-byte block edge, and the original is
  // untouched by what its copies add.
  const std::string text(200, 'q');
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    const Sha256State prefix = Sha256State().Add(std::string_view(text).substr(0, cut));
    EXPECT_EQ(Sha256State(prefix).Add(std::string_view(text).substr(cut)).Finish(), Sha256(text)) << cut;
    EXPECT_EQ(Sha256State(prefix).Finish(), Sha256(text.substr(0, cut))) << cut;
  }
  EXPECT_EQ(HexEncode(Sha256State().Finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashTest, KeyedHmacAgreesWithOneShot) {
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  std::string long_key(131, '\xaa');
  HmacSha256Key k6({U8(long_key), long_key.size()});
  EXPECT_EQ(HexEncode(k6.Sum("Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Keys around the block size, messages around one and two blocks, and
  // the same bytes split into parts.
  for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key(key_len, '\0');
    for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<char>(i * 31 + 7);
    HmacSha256Key keyed({U8(key), key.size()});
    for (size_t msg_len : {0, 1, 55, 56, 64, 119, 120, 1000}) {
      std::string msg(msg_len, 'm');
      for (size_t i = 0; i < msg_len; ++i) msg[i] = static_cast<char>(i * 13 + key_len);
      Digest want = HmacSha256({U8(key), key.size()}, msg);
      EXPECT_EQ(keyed.Sum(msg), want) << key_len << "/" << msg_len;
      std::string_view v(msg);
      EXPECT_EQ(keyed.Sum({v.substr(0, msg_len / 3), v.substr(msg_len / 3)}), want) << key_len << "/" << msg_len;
    }
  }
}

// Batches of messages of mixed lengths around the block and padding edges,
// split into pieces in several ways, from the beginning and from a block
// already hashed: every digest is the one-shot digest of its bytes. The
// batch sizes cross the point where messages go side by side, and lanes
// end at different blocks and take the next message.
TEST(HashTest, ManyAgreesWithOneAtATime) {
  std::array<uint8_t, 64> prefix{};
  for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<uint8_t>(i * 5 + 1);
  const Sha256Midstate after_prefix = Sha256MidstateOf(prefix);
  const std::string prefix_bytes(AsView(prefix));
  SplitMix64 gen{7};
  for (size_t count : {0, 1, 5, 6, 16, 17, 33, 300}) {
    std::vector<std::string> texts(count);
    std::vector<Sha256Message> messages(count);
    std::vector<Digest> want(count);
    for (size_t i = 0; i < count; ++i) {
      static constexpr size_t kLengths[] = {0, 1, 31, 55, 56, 63, 64, 65, 119, 120, 128, 200, 1000};
      const size_t len = i % 3 == 0 ? gen.Next() % 300 : kLengths[gen.Next() % std::size(kLengths)];
      texts[i].resize(len);
      for (char& c : texts[i]) c = static_cast<char>(gen.Next());
      std::string_view t(texts[i]);
      const size_t a = len == 0 ? 0 : gen.Next() % (len + 1);
      const size_t b = a + (len == a ? 0 : gen.Next() % (len - a + 1));
      messages[i].pieces = {t.substr(0, a), "", t.substr(a, b - a), t.substr(b)};
      const bool from_prefix = i % 2 == 1;
      if (from_prefix) messages[i].start = &after_prefix;
      want[i] = Sha256(from_prefix ? prefix_bytes + texts[i] : texts[i]);
    }
    std::vector<Digest> got(count);
    Sha256Many(messages, got);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], want[i]) << count << "/" << i << " len " << texts[i].size();
  }
}

TEST(HashTest, KeyedSumManyAgreesWithSum) {
  std::string key(32, 'k');
  HmacSha256Key keyed({U8(key), key.size()});
  std::vector<std::string> texts;
  for (size_t i = 0; i < 150; ++i) texts.push_back(std::string(i % 90, static_cast<char>('a' + i % 26)));
  std::vector<Sha256Pieces> parts;
  for (const std::string& t : texts) parts.push_back({"tag", std::string_view(t).substr(0, t.size() / 2),
                                                      std::string_view(t).substr(t.size() / 2), ""});
  std::vector<Digest> got(parts.size());
  keyed.SumMany(parts, got);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i], keyed.Sum({"tag", texts[i]})) << i;
}

TEST(SecretTest, MovesLeaveNoCopy) {
  SecretArray<4> a;
  a[0] = 7;
  SecretArray<4> b(std::move(a));
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(a[0], 0);  // NOLINT: checking the moved-from state is the point
  SecretBytes s(std::string_view("key"));
  s.Clear();
  EXPECT_TRUE(s.empty());
}

// Growth keeps the bytes; room already there moves nothing.
TEST(SecretTest, ReserveWipedKeepsTheBytes) {
  std::string s = "secret record";
  ReserveWiped(&s, 1000);
  EXPECT_EQ(s, "secret record");
  EXPECT_GE(s.capacity(), 1000u);
  const char* at = s.data();
  ReserveWiped(&s, 500);
  EXPECT_EQ(s.data(), at);
  std::string empty;
  ReserveWiped(&empty, 100);
  EXPECT_TRUE(empty.empty());
  EXPECT_GE(empty.capacity(), 100u);
}

TEST(ContextTest, CancelAndDeadline) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  EXPECT_TRUE(child.Err().has_value());
  root.Cancel();
  EXPECT_TRUE(child.Err().error().Is(kErrCanceled));
  Context timed = Context::Background().WithTimeout(std::chrono::seconds(-1));
  EXPECT_TRUE(timed.Err().error().Is(kErrDeadline));
}

// The first interrupt cancels the process's context; once the command has
// ended, a late interrupt leaves the process's exit code as it was.
TEST(ContextTest, InterruptCancelsAndALateOneChangesNoExitCode) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const Context ctx = InterruptContext();
    ::raise(SIGINT);
    if (!Interrupted() || ctx.Err().has_value()) ::_exit(4);
    StopListening();
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A signal ignored at start (a shell's background job) stays ignored; the
// other one still cancels.
TEST(ContextTest, SignalIgnoredAtStartStaysIgnored) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    const Context ctx = InterruptContext();
    ::raise(SIGINT);
    if (Interrupted() || !ctx.Err().has_value()) ::_exit(4);
    ::raise(SIGTERM);
    ::_exit(Interrupted() && !ctx.Err().has_value() ? 3 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A wait ends on the first interrupt whenever it came: before the wait,
// or in the instant between the last look at the flag and the call's
// blocking, where the handler has nothing to end yet. The signal is raised
// from inside the wait itself just before it blocks on a pipe that never
// gets a byte; the one sent again by the watcher ends it. SIGTERM where
// SIGINT is ignored at start: the signal sent again is the one that came.
TEST(ContextTest, WaitEndsOnAnInterruptHoweverEarly) {
  struct Case {
    int sig;
    bool ignore_int;
    bool inside;  // raised inside the wait, just before it blocks
    const char* why;
  };
  const Case cases[] = {
      {SIGINT, false, false, "an interrupt before the wait"},
      {SIGINT, false, true, "an interrupt just before the call blocks"},
      {SIGTERM, false, true, "a SIGTERM just before the call blocks"},
      {SIGTERM, true, true, "a SIGTERM with SIGINT ignored at start"},
  };
  for (const Case& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);  // a wait never ended fails the case instead of hanging the suite
      if (c.ignore_int) ::signal(SIGINT, SIG_IGN);
      (void)InterruptContext();
      int never[2];
      if (::pipe(never) != 0) ::_exit(5);
      if (!c.inside) ::raise(c.sig);
      Status s = WaitUnlessInterrupted("read", [&] {
        if (c.inside && !Interrupted()) ::raise(c.sig);
        char b;
        return ::read(never[0], &b, 1) == 1 ? 0 : -1;
      });
      ::_exit(!s && s.error().Is(kErrCanceled) ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.why << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 3) << c.why;
  }
}

// Without an interrupt a wait is the call: retried after EINTR, its own
// failure told as the system's error.
TEST(ContextTest, WaitWithoutInterruptIsTheCall) {
  int tries = 0;
  EXPECT_TRUE(WaitUnlessInterrupted("flock", [&] {
                if (++tries == 1) {
                  errno = EINTR;
                  return -1;
                }
                return 0;
              }).has_value());
  EXPECT_EQ(tries, 2);
  Status bad = WaitUnlessInterrupted("flock", [] {
    errno = EBADF;
    return -1;
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), SysError("flock", EBADF).text());
}

// A writer's failure carries its cause, so callers need not guess one.
TEST(WriterTest, FdWriterSaysWhy) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Status s = FdWriter(full)("x");
  ::close(full);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrSystem));
  EXPECT_TRUE(s.error().Is(kErrShortWrite));
  EXPECT_EQ(s.error().text(), "write: No space left on device");
  std::string out;
  EXPECT_TRUE(StringWriter(&out)("ab"));
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(DiscardWriter()("ab"));
}

TEST(EntropyTest, FixedRunsOut) {
  Entropy e = FixedEntropy("abc");
  std::array<uint8_t, 2> two{};
  EXPECT_TRUE(e(two).has_value());
  EXPECT_EQ(two[0], 'a');
  EXPECT_FALSE(e(two).has_value());
}

}  // namespace
}  // namespace vemra
