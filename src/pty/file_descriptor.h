// An owned descriptor, closed through the C-library table when it goes out of scope.
#pragma once

#include "pty/libc.h"

#include <utility>

namespace trel {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  /// The descriptor, or -1.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor held (if any) and takes `fd`. A close is never retried:
  /// on Linux the descriptor is gone even when close() reports EINTR.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) LibC::instance().close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace trel
