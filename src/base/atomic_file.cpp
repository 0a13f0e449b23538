#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unique_fd.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// Removes the temporary file on scope exit unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

/// The path the write lands on: `path` itself, or the file a symbolic link there points to.
fs::path resolveTarget(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) fail("cannot resolve symbolic link", path, ec.value());
    return target;
  }
  return path;
}

/// Creates ".<name>.tmp-XXXXXX" in `directory` with mkostemp(3): a fresh name, opened
/// with O_CREAT|O_EXCL (so nothing that already exists there, a symbolic link included,
/// is ever opened) and mode 0600 at most (the umask may take more away). Sets `chosen`
/// to the name; on failure gives -1 with errno set.
int openTemporary(const fs::path& directory, const fs::path& name, fs::path& chosen) {
  std::string pattern = (directory / ("." + name.string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  int error = errno;
  chosen = pattern;
  errno = error;
  return fd;
}

/// Writes `bytes` to `fd` whole; gives errno on failure, 0 on success.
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

}  // namespace

void writeFileAtomically(const fs::path& path, ByteView bytes, mode_t mode, AtomicFileMode modeChoice,
                         AtomicFileDurability durability) {
  const bool durable = durability == AtomicFileDurability::kDurable;
  const fs::path target = resolveTarget(path);
  mode_t finalMode = mode & 07777;
  if (modeChoice == AtomicFileMode::kKeepExisting) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
      finalMode = existing.st_mode & 07777;
  }
  fs::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  fs::path temporaryPath;
  UniqueFd fd(openTemporary(directory, target.filename(), temporaryPath));
  if (fd.get() < 0) fail("cannot create temporary file", temporaryPath, errno);
  TemporaryFile temporary(temporaryPath);

  if (int error = writeAll(fd.get(), bytes); error != 0)
    fail("cannot write temporary file", temporaryPath, error);
  if (::fchmod(fd.get(), finalMode) != 0) fail("cannot set file mode", temporaryPath, errno);
  if (durable && ::fsync(fd.get()) != 0) fail("cannot flush file", temporaryPath, errno);
  if (int error = fd.close(); error != 0) fail("cannot close file", temporaryPath, error);
  if (::rename(temporaryPath.c_str(), target.c_str()) != 0)
    fail("cannot rename file into place", target, errno);
  temporary.release();
  if (!durable) return;

  // Make the rename itself durable. Some file systems cannot sync directories (EINVAL).
  UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0 && ::fsync(dirFd.get()) != 0 && errno != EINVAL) {
    fail("cannot flush directory", directory, errno);
  }
}

void removeAtomicWriteLeftovers(const fs::path& path) {
  // The names openTemporary gives: "." + name + ".tmp-" + six characters.
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

void changeFileMode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) fail("cannot change file mode", path, errno);
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                            "Cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Cannot read " + path.string());
  return text.str();
}

std::optional<std::string> readFileIfExists(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot read file", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("cannot read file", path, errno);
  if (S_ISDIR(info.st_mode)) fail("cannot read file", path, EISDIR);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read file", path, errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

fs::path keepUndecodableFile(const fs::path& path, const std::function<void(std::string_view line)>& log) {
  std::optional<std::string> text = readFileIfExists(path);
  if (!text) fail("cannot keep a copy of file", path, ENOENT);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("cannot keep a copy of file", path, errno);

  for (int n = 0;; ++n) {
    fs::path copy = path.string() + (n == 0 ? ".bak" : ".bak." + std::to_string(n));
    // Private until the bytes are in; an existing copy (or anything else of that name) is never touched.
    UniqueFd fd(::open(copy.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      fail("cannot create copy of file", copy, errno);
    }
    TemporaryFile incomplete(copy);
    if (int error = writeAll(fd.get(), asBytes(*text)); error != 0)
      fail("cannot write copy of file", copy, error);
    if (::fchmod(fd.get(), info.st_mode & 07777) != 0) fail("cannot set file mode", copy, errno);
    if (::fsync(fd.get()) != 0) fail("cannot flush file", copy, errno);
    if (int error = fd.close(); error != 0) fail("cannot close file", copy, error);
    incomplete.release();
    if (log)
      log(path.string() + " could not be decoded; kept a copy as " + copy.string() + " before rewriting it.");
    return copy;
  }
}

void writeNewPrivateFile(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail("cannot create file", path, errno);
  // Past this point a failure leaves no half-written file behind.
  auto failAndRemove = [&](const char* what, int error) {
    fd.close();
    ::unlink(path.c_str());
    fail(what, path, error);
  };
  // The mode of a new file is masked by the umask; 0600 is meant whatever it is.
  if (::fchmod(fd.get(), 0600) != 0) failAndRemove("cannot set file mode", errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failAndRemove("cannot write file", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) failAndRemove("cannot sync file", errno);
  if (int error = fd.close()) failAndRemove("cannot close file", error);
}

}  // namespace trel
