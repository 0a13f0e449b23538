#include "fs/local_file_system_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "fs/file_work.h"

namespace trel {

asio::thread_pool& fileWorkPool() {
  static asio::thread_pool pool(2);
  return pool;
}

namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw stdfs::filesystem_error(what, stdfs::path(path), std::error_code(error, std::generic_category()));
}

FsEntry::Time modificationTime(const struct stat& info) {
  using namespace std::chrono;
  auto since = seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec);
  return FsEntry::Time(duration_cast<FsEntry::Time::duration>(since));
}

/// The entry for what is at `path` (not following a link there), or nothing
/// when nothing is.
std::optional<FsEntry> entryAt(const std::string& path, std::string name) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot examine", path, errno);
  }
  FsEntry entry;
  entry.name = std::move(name);
  entry.path = path;
  struct stat info = own;
  bool found = true;
  if (S_ISLNK(own.st_mode)) {
    entry.isLink = true;
    std::error_code error;
    stdfs::path target = stdfs::read_symlink(path, error);
    if (!error) {
      entry.linkTarget = target.string();
      found = ::stat(path.c_str(), &info) == 0;  // a dangling link has the not-found status
    }
  }
  if (!found) {
    entry.size = -1;
    entry.mode = 0;
    return entry;
  }
  entry.isDirectory = S_ISDIR(info.st_mode);
  entry.size = entry.isDirectory ? 0 : static_cast<std::int64_t>(info.st_size);
  entry.modified = modificationTime(info);
  entry.mode = info.st_mode;
  return entry;
}

/// The permission bits a new file gets: 0666 without the process's umask.
mode_t newFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 0644;
}

/// An open regular file at `path`, or FsException.
UniqueFd openRegularFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw FsException("File not found: " + path);
    fail("cannot read file", path, errno);
  }
  if (S_ISDIR(info.st_mode)) throw FsException("File not found: " + path);
  if (!S_ISREG(info.st_mode)) throw FsException("Not a regular file: " + path);
  // Without waiting, in case something else took its place meanwhile (a FIFO would block).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fail("cannot read file", path, errno);
  if (::fstat(fd.get(), &info) != 0) fail("cannot read file", path, errno);
  if (!S_ISREG(info.st_mode)) throw FsException("Not a regular file: " + path);
  return fd;
}

/// Up to `limit` bytes from `fd`.
Bytes readUpTo(int fd, const std::string& path, std::size_t limit) {
  Bytes bytes;
  std::size_t chunk = 1 << 20;
  while (bytes.size() < limit) {
    std::size_t old = bytes.size();
    bytes.resize(old + std::min(chunk, limit - old));
    ssize_t n = ::read(fd, bytes.data() + old, bytes.size() - old);
    if (n < 0) {
      bytes.resize(old);
      if (errno == EINTR) continue;
      fail("cannot read file", path, errno);
    }
    bytes.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

/// The operating system's text for `error` ("No space left on device").
std::string errorText(int error) {
  return std::generic_category().message(error);
}

/// Writes all of `bytes` to `fd` from its current offset; 0, or the errno.
int writeAll(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

/// Makes `fd` hold exactly `bytes`, on the disk; 0, or the errno.
int replaceContent(int fd, ByteView bytes) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (int error = writeAll(fd, bytes)) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

/// A private file holding a copy of a file's old content, removed when
/// destroyed unless kept.
class OldContentCopy {
 public:
  OldContentCopy() = default;
  OldContentCopy(const OldContentCopy&) = delete;
  OldContentCopy& operator=(const OldContentCopy&) = delete;
  ~OldContentCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  /// Copies `content` into a new private file in `directory`; 0, or the errno
  /// (and nothing left behind).
  int make(const std::string& directory, ByteView content) {
    std::string name = directory + "/.trel_old.XXXXXX";
    UniqueFd fd(::mkstemp(name.data()));
    if (!fd) return errno;
    int error = writeAll(fd.get(), content);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (error == 0) error = fd.close();
    if (error != 0) {
      ::unlink(name.c_str());
      return error;
    }
    path_ = std::move(name);
    return 0;
  }
  const std::string& path() const { return path_; }
  /// Leaves the file where it is (path() is empty from then on).
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

/// The directory for private files when none can go next to the file.
std::string temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? value : "/tmp";
}

/// Writes `bytes` over the contents of the existing regular file (through a
/// link), so that it stays the same file for all its names and its owner. A
/// private copy of the old content is made first (next to the file, else in the
/// temporary directory) and put back when the write fails; when no copy can be
/// made, the file is not touched. The failure names its cause.
void writeInPlace(const std::string& path, ByteView bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd && errno == EACCES && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
    throw FsException("Cannot save " + path + ": its old content cannot be read to keep a copy (" +
                      errorText(EACCES) + "); the file was not changed");
  }
  if (!fd) fail("cannot write file", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("cannot write file", path, errno);
  if (!S_ISREG(info.st_mode)) throw FsException("Not a regular file: " + path);
  Bytes old = readUpTo(fd.get(), path, std::numeric_limits<std::size_t>::max());
  // The old content is put back from memory; the copy on the disk is for
  // when this process does not live to do that.
  std::string directory = stdfs::path(path).parent_path().string();
  OldContentCopy copy;
  int error = copy.make(directory.empty() ? "." : directory, old);
  if (error != 0) error = copy.make(temporaryDirectory(), old);
  if (error != 0) {
    throw FsException("Cannot save " + path + ": no copy of its old content could be kept (" +
                      errorText(error) + "); the file was not changed");
  }
  error = replaceContent(fd.get(), bytes);
  if (error == 0) return;
  int restoreError = replaceContent(fd.get(), old);
  if (restoreError == 0) {
    throw FsException("Cannot write " + path + " in place: " + errorText(error) +
                      "; its old content was put back");
  }
  const std::string kept = copy.path();
  copy.keep();
  throw FsException("Cannot write " + path + " in place: " + errorText(error) +
                    "; its old content could not be put back (" + errorText(restoreError) +
                    ") and is kept in " + kept);
}

void writeLocalFile(const std::string& path, ByteView bytes) {
  stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) fail("cannot write file", path, errno);
    writeFileAtomically(path, bytes, newFileMode());
    return;
  }
  if (S_ISDIR(info.st_mode)) fail("cannot write file", path, EISDIR);
  // Replacing the file by a rename needs only the directory's permission; a
  // file the user may not write must stay as it is.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) fail("cannot write file", path, errno);
  if (!S_ISREG(info.st_mode)) throw FsException("Not a regular file: " + path);
  if (info.st_nlink > 1 || info.st_uid != ::geteuid()) {
    writeInPlace(path, bytes);
    return;
  }
  writeFileAtomically(path, bytes, info.st_mode & 07777, AtomicFileMode::kKeepExisting);
}

/// Whether `to` is the directory `from` or lies inside it, also through links.
bool copiesIntoItself(const std::string& from, const std::string& to) {
  if (FileSystemBackend::isSameOrInside(from, to)) return true;
  std::error_code error;
  stdfs::path real = stdfs::canonical(from, error);
  if (error) return false;
  stdfs::path realTo = stdfs::weakly_canonical(stdfs::absolute(to), error);
  if (error) return false;
  return FileSystemBackend::isSameOrInside(real.string(), realTo.string());
}

void copyLink(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_symlink(stdfs::read_symlink(from), to);
}

void copyDirLocal(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to);
  for (const auto& child : stdfs::directory_iterator(from)) {
    stdfs::path target = to / child.path().filename();
    stdfs::file_status status = child.symlink_status();
    if (stdfs::is_symlink(status)) {
      copyLink(child.path(), target);  // never followed: a link cycle cannot loop
    } else if (stdfs::is_directory(status)) {
      copyDirLocal(child.path(), target);
    } else if (stdfs::is_regular_file(status)) {
      stdfs::copy_file(child.path(), target, stdfs::copy_options::overwrite_existing);
    }
  }
}

void copyLocal(const std::string& from, const std::string& to) {
  stdfs::file_status status = stdfs::symlink_status(from);
  if (!stdfs::exists(status)) throw FsException("Source not found: " + from);
  if (stdfs::is_directory(status)) {
    if (copiesIntoItself(from, to)) throw FsException("Cannot copy a directory into itself: " + from);
    copyDirLocal(from, to);
  } else if (stdfs::is_symlink(status)) {
    copyLink(from, to);
  } else {
    stdfs::path parent = stdfs::path(to).parent_path();
    if (!parent.empty()) stdfs::create_directories(parent);
    if (!stdfs::is_regular_file(status)) throw FsException("Not a regular file: " + from);
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
  }
}

void deleteLocal(const std::string& path, bool recursive) {
  std::string normalized = FileSystemBackend::normalizePath(path);
  if (normalized == "/" || normalized == ".") throw FsException("Refusing to delete root directory");
  stdfs::file_status status = stdfs::symlink_status(path);
  if (!stdfs::exists(status)) return;
  if (stdfs::is_directory(status) && recursive) {
    stdfs::remove_all(path);
  } else {
    stdfs::remove(path);
  }
}

void renameLocal(const std::string& from, const std::string& to) {
  stdfs::file_status status = stdfs::symlink_status(from);
  if (!stdfs::exists(status)) throw FsException("Not found: " + from);
  if (stdfs::is_directory(status) && copiesIntoItself(from, to)) {
    throw FsException("Cannot move a directory into itself: " + from);
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) fail("cannot rename", from, errno);
  // Another file system: copy, and delete the source once the copy is complete.
  copyLocal(from, to);
  deleteLocal(from, true);
}

}  // namespace

std::string LocalFileSystemBackend::resolveHomeDir() {
  const char* value = std::getenv("HOME");
  if (value == nullptr) value = std::getenv("USERPROFILE");
  std::string home = value != nullptr ? value : "";
  if (home.find("/Library/Containers/") != std::string::npos) {
    static const std::regex container("^(/Users/[^/]+)/Library/Containers/");
    std::smatch match;
    if (std::regex_search(home, match, container)) home = match[1].str();
  }
  if (!home.empty()) return home;
  return stdfs::current_path().string();
}

asio::awaitable<std::string> LocalFileSystemBackend::homeDirectory() {
  co_return resolveHomeDir();
}

asio::awaitable<std::vector<FsEntry>> LocalFileSystemBackend::listDirectory(std::string path) {
  auto work = [path] {
    std::error_code error;
    if (!stdfs::is_directory(path, error)) throw FsException("Directory does not exist: " + path);
    std::vector<FsEntry> entries;
    try {
      for (const auto& child : stdfs::directory_iterator(path)) {
        if (auto entry = entryAt(child.path().string(), child.path().filename().string())) {
          entries.push_back(std::move(*entry));
        }
      }
    } catch (const stdfs::filesystem_error& e) {
      throw FsException("Cannot list " + path + ": " +
                        (e.code() ? e.code().message() : std::string(e.what())));
    }
    return entries;
  };
  co_return co_await runFileWork(std::move(work));
}

asio::awaitable<std::optional<FsEntry>> LocalFileSystemBackend::stat(std::string path) {
  auto work = [path] { return entryAt(path, baseName(path)); };
  co_return co_await runFileWork(std::move(work));
}

asio::awaitable<Bytes> LocalFileSystemBackend::readFile(std::string path) {
  auto work = [path] {
    UniqueFd fd = openRegularFile(path);
    return readUpTo(fd.get(), path, std::numeric_limits<std::size_t>::max());
  };
  co_return co_await runFileWork(std::move(work));
}

asio::awaitable<FsFileHead> LocalFileSystemBackend::readFileHead(std::string path, std::size_t maxBytes) {
  auto work = [path, maxBytes] {
    UniqueFd fd = openRegularFile(path);
    // One byte more than asked tells whether the file holds more.
    FsFileHead head;
    head.bytes = readUpTo(fd.get(), path, maxBytes + 1);
    if (head.bytes.size() > maxBytes) {
      head.truncated = true;
      head.bytes.resize(maxBytes);
    }
    return head;
  };
  co_return co_await runFileWork(std::move(work));
}

asio::awaitable<void> LocalFileSystemBackend::writeFile(std::string path, Bytes bytes) {
  auto work = [path, bytes = std::move(bytes)] { writeLocalFile(path, bytes); };
  co_await runFileWork(std::move(work));
}

asio::awaitable<void> LocalFileSystemBackend::createDirectory(std::string path) {
  auto work = [path] { stdfs::create_directories(path); };
  co_await runFileWork(std::move(work));
}

asio::awaitable<void> LocalFileSystemBackend::createLink(std::string path, std::string target) {
  auto work = [path, target] { stdfs::create_symlink(target, path); };
  co_await runFileWork(std::move(work));
}

asio::awaitable<void> LocalFileSystemBackend::rename(std::string from, std::string to) {
  auto work = [from, to] { renameLocal(from, to); };
  co_await runFileWork(std::move(work));
}

asio::awaitable<void> LocalFileSystemBackend::deleteEntry(std::string path, bool recursive) {
  auto work = [path, recursive] { deleteLocal(path, recursive); };
  co_await runFileWork(std::move(work));
}

asio::awaitable<void> LocalFileSystemBackend::copyWithin(std::string from, std::string to) {
  auto work = [from, to] { copyLocal(from, to); };
  co_await runFileWork(std::move(work));
}

}  // namespace trel
