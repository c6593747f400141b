// files: the owner-only file layer. The system's one definition of a
// private file or folder, and the one way it opens, creates, publishes and
// removes them, with the plain descriptor helpers the layer is built from
// (writing a whole buffer, opening and reading a regular file without
// following a link).
#ifndef VEMRA_BASE_FILES_FILES_H_
#define VEMRA_BASE_FILES_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace vemra::files {

// Rules:
//   - private object: owned by the effective user, no permission bits for
//     group or other (mode & 077 == 0), of the expected type (a regular file
//     or a folder), judged with fstat on the opened descriptor;
//   - trusted ancestor folder: owned by the effective user or by root and not
//     writable by group or other; a root-owned sticky folder such as /tmp is
//     trusted too, since others can neither rename nor remove what we create
//     there and whatever they plant is theirs, and so refused;
//   - a path is made absolute against the working folder ("." and ".."
//     resolved by text) and opened component by component from "/" with
//     O_PATH|O_NOFOLLOW, each ancestor judged; any component on a network
//     file system (NFS, SMB/CIFS, AFS, Coda, Ceph) is refused. Every later
//     step is relative to the held parent descriptor, so a path once checked
//     cannot be redirected to another object;
//   - trusted link: a symbolic link among the folders of a path is followed
//     only when nobody but the user and root can change it: the link is
//     owned by the effective user or root and the folder holding it is
//     trusted (as OpenSSH judges the folders of a key). The walk then goes
//     on over the link's target, from "/" or from the link's folder,
//     judging every folder it leads through the same way; a ".." in a
//     target is the parent of the folder reached so far, as the system
//     takes it (after a link, of where the link led). Any other link is
//     refused (kErrPathType with kErrAncestor), and the last component of
//     a file is never followed: a private file that is a link is refused.
//     A refused folder or link that another user could change carries
//     kErrOthersCanChange too.
// New files are created exclusively with mode 0600, new folders 0700 (set
// explicitly, whatever the umask). No error text carries a path or a byte of
// a file; failed system calls are SysError values of base (kErrNotExist for
// a missing component, kErrExist for a taken name).
//
//   VEMRA_ASSIGN(UniqueFd out, CreatePrivateDir(out_dir));      // 0700, new
//   VEMRA_TRY(WritePrivateFileAt(out.get(), "catalog.json", bytes));
//   VEMRA_TRY(PublishPrivateFile(keys_path, bytes));            // atomic replace
//   VEMRA_ASSIGN(std::string text, ReadPrivateFile(path, 4096));
//
// The `...At` forms take a folder descriptor returned by this layer
// (OpenParent, OpenPrivateDir, CreatePrivateDir, MakePrivateDirs) and a
// single name, which must not be empty, ".", ".." or hold a '/' or a NUL
// (kErrAmbiguousPath).

// The path lies on a network file system.
inline constexpr ErrorCode kErrPathNotLocal{"tidewell: invalid key path must be on a local drive"};
// An empty path, one holding a NUL byte, or "/" itself (which names no object).
inline constexpr ErrorCode kErrAmbiguousPath{"tidewell: invalid ambiguous key path"};
// A symbolic link on the path, an ancestor that is no folder, or an object
// of the wrong kind (a folder where a file is expected or the reverse).
inline constexpr ErrorCode kErrPathType{"tidewell: invalid key path reparse point/type"};
// An ancestor folder that is not trusted (rule above).
inline constexpr ErrorCode kErrUntrustedParent{"tidewell: invalid untrusted key parent"};
// Ten temporary names in a row were taken.
inline constexpr ErrorCode kErrTempCollision{"tidewell: invalid key temporary name collision"};
// A file or folder just created does not judge private (an odd file system).
inline constexpr ErrorCode kErrNewNotPrivate{"tidewell: invalid private key DACL"};
// An existing object that is not owner-only, or a file that is not a
// regular file (a FIFO, a device, a socket).
inline constexpr ErrorCode kErrNotPrivate{"tidewell: invalid key permissions/type"};
// A private file longer than the reader's limit.
inline constexpr ErrorCode kErrFileSize{"tidewell: invalid file size"};
// Carried, beside kErrSystem, by an open that wanted to write and was
// refused the write: a read-only mount (EROFS), or a folder or file closed
// to this user (EACCES, EPERM). The text stays the open's.
inline constexpr ErrorCode kErrNoWriteAccess{"files: no write access"};
// Carried, beside its own identity, by an kErrPathType or
// kErrUntrustedParent about an ancestor rather than the object itself, so
// that callers may word the two apart; its text never shows.
inline constexpr ErrorCode kErrAncestor{"tidewell: invalid key path ancestor"};
// Carried, beside its own identity, by the refusal of a folder on the path
// or a link among its folders that another user could change (an untrusted
// ancestor, a link another user owns). Its text names no path: a command
// may show it as the cause of its refusal.
inline constexpr ErrorCode kErrOthersCanChange{"a folder on this path can be changed by another user"};

// The judgement rules on fstat's st_uid and st_mode, without a system call.
// OwnerOnly: owned by `euid`, mode & 077 == 0 and a regular file (folder =
// false) or a folder (folder = true). TrustedFolder: a folder owned by
// `euid` or root, not writable by group or other unless root-owned and
// sticky.
bool OwnerOnly(uint32_t uid, uint32_t mode, uint32_t euid, bool folder);
bool TrustedFolder(uint32_t uid, uint32_t mode, uint32_t euid);
// False for the statfs f_type of a network file system.
bool LocalFileSystem(int64_t fs_type);

// `path` made absolute against the working folder and cleaned by text
// ("//" and "." dropped, ".." removing the element before it; "/.." is
// "/"). kErrAmbiguousPath for an empty path or one with a NUL byte; a
// failing getcwd is a SysError.
Result<std::string> AbsolutePath(std::string_view path);

// The folder `path` as a link-free absolute path: every trusted link
// followed, its last component too, and every folder on the way judged a
// trusted ancestor. The last component itself is not judged and need not
// exist. Errors: those of OpenParent.
Result<std::string> TrustedFolderPath(std::string_view path);

// Whether nothing at all stands at `path`, not even a dangling link: only
// a look that finds no such entry (ENOENT) says so; any other failure to
// look (a file where a folder should be, no permission) counts as
// something there, so a caller that creates only where this holds never
// takes a name it could not see.
bool Absent(std::string_view path);

// `path` made absolute (AbsolutePath) and resolved as the system resolves
// it, every link followed; the object must exist (realpath's SysError
// otherwise).
Result<std::string> ResolvedPath(std::string_view path);

// Whether the existing folder `path` is the folder `folder` or lies below
// it. `path` is resolved (ResolvedPath), and it and each of its ancestors
// up to "/" is compared with `folder` by device and inode, so that neither
// spelling nor a link makes a difference and a `folder` at "/" holds
// everything. Anything that cannot be examined answers true: callers refuse
// what lies inside, so they refuse the unknown too.
bool InsideFolder(std::string_view path, std::string_view folder);

// A checked parent folder and the name of the object in it.
struct PrivateParent {
  UniqueFd dir;      // O_PATH descriptor of the folder, itself trusted
  std::string name;  // last component of the path
};

// Checks `path` (AbsolutePath; "/" is kErrAmbiguousPath), opens "/" and
// every ancestor down to the object's folder, following trusted links, and
// judges each (kErrPathType and kErrUntrustedParent, both with
// kErrAncestor; kErrPathNotLocal; a missing folder is kErrNotExist; more
// than 40 links, a SysError of ELOOP). Only the parent stays open, `name`
// is the last component of the resolved path; nothing is created.
Result<PrivateParent> OpenParent(std::string_view path);

// Opens an existing private file for reading. The object is judged before it
// is opened and again on the descriptor, and it is opened with
// O_NONBLOCK|O_NOFOLLOW|O_NOCTTY, so a FIFO or device planted at the path is
// refused without blocking or side effects. Errors: those of OpenParent; a
// link or a folder, kErrPathType; not a regular file or not owner-only,
// kErrNotPrivate; a missing file, kErrNotExist.
Result<UniqueFd> OpenPrivateFile(std::string_view path);
Result<UniqueFd> OpenPrivateFileAt(int dir, std::string_view name);

// The whole content of a private file (OpenPrivateFile) of at most
// `max_bytes` bytes, else kErrFileSize. The content may be secret: the
// buffer grows only by copying into a new one and zeroing the old, so one
// Cleanse of the result clears every copy; on failure nothing read is left.
Result<std::string> ReadPrivateFile(std::string_view path, size_t max_bytes);
Result<std::string> ReadPrivateFileAt(int dir, std::string_view name, size_t max_bytes);

// Opens an existing private folder (O_RDONLY|O_DIRECTORY, usable with the
// `...At` forms and for listing); a trusted link at its last component is
// followed, as for its ancestors. Errors as for OpenPrivateFile, with a file
// where the folder should be kErrPathType.
Result<UniqueFd> OpenPrivateDir(std::string_view path);
Result<UniqueFd> OpenPrivateDirAt(int dir, std::string_view name);
// The folder that holds the open folder `dir` (its ".."), judged as
// OpenPrivateDirAt judges: a way back up a tree of private folders that
// costs one step whatever the depth.
Result<UniqueFd> OpenPrivateDirAbove(int dir);

// Creates a new private file exclusively (0600; an existing name, even a
// dangling link, is kErrExist) and returns it open for writing. A new file
// that does not judge private is removed again (kErrNewNotPrivate).
Result<UniqueFd> CreatePrivateFile(std::string_view path);
Result<UniqueFd> CreatePrivateFileAt(int dir, std::string_view name);

// CreatePrivateFile, then writes every byte, flushes it to stable storage
// and closes it. A failure after creation leaves the partial file (package
// files are written once and their folder is removed whole on failure).
Status WritePrivateFile(std::string_view path, std::string_view bytes);
Status WritePrivateFileAt(int dir, std::string_view name, std::string_view bytes);

// Opens the private file at `name`, creating it (0600) when missing, for
// reading and writing at the caller's own offsets (a download resumed from
// what an earlier run left). No link is followed (kErrPathType); a FIFO,
// device or socket under the name is refused unopened and the open does
// not block on one swapped in meanwhile; the descriptor must judge
// owner-only (kErrNotPrivate, a folder is the open's SysError; an open
// refused the write carries kErrNoWriteAccess). An existing file is left as
// it is.
Result<UniqueFd> OpenOrCreatePrivateFile(std::string_view path);
Result<UniqueFd> OpenOrCreatePrivateFileAt(int dir, std::string_view name);

// Takes an exclusive flock on the open `fd`, waiting while another holds
// it; `*waited` (when given) says whether it had to. The wait ends on the
// first interrupt, one that came before it began too (kErrCanceled, as
// WaitUnlessInterrupted of base). Errors: the flock's SysError.
Status LockExclusive(int fd, bool* waited = nullptr);

// OpenOrCreatePrivateFile, then the file held under LockExclusive, so that
// runs that name one file (a lock file in the data directory) take their
// turns; `*waited` says whether this one had to wait. The hold ends when
// the descriptor is closed or the process ends. A lock must be a file of
// its own: what else stands under the name is refused and never waited
// for, a folder or a link with kErrPathType, a file with a second name
// (whose other name another run could replace) with kErrNotPrivate, as
// another user's file, one open to others or a FIFO, device or socket,
// which is not even opened. A lock file already there in a folder that
// cannot be written (a read-only mount) is held through a read-only open,
// judged alike; with nothing under the name there, the open's
// kErrNoWriteAccess is returned: no lock can be made. Errors: those of
// OpenOrCreatePrivateFile and LockExclusive.
Result<UniqueFd> HoldPrivateFile(std::string_view path, bool* waited);

// Creates a new private folder exclusively (0700; kErrExist when the name
// is taken) and returns it opened as by OpenPrivateDir. A new folder that
// does not judge private is removed again (kErrNewNotPrivate).
Result<UniqueFd> CreatePrivateDir(std::string_view path);
Result<UniqueFd> CreatePrivateDirAt(int dir, std::string_view name);

// Creates `path` and every missing ancestor as private folders (0700);
// folders that exist are left as they are but must be trusted (a trusted
// link among them is followed, its last component too). Returns the
// folder's O_PATH descriptor; it is trusted, not necessarily private (judge
// it with OpenPrivateDir where it must be). Errors as for OpenParent, with
// the folder itself judged as an ancestor; folders created before a failure
// stay.
Result<UniqueFd> MakePrivateDirs(std::string_view path);

// How PublishPrivateFile names and places its temporary file.
struct PublishOptions {
  // The temporary name is this prefix and 32 lowercase hex digits of 16
  // random bytes, in the target's folder.
  std::string_view temp_prefix = ".vemra-qx-key-";
  // true: rename over the target, replacing an existing file in one step;
  // false: link the target into place, so an existing name is kErrExist
  // and never replaced.
  bool replace = true;
  // The random source of the names; empty is the system's.
  Entropy entropy = {};
  // Called (when set) after each durable step just completed: "created",
  // "written", "synced", "published" (the target holds the new bytes) and
  // "durable" (the folder is flushed). An error stops publication at once,
  // with the same clean-up as any other failure, so a caller's crash-order
  // test can stop it anywhere.
  std::function<Status(std::string_view step)> step = {};
  // The published file's mode. It is made private and judged so whatever
  // this says; a public file (0644, a file meant for others to read) is
  // opened to readers only once whole, synced and just before it is named.
  mode_t mode = 0600;
};

// Publishes `bytes` at `path` atomically and durably. The file is created
// unnamed in the target's folder (O_TMPFILE, 0600), judged private
// (kErrNewNotPrivate), written, fsynced and then given its name with linkat,
// so a process killed at any moment leaves either no file or the finished
// one, and never a stray copy of the bytes under another name. With
// `replace` the unnamed file is linked to a temporary name that is renamed
// over the target at once. Where the file system lacks O_TMPFILE the file
// is created under an exclusive temporary name instead (up to 10 names,
// then kErrTempCollision), which a kill before the rename or link leaves
// behind until the next publication in that folder sweeps it (the
// temporary file is a work object, held while the call runs). Last the
// folder is fsynced. Readers see the old file or the whole
// new one, never a part. On every way out of the call the temporary name is
// gone; a failure before the rename leaves the old target untouched.
// Errors: those of OpenParent and the system calls.
Status PublishPrivateFile(std::string_view path, std::string_view bytes, const PublishOptions& options = {});
Status PublishPrivateFileAt(int dir, std::string_view name, std::string_view bytes,
                            const PublishOptions& options = {});

// The names of the entries of the folder open at `dir`, in byte order,
// without "." and ".."; read through a descriptor of its own, so the
// caller's descriptor and its position are untouched. SysError on failure.
Result<std::vector<std::string>> ListNames(int dir);

// One entry that WalkTree meets.
struct TreeEntry {
  int dir;                      // the open folder that lists it, for the ...at calls
  const std::string& name;
  const std::string& relative;  // '/'-separated path below the root
  unsigned char type;           // the listing's d_type; DT_UNKNOWN when it does not say
};

// What a walk does with what it meets.
struct TreeVisitor {
  // Called for every entry. Returns the entry's folder opened from
  // entry.dir (with O_NOFOLLOW, checked to be the entry) to be walked into
  // next, an invalid descriptor to pass it by, or an error that ends the
  // walk.
  std::function<Result<UniqueFd>(const TreeEntry&)> entry;
  // Called with the error when a folder cannot be listed (the entries read
  // before go on), or when the rest of a deep folder is passed over because
  // it could not be reached again after a subfolder (it was moved
  // meanwhile); an error ends the walk. Empty: the error ends it.
  std::function<Status(const Error&)> unreadable = {};
};

// Walks the folder open as `root` depth first, the entries of a folder in
// ascending byte order of their names, without "." and "..". Any depth of
// folders is walked with a bounded stack and a bounded number of open
// descriptors: a folder deeper than the first few is closed while its
// subfolders are walked and reached again through its subfolder's "..",
// checked to be the same folder; the walk never resolves a path from the
// root. Returns the first error of the visitor or of the walk itself.
Status WalkTree(UniqueFd root, const TreeVisitor& visitor);

// Removes the folder at `path` with everything in it, descriptor by
// descriptor and without following any link (a link inside is removed
// itself, never its target). The path is checked as by OpenParent; the
// object must be a folder (kErrPathType). A failure stops at the first entry
// that cannot be removed and leaves the rest; a tree deeper than 256 levels
// is refused with a SysError of ELOOP.
Status RemoveTree(std::string_view path);
Status RemoveTreeAt(int dir, std::string_view name);

// ===========================================================================
// Work objects
// ===========================================================================
//
// A temporary file or folder that only the process making it uses (a work
// folder, a file before its publication) is held by that process under an
// exclusive flock from its creation until it is removed or published. The
// kernel drops the lock when the process ends, however it ends, so a work
// object that nobody holds was left by a process that is gone, whatever
// process now has its pid: SweepStaleAt removes it, and each creation of a
// work object sweeps its folder first. A work name is a prefix and
// lowercase hex digits of fresh random bytes. A work object is made under
// the staging name "<work name>.new.<maker's pid>" and renamed to its work
// name once held, so that no sweep takes it between its making and its
// hold, whatever the other makers in the folder do at the time.

// Removes from the folder open at `dir` every entry named `prefix` and
// then exactly `hex_digits` lowercase hex digits that no process holds: a
// file, or a folder with everything in it; and such an entry under its
// staging name once its maker's pid has no process or it is ten minutes
// old. Best effort and silent: an entry that is held, cannot be opened or
// cannot be removed is left as it is.
void SweepStaleAt(int dir, std::string_view prefix, size_t hex_digits);

// A private work folder "<prefix><16 hex digits>" made owner-only (0700)
// inside an existing folder and held (above) while it exists; it is
// removed with everything in it when the WorkFolder is destroyed, whatever
// the way out, unless it was published first.
class WorkFolder {
 public:
  // Sweeps stale work folders of the same prefix from `parent`, then makes
  // a new one. Errors: those of OpenParent about `parent` (a missing,
  // untrusted or linked folder) and of creating the folder; the random
  // source's. Nothing is left on failure.
  static Result<WorkFolder> Create(std::string_view parent, std::string_view prefix,
                                   const Entropy& entropy = SystemEntropy());
  WorkFolder(WorkFolder&& o) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder();

  // The folder, open for the `...At` forms.
  int fd() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  // Removes the folder now; the destructor then does nothing.
  Status Remove();
  // Gives the finished folder the name `name` in the same parent in one
  // step, never over an existing name (kErrExist), and flushes the parent;
  // from then on it is an ordinary folder and is not removed. On failure
  // the work folder stays a work folder.
  Status Publish(std::string_view name);

 private:
  WorkFolder(UniqueFd parent, std::string name, UniqueFd dir);
  UniqueFd parent_;
  std::string name_;
  UniqueFd dir_;
};

namespace testing {
// Makes every later PublishPrivateFile take the named temporary file, as on
// a file system without O_TMPFILE; for tests and test-only builds, which
// show through it what the unnamed file prevents. The shipped program never
// calls it.
void ForceNamedTempFiles(bool on);
}  // namespace testing

// ===========================================================================
// Plain descriptors
// ===========================================================================

// WriteAll(fd, bytes), the write of every byte to a descriptor, is base's.

// Opens an existing regular file for reading, without following a link at
// its last component (kErrPathType, as for a folder) and without blocking on
// a FIFO or device planted under the name (kErrNotPrivate: not a regular
// file); reads on the result block as usual. The path form opens its
// ancestors as the system does; the `...At` form takes any folder
// descriptor and a single name (kErrAmbiguousPath). Ownership and mode are
// not judged: for files of a package or a delivery, not for secrets. Other
// failures are the open's SysError.
Result<UniqueFd> OpenRegularFile(std::string_view path);
Result<UniqueFd> OpenRegularFileAt(int dir, std::string_view name);

// The whole content of a regular file (OpenRegularFile) of at most
// `max_bytes` bytes, else kErrFileSize; nothing is returned on failure.
Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes);
Result<std::string> ReadRegularFileAt(int dir, std::string_view name, size_t max_bytes);

// OpenRegularFile and ReadRegularFile for an input the user names (a
// prediction file, a review queue, a plan, a reference document): a link
// anywhere on the path is followed as the system follows it, since such a
// file is neither a secret nor part of a built folder. The open still does
// not block, and the descriptor must be a regular file (kErrNotPrivate; a
// folder kErrPathType). Never for a private file or one inside a package.
Result<UniqueFd> OpenInputFile(std::string_view path);
Result<std::string> ReadInputFile(std::string_view path, size_t max_bytes);

// Opens the existing folder at `path`, reached as by TrustedFolderPath (a
// link at its last component too is followed only when trusted), and holds
// it under LockExclusive, so that runs working on one folder (uploads of
// one package) take it in turn; the hold ends when the descriptor is
// closed, or when the process ends however it ends. Errors: those of
// TrustedFolderPath (a path it refuses is never opened otherwise), the
// open's SysError, those of LockExclusive.
Result<UniqueFd> HoldFolder(std::string_view path);

// Opens the regular file at the '/'-separated `relative` path below the folder
// `root` (a built folder, a lab) without passing through a link: the root,
// every folder step and the file are opened unfollowed, each relative to the
// one before, so nothing can be swapped in between. The path must be clean, one
// name a step: a link, an empty, "." or ".." step, or a last entry that is not
// a regular file is SysError("open", EACCES); the open does not block on a
// FIFO, and reads on the result block as usual. Other failures are the open's
// SysError.
Result<UniqueFd> OpenFileBelow(std::string_view root, std::string_view relative);
// The whole content of that file, of at most `max_bytes` bytes, else
// kErrFileSize.
Result<std::string> ReadFileBelow(std::string_view root, std::string_view relative, size_t max_bytes);

// A public file: one the tool writes for others to read (a lab's texts, a
// synthetic corpus), made 0644 whatever the umask. No link is followed at
// the last component (kErrPathType), the open does not block on a FIFO, and
// what stands under the name must be a regular file (kErrNotPrivate).
// CreatePublicFile makes a new file (an existing name, even a dangling link,
// is kErrExist) and returns it open for writing; WritePublicFile writes all
// of `bytes` into a new file or over an existing one, which it empties first.
Result<UniqueFd> CreatePublicFile(std::string_view path);
Status WritePublicFile(std::string_view path, std::string_view bytes);

}  // namespace vemra::files

#endif  // VEMRA_BASE_FILES_FILES_H_
