#include "fs/file_system_backend.h"

#include <exception>
#include <random>
#include <utility>

#include "base/utf8.h"

namespace trel {

std::string FsEntry::extension() const {
  if (isDirectory) return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool FsEntry::isHidden() const {
  return !name.empty() && name.front() == '.' && name != "..";
}

std::string FsEntry::modeString() const {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string text(9, '-');
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) text[static_cast<std::size_t>(i)] = kLetters[i];
  }
  return text;
}

std::string FsEntry::displayName() const {
  return decodeUtf8Lossy(asBytes(name));
}

asio::awaitable<std::optional<std::uint32_t>> FileSystemBackend::checksum(std::string) {
  co_return std::nullopt;
}

std::string FileSystemBackend::normalizePath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string FileSystemBackend::parentPath(std::string_view path) {
  std::string normalized = normalizePath(path);
  if (normalized == "/" || normalized == ".") return "/";
  std::size_t slash = normalized.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::string FileSystemBackend::joinPath(std::string_view a, std::string_view b) {
  if (a.empty() || (!b.empty() && b.front() == '/')) return normalizePath(b);
  return normalizePath(std::string(a) + "/" + std::string(b));
}

std::string FileSystemBackend::baseName(std::string_view path) {
  std::string normalized = normalizePath(path);
  if (normalized == "/") return normalized;
  std::size_t slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

bool FileSystemBackend::isSameOrInside(std::string_view outer, std::string_view inner) {
  std::string o = normalizePath(outer);
  std::string i = normalizePath(inner);
  if (i == o) return true;
  if (o == "/") return !i.empty() && i.front() == '/';
  return i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/';
}

namespace {

bool sameSide(const FileSystemBackend& a, const FileSystemBackend& b) {
  return &a == &b || (a.isLocal() && b.isLocal());
}

void report(const FsProgress& progress, const std::string& path) {
  if (progress) progress(path);
}

/// A hidden name next to `name` for a copy under way, unlikely to exist.
std::string partName(const std::string& name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 4; ++i) {
    unsigned value = random();
    for (int j = 0; j < 4; ++j, value >>= 4) suffix += kDigits[value & 15];
  }
  return "." + name + ".part-" + suffix;
}

/// A copy on one side: made under a temporary name next to the target and
/// renamed into place once complete, so that a copy failing half-way leaves
/// no partial file (nor a partial directory) at the target. It replaces a
/// file at the target, never a directory.
asio::awaitable<void> copyWithinWhole(FileSystemBackend& side, const FsEntry& entry,
                                      const std::string& destinationDirectory, const std::string& name) {
  const std::string target = FileSystemBackend::joinPath(destinationDirectory, name);
  if (entry.isLink) {
    // A link is made whole by one call.
    co_await side.copyWithin(entry.path, target);
    co_return;
  }
  // Renamed onto a directory, the copy would land inside it instead.
  std::optional<FsEntry> there = co_await side.stat(target);
  if (there && there->isDirectory)
    throw FsException("Cannot copy onto the directory " + target + ": it exists");
  const std::string part = FileSystemBackend::joinPath(destinationDirectory, partName(name));
  std::exception_ptr failure;
  try {
    co_await side.copyWithin(entry.path, part);
    co_await side.rename(part, target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    co_await side.deleteEntry(part, true);
  } catch (...) {
    // The copy's own failure is the one to report.
  }
  std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> FsTransfer::copyEntry(FileSystemBackend& destination, std::string destinationDirectory,
                                            FsEntry entry, FsProgress progress, FileSystemBackend& source,
                                            std::optional<std::string> dstName) {
  const std::string name = dstName && !dstName->empty() ? *dstName : entry.name;
  const std::string target = FileSystemBackend::joinPath(destinationDirectory, name);
  report(progress, entry.path);
  if (sameSide(source, destination)) {
    co_await copyWithinWhole(source, entry, destinationDirectory, name);
  } else if (entry.isLink) {
    // Never followed: a link cycle cannot make a copy loop.
    if (!entry.linkTarget) {
      throw FsException("Cannot copy the symbolic link " + entry.path + ": its target is unknown");
    }
    co_await destination.createLink(target, *entry.linkTarget);
  } else if (entry.isDirectory) {
    co_await destination.createDirectory(target);
    for (FsEntry& child : co_await source.listDirectory(entry.path)) {
      co_await copyEntry(destination, target, std::move(child), progress, source);
    }
  } else {
    // The backends write through a temporary file, so a failed write leaves no
    // partial file (a file that must stay the same file, with more links or
    // another owner, is written in place and gets its old content back).
    Bytes bytes = co_await source.readFile(entry.path);
    co_await destination.writeFile(target, std::move(bytes));
  }
}

asio::awaitable<void> FsTransfer::moveEntry(FileSystemBackend& destination, std::string destinationDirectory,
                                            FsEntry entry, FsProgress progress, FileSystemBackend& source,
                                            std::optional<std::string> dstName) {
  const std::string name = dstName && !dstName->empty() ? *dstName : entry.name;
  if (sameSide(source, destination)) {
    report(progress, entry.path);
    co_await source.rename(entry.path, FileSystemBackend::joinPath(destinationDirectory, name));
    co_return;
  }
  co_await copyEntry(destination, destinationDirectory, entry, progress, source, name);
  co_await source.deleteEntry(entry.path, entry.isDirectory && !entry.isLink);
}

}  // namespace trel
