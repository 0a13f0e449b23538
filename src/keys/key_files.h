// Private key file checks and the parts of the key file readers: the permission
// check that refuses private key files others may access, and the PEM and DER
// steps of the PKCS#1 and PKCS#8 RSA readers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "keys/keys.h"

namespace trel {

/// Refuses private key files that group or others may access, and repairs them.
class KeyPermissionCheck {
 public:
  /// The permission bits (mode AND 0777) as four octal digits, for example "0640", when
  /// the file exists and any of the bits 0077 is set; absent otherwise, also when the file
  /// is missing or its status cannot be read.
  static std::optional<std::string> insecureMode(const std::filesystem::path& file);

  /// Absent, or the message "Unprotected private key file: permissions <mode> on '<path>'
  /// are too open — it must not be readable by group or others. Fix it with:  chmod 600 <path>".
  static std::optional<std::string> checkPermissions(const std::filesystem::path& file);

  /// Throws SSHKeyPermissionException (with the message, path and mode) for an insecure file.
  static void assertSecure(const std::filesystem::path& file);

  /// Sets mode 0600 on the file when it exists, with chmod(2). A failure throws
  /// SSHKeyException.
  static void fixPermissions(const std::filesystem::path& file);
};

namespace detail {

/// The Base64-decoded body of a PEM text: lines that are empty, armour lines ("-----")
/// and header lines ("Name:") are skipped. `label` names the block in the error message.
Bytes pemBody(std::string_view text, std::string_view label);

/// An RSA pair from a PKCS#1 RSAPrivateKey DER structure (no comment).
std::unique_ptr<RsaKeyPair> rsaFromPkcs1Der(ByteView der);

/// An RSA pair from an unencrypted PKCS#8 PrivateKeyInfo DER structure (no comment).
std::unique_ptr<RsaKeyPair> rsaFromPkcs8Der(ByteView der);

}  // namespace detail
}  // namespace trel
