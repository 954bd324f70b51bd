// The one way a file is written over: the new content goes to a temporary
// file in the target's folder, every write and the close are checked (and a
// durable file is flushed to the disk before it takes the target's name),
// then one rename puts it over the target, which the system replaces whole.
// Until the rename the old target stays as it was; a file that is not
// committed is removed when the object goes. Header only: the camera program,
// the stitching library and the desktop programs link nothing of each other.
// The camera program gives it its mapped paths (platform/TorvSys.h).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

class ReplacingFile {
public:
  // kDurable: the file's bytes reach the disk before the rename, and the
  // rename itself before Commit returns (settings and panoramas, whose loss
  // on a power cut matters).
  enum class Sync { kNone, kDurable };

  // The temporary name of a target: the target without its last four
  // characters, followed by ".tmp"; a target that already ends in ".tmp"
  // gets that name followed by ".tmp". Empty for a target of fewer than
  // four characters.
  static std::string TemporaryPath(const std::string& target) {
    if (target.size() < 4) return std::string();
    std::string temporary = target.substr(0, target.size() - 4) + ".tmp";
    if (temporary == target) temporary += ".tmp";
    return temporary;
  }

  // A temporary name that no other thread of any process writes at the same
  // time: the target, ".", the calling thread's id and ".tmp". For a target
  // that several threads may replace at once (each rename then puts one
  // whole version in place).
  static std::string ThreadTemporaryPath(const std::string& target) {
    return target + "." + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ".tmp";
  }

  // The temporary file is TemporaryPath(target).
  explicit ReplacingFile(std::string target, Sync sync = Sync::kNone)
      : target_(std::move(target)), temporaryName_(TemporaryPath(target_)), sync_(sync) {}
  // The temporary file is `temporary`, which must lie in the target's folder.
  ReplacingFile(std::string target, std::string temporary, Sync sync = Sync::kNone)
      : target_(std::move(target)), temporaryName_(std::move(temporary)), sync_(sync) {}
  ~ReplacingFile() { Discard(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates (or empties) the temporary file; false when there is no
  // temporary name, the file cannot be created, or the target is a device,
  // a pipe or a socket, which a rename would take away (EINVAL). (A folder
  // under the target's name fails the rename: EISDIR.)
  bool Create() {
    Discard();
    error_ = 0;
    writeFailed_ = false;
    if (temporaryName_.empty()) return Fail(EINVAL);
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
      return Fail(EINVAL);
    errno = 0;
    file_ = std::fopen(temporaryName_.c_str(), "wb");
    if (!file_) return Fail(errno);
    created_ = true;
    return true;
  }

  // Appends the bytes; false when not all were written (the file then stays
  // uncommitted, and Commit fails).
  bool Write(const void* data, size_t size) {
    if (!file_ || writeFailed_) return false;
    errno = 0;
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
      writeFailed_ = true;
      error_ = errno ? errno : EIO;
    }
    return !writeFailed_;
  }

  // The open temporary file, for a writer that takes a stdio stream (its
  // errors are seen by Commit); null before Create or after Commit.
  std::FILE* Stream() const { return file_; }

  // Flushes and closes the temporary file (flushed to the disk when
  // durable) and renames it over the target, which keeps its permission
  // bits; false, with the temporary file removed and the target untouched,
  // when any step fails.
  bool Commit() {
    if (!file_ || writeFailed_) {
      if (!file_ && error_ == 0) error_ = EBADF;
      Discard();
      return false;
    }
    errno = 0;
    int failure = 0;
    if (std::fflush(file_) != 0) failure = errno ? errno : EIO;
    if (!failure && std::ferror(file_)) failure = EIO;
    struct stat old {};
    if (!failure && ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
      static_cast<void>(::fchmod(::fileno(file_), old.st_mode & 07777));
    if (!failure && sync_ == Sync::kDurable && ::fsync(::fileno(file_)) != 0) failure = errno;
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!failure && !closed) failure = errno ? errno : EIO;
    if (!failure && std::rename(temporaryName_.c_str(), target_.c_str()) != 0) failure = errno;
    if (failure) {
      Discard();
      return Fail(failure);
    }
    created_ = false;
    if (sync_ == Sync::kDurable) SyncFolder(target_.c_str());
    return true;
  }

  // The errno of the step that failed last (0 when none did).
  int Error() const { return error_; }
  const std::string& Target() const { return target_; }
  const std::string& Temporary() const { return temporaryName_; }

  // Renames `from` over `to` in one step (never removing `to` first), and
  // for kDurable makes the rename reach the disk. Returns 0 or the errno.
  // Allocates nothing.
  static int RenameOver(const char* from, const char* to, Sync sync = Sync::kNone) {
    errno = 0;
    if (std::rename(from, to) != 0) return errno ? errno : EIO;
    if (sync == Sync::kDurable) SyncFolder(to);
    return 0;
  }

private:
  bool Fail(int error) {
    error_ = error ? error : EIO;
    return false;
  }

  void Discard() {
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
    if (created_) {
      std::remove(temporaryName_.c_str());
      created_ = false;
    }
  }

  // The folder's entry for a renamed file reaches the disk. A file system
  // that cannot sync a folder keeps the rename all the same.
  static void SyncFolder(const char* path) {
    char folder[4096] = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash) {
      const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
      if (length >= sizeof folder) return;
      std::memcpy(folder, path, length);
      folder[length] = '\0';
    }
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    static_cast<void>(::fsync(fd));
    ::close(fd);
  }

  std::string target_;
  std::string temporaryName_;
  Sync sync_;
  std::FILE* file_ = nullptr;
  bool created_ = false;
  bool writeFailed_ = false;
  int error_ = 0;
};
