// Reading built-item files line by line.
#include <fcntl.h>

#include <cerrno>

#include "base/json/json.h"
#include "platform/tidewell/check/internal.h"

namespace vemra::check::detail {

Status lines(const Context& ctx, std::string_view path, size_t max_line, const LineFunc& fn) {
  const std::string name(path);
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  LineReader reader(FdReader(fd.get()), max_line, kErrLineTooLong, LastLine::kRest, LineCr::kKeep);
  int64_t offset = 0;
  for (;;) {
    VEMRA_TRY(ctx.Err());
    std::string_view line;
    VEMRA_ASSIGN(bool more, reader.Next(&line));
    if (!more) return Ok();
    // An error of `fn` gets the path and the offset of its line; errors of the context and of the
    // line reader leave through the macros above, unwrapped.
    if (auto st = fn(line, offset); !st) {
      return Fail(st.error().Wrap(Format("%s at byte %lld", name.c_str(), static_cast<long long>(offset))));
    }
    // The reader keeps a carriage return in the line, so size plus one line feed is what the line
    // took and offsets stay true in CRLF files too.
    offset += static_cast<int64_t>(line.size()) + 1;
  }
}

LineFunc eachItem(ItemFunc fn) {
  return [fn = std::move(fn)](std::string_view line, int64_t) -> Status {
    VEMRA_ASSIGN(Item item, json::ReadAsDeclared<Item>(line));
    if (item.ID.empty() || item.Kind.empty()) return Fail(kErrItemIdentity);
    return fn(std::move(item));
  };
}

}  // namespace vemra::check::detail
