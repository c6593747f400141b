/*
 * Turns an errno value into an Error whose text names the operation and whose kind callers can
 * test.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/base.h"

namespace vemra {

Error SysError(std::string_view op, int err) {
  // strerrordesc_np is thread-safe and never formats into a shared buffer.
  const char* what = strerrordesc_np(err);
  // A string_view need not end in a NUL, so the length goes along as the precision.
  std::string text = Format("%.*s: %s", static_cast<int>(op.size()), op.data(), what ? what : "unknown error");
  // Copies the text, since the branches below still move from it.
  Error e(kErrSystem, text);
  if (err == ENOENT) return e.Under(kErrNotExist).WithText(std::move(text));
  if (err == EEXIST) return e.Under(kErrExist).WithText(std::move(text));
  if (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOSPC || err == EDQUOT) {
    return e.Under(kErrOutOfResources).WithText(std::move(text));
  }
  return e;
}

Status WriteAll(int fd, std::string_view bytes) { return FdWriter(fd)(bytes); }

}  // namespace vemra
