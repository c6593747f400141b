#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "base/base.h"

namespace vemra {
Reader StringReader(std::string_view data) {
  auto rest = std::make_shared<std::string_view>(data);
  return [rest](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min(out.size(), rest->size());
    std::copy_n(rest->data(), n, out.data());
    rest->remove_prefix(n);
    return n;
  };
}

ReaderAt StringReaderAt(std::string_view data) {
  return {[data](std::span<uint8_t> out, uint64_t offset) -> Result<size_t> {
    if (offset >= data.size()) return size_t{0};
    size_t n = std::min<uint64_t>(out.size(), data.size() - offset);
    std::copy_n(data.data() + offset, n, out.data());
    return n;
  }};
}

Reader FdReader(int fd) {
  return [fd](std::span<uint8_t> out) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("read", errno));
    }
  };
}

ReaderAt FdReaderAt(int fd) {
  return {[fd](std::span<uint8_t> out, uint64_t offset) -> Result<size_t> {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("pread", errno));
    }
  }};
}

Result<size_t> ReadFull(const Reader& reader, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    VEMRA_ASSIGN(size_t n, reader(out.subspan(got)));
    if (n == 0) break;
    got += std::min(n, out.size() - got);
  }
  return got;
}

}  // namespace vemra
