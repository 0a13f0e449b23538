// The identification line each side sends first (RFC 4253 section 4.2).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/exception.h"

namespace trel {

/// A server identification line that cannot be used.
TREL_DECLARE_EXCEPTION(SSHIdentificationException, TrelException);

/// An identification line without its line end, e.g. "SSH-2.0-OpenSSH_9.2p1".
class SSHIdentification {
 public:
  /// The client's identification.
  static constexpr std::string_view kClient = "SSH-2.0-TREL_0.1.0";

  explicit SSHIdentification(std::string line) : line_(std::move(line)) {}

  /// Parses a received line: trailing white space is removed; it must start
  /// with "SSH-", hold a second "-", and name protocol version "2.0" or "1.99".
  static SSHIdentification parse(std::string_view line);

  /// The line without its line end (V_C or V_S of the exchange hash).
  const std::string& line() const { return line_; }
  /// The line followed by CR LF, as sent.
  Bytes toBytes() const;

 private:
  std::string line_;
};

}  // namespace trel
