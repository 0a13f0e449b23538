// What the file-manager and editor tabs share with their tests: the error of a
// failed connect for a pane, and the one-line form of names shown in headers.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace ternova {

/// A pane's connect that cannot go on (host key refused, login failed, the
/// host unreachable). Its text is "Bad state: " followed by the reason.
class FileManagerStateError : public std::runtime_error {
 public:
  explicit FileManagerStateError(const std::string& message)
      : std::runtime_error("Bad state: " + message), message_(message) {}

  /// The reason without the prefix.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// `text` on one line: line breaks, tabs and other control characters each
/// become U+FFFD, so a name from a remote host cannot break a header or a log line.
QString oneLineText(const QString& text);

}  // namespace ternova
