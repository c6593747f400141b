/*
 * Packs a lab folder into a gzip-compressed tar and checks such an archive against the folder.
 * While packing, libarchive pushes compressed output through a callback into one sink that writes
 * the file and feeds a running SHA-256, so the returned hex digest covers the bytes as written
 * without reading them again. The check works in both directions: each archive entry must match a
 * lab file, then each listed lab file must have had an entry.
 */
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest {
namespace {

inline constexpr ErrorCode kErrArchive{"sampletest: archive failed"};

// archive_write_free also closes an archive that is still open, which can push more bytes through
// sinkWrite. The sink and its descriptor must therefore outlive the archive handle, on early
// returns too.
struct archiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct archiveReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct entryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Where the compressed bytes go: the file and the running digest.
struct sink {
  int fd = -1;
  Sha256Stream hash;
  int err = 0;
};

// libarchive's write callback: -1 makes the libarchive call in progress fail, and the cause waits
// in err for archiveError. Bytes enter the hash only after WriteAll has taken them all.
la_ssize_t sinkWrite(struct archive*, void* data, const void* buf, size_t n) {
  auto* s = static_cast<sink*>(data);
  std::string_view bytes(static_cast<const char*>(buf), n);
  if (!WriteAll(s->fd, bytes)) {
    // err must end up nonzero, because archiveError reads 0 as a failure inside libarchive rather
    // than in the write.
    s->err = errno != 0 ? errno : EIO;
    return -1;
  }
  s->hash.Update(bytes);
  return static_cast<la_ssize_t>(n);
}

Error archiveError(const sink& s) {
  return s.err != 0 ? SysError("write", s.err) : Error(kErrArchive);
}

}  // namespace

Result<std::string> TarDir(std::string_view lab, std::string_view archive) {
  UniqueFd fd(::open(std::string(archive).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(SysError("create", errno));
  // A lab folder that cannot be listed packs what could be listed; the
  // read-back then finds the difference.
  std::vector<std::string> paths = LabFiles(lab).value_or(std::vector<std::string>{});

  // Declared before the archive handle, so destroyed after it.
  sink s;
  s.fd = fd.get();
  std::unique_ptr<struct archive, archiveFree> a(archive_write_new());
  if (!a) return Fail(kErrArchive);
  // ustar headers, PAX only for what ustar cannot hold; gzip with no name
  // and time 0; no padding of the last block beyond the tar stream itself.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "gzip:!timestamp") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &s, nullptr, sinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(s));
  }
  for (const std::string& p : paths) {
    // The tar header carries the size ahead of the data, so the file is read whole first and the
    // size is taken from the bytes in hand.
    VEMRA_ASSIGN(std::string data, ReadLabFile(lab, p));
    std::unique_ptr<struct archive_entry, entryFree> e(archive_entry_new());
    std::string name = std::string(kArchivePrefix) + p;
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    // Fixed time, owner and mode keep the headers independent of the machine that packs.
    archive_entry_set_mtime(e.get(), 0, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return Fail(archiveError(s));
    if (!data.empty() &&
        archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return Fail(archiveError(s));
    }
  }
  // Closing sends the end of the tar and the gzip trailer through sinkWrite, so the digest may be
  // finished only after this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(archiveError(s));
  a.reset();
  // Release gives up ownership, so the descriptor is closed once and an error from close is still
  // reported.
  if (::close(fd.Release()) != 0) return Fail(SysError("close", errno));
  Digest d = s.hash.Finish();
  return HexEncode(std::span<const uint8_t>(d));
}

Status ReadbackBundle(std::string_view archive, std::string_view lab) {
  UniqueFd fd(::open(std::string(archive).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  std::unique_ptr<struct archive, archiveReadFree> a(archive_read_new());
  if (!a) return Fail(kErrArchive);
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd.get(), 65536) != ARCHIVE_OK) {
    return Fail(kErrArchive);
  }
  std::set<std::string> seen;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Fail(kErrArchive);
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    if (name.starts_with(kArchivePrefix)) name.erase(0, kArchivePrefix.size());
    std::string content;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Fail(kErrArchive);
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    auto file = ReadLabFile(lab, name);
    // A name enters the set only once its content matched. A second entry of the same name fails
    // on the insert, even with equal bytes.
    if (!file || *file != content || !seen.insert(name).second) {
      return Fail(Error(kErrLeakCheck).WithText(std::string(kErrLeakCheck.text) +
                                                          ": bundle readback mismatch at " + name));
    }
  }
  // The loop above cannot notice an absent entry: with a and b in the lab and only a packed, it
  // passes, and b is reported here. Unlike in TarDir, a failed listing is an error.
  VEMRA_ASSIGN(std::vector<std::string> paths, LabFiles(lab));
  for (const std::string& p : paths) {
    if (!seen.contains(p)) {
      return Fail(Error(kErrLeakCheck).WithText(std::string(kErrLeakCheck.text) + ": " + p +
                                                 " missing from the bundle"));
    }
  }
  return Ok();
}

}  // namespace vemra::sampletest
