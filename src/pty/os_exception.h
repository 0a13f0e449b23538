// Failures of calls into the operating system.
#pragma once

#include "base/exception.h"

#include <optional>
#include <string>

namespace trel {

/// A failed operating-system call. Text form: "OS Error: <message>", followed by
/// ", errno = <number>" when the call gave an error number.
class OSException : public TrelException {
 public:
  explicit OSException(std::string message, std::optional<int> errorNumber = std::nullopt)
      : TrelException("OS Error", errorNumber
                                      ? std::move(message) + ", errno = " + std::to_string(*errorNumber)
                                      : std::move(message)),
        errorNumber_(errorNumber) {}

  /// The error number of the failed call, when it gave one.
  std::optional<int> errorNumber() const noexcept { return errorNumber_; }

 private:
  std::optional<int> errorNumber_;
};

}  // namespace trel
