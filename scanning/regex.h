// RE2 plumbing of the detection engine: quiet compilation and the
// left-to-right, non-overlapping match loop that RE2 does not offer.
#ifndef VEMRA_SCANNING_REGEX_H_
#define VEMRA_SCANNING_REGEX_H_

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace vemra::scanning::detail {

// A pattern compiled with logging off; a pattern that does not compile is a
// fault of this program, so it stops here rather than scan with a hole.
std::unique_ptr<const re2::RE2> compile(std::string_view pattern);

// The patterns of the views and validators; patterns() is the calling
// thread's copy, as tables() is.
struct Patterns {
  std::unique_ptr<const re2::RE2> separator;   // spelled-out "[at]" / "[dot]"
  std::unique_ptr<const re2::RE2> base64Run;   // what views.cc's base64Runs finds without it
  std::unique_ptr<const re2::RE2> hexRun;
  std::unique_ptr<const re2::RE2> percentRun;
  std::unique_ptr<const re2::RE2> sshLine;     // an ssh command up to "user@"
  std::unique_ptr<const re2::RE2> ninoShape;
};
const Patterns& patterns();

// Calls f(start, end) for each match of `re` in text[from, to), left to
// right, without overlap, with the whole text as context for \b and $;
// `group` picks the reported capture group (0: the whole match). Stops when
// f returns false.
template <class F>
void forEachMatch(const re2::RE2& re, std::string_view text, size_t from, size_t to, F&& f, int group = 0) {
  re2::StringPiece sub[2];
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = from;
  while (pos <= to) {
    if (!re.Match(whole, pos, to, re2::RE2::UNANCHORED, sub, group + 1)) return;
    size_t ms = static_cast<size_t>(sub[0].data() - text.data());
    size_t me = ms + sub[0].size();
    size_t s = ms;
    size_t e = me;
    if (group != 0) {
      if (sub[group].data() == nullptr) {
        pos = me > ms ? me : me + 1;
        continue;
      }
      s = static_cast<size_t>(sub[group].data() - text.data());
      e = s + sub[group].size();
    }
    if (!f(s, e)) return;
    pos = me > ms ? me : me + 1;  // an empty match moves on one byte
  }
}

}  // namespace vemra::scanning::detail

#endif  // VEMRA_SCANNING_REGEX_H_
