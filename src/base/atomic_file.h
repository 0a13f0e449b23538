// Writing files that must never be torn or, for private files, readable by others
// even for a moment: the bytes go to a fresh temporary file (created with mode 0600)
// in the target's directory, are flushed to disk (unless the caller says the file need not
// survive a crash), and the file is renamed into place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace trel {

/// What mode the written file gets.
enum class AtomicFileMode {
  /// Always the mode passed in.
  kUseGiven,
  /// The mode of the file being replaced when it exists, else the mode passed in.
  kKeepExisting,
};

/// Whether the replaced file must survive a crash of the machine.
enum class AtomicFileDurability {
  /// The file and the rename are flushed to disk before the call returns.
  kDurable,
  /// Readers still see the old or the new contents whole, but nothing waits for the disk:
  /// for state that describes a running process and means nothing after a reboot, written
  /// where a wait for a busy disk would hold up other work.
  kVolatile,
};

/// Replaces (or creates) `path` with `bytes` so that readers see either the old or the
/// new contents, never a mix. The temporary file gets a fresh name from mkostemp(3), which
/// opens it with O_CREAT|O_EXCL (never through a symbolic link) and mode 0600; it is set
/// to the final mode, fsync'ed and renamed over `path`; the directory is then synced (no
/// fsync of either with AtomicFileDurability::kVolatile). A
/// symbolic link at `path` is followed, so the link stays and its target is replaced. The
/// directory must exist. Throws std::filesystem::filesystem_error (with the path and the
/// system's error code) on any failure, leaving no temporary file behind.
void writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode,
                         AtomicFileMode modeChoice = AtomicFileMode::kUseGiven,
                         AtomicFileDurability durability = AtomicFileDurability::kDurable);

/// Removes the temporary files that writes of `path` cut short (the process killed
/// between creating and renaming one) left beside it. Only for a file that nobody is
/// writing at the moment; failures are ignored.
void removeAtomicWriteLeftovers(const std::filesystem::path& path);

/// The whole contents of `path`; throws std::system_error naming the file when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

/// The contents of a file that is read and later rewritten whole (a settings store), or
/// nothing when it does not exist (ENOENT, or ENOTDIR on the way). A file that exists but
/// cannot be read (permission denied, an I/O error, a directory) throws
/// std::filesystem::filesystem_error, so that a store never replaces what it could not see.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

/// Keeps a store file whose contents could not be decoded before it is rewritten: copies
/// `path` to "<path>.bak", or to the first free "<path>.bak.<n>" (n = 1, 2, ...), never
/// replacing an earlier copy; the copy gets the file's permission bits. Tells `log`
/// "<path> could not be decoded; kept a copy as <copy> before rewriting it." and returns
/// the copy's path. Throws std::filesystem::filesystem_error when no copy can be made; the
/// caller must not rewrite the file then.
std::filesystem::path keepUndecodableFile(const std::filesystem::path& path,
                                          const std::function<void(std::string_view line)>& log);

/// Writes `text` into a new file `path` with mode 0600: created exclusively (it must not
/// exist yet) and never through a symbolic link, so that no other user can read it or
/// swap it at any moment; synced before it is closed. Throws
/// std::filesystem::filesystem_error (EEXIST when the file exists) and leaves no file
/// behind once it was created.
void writeNewPrivateFile(const std::filesystem::path& path, std::string_view text);

/// Sets the permission bits of `path` with chmod(2); throws std::filesystem::filesystem_error.
void changeFileMode(const std::filesystem::path& path, mode_t mode);

}  // namespace trel
