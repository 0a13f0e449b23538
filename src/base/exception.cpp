/*
 * Turns a caught failure into text fit for people: it picks the message or the full text form,
 * falls back to a fixed phrase when that is empty, and passes the rest through safePeerText.
 */
#include "base/exception.h"

#include <string_view>

#include "base/utf8.h"

namespace trel {

namespace {

constexpr std::string_view kUnknownError = "Unknown error";

bool isIdentifierCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/// A label that names a class in code ("SSHTransportException",
/// "MuxAuthException(protocolError)") rather than being a phrase ("OS Error").
bool isCodeName(std::string_view label) {
  // Without a parenthesis find gives npos and substr keeps the whole label. "OS Error" then fails
  // at its blank.
  const std::size_t open = label.find('(');
  const std::string_view name = label.substr(0, open);
  if (name.empty()) return false;
  for (char c : name) {
    if (!isIdentifierCharacter(c)) return false;
  }
  return true;
}

}  // namespace

std::string describeError(const std::exception& error) {
  std::string_view text = error.what();
  if (const auto* own = dynamic_cast<const TrelException*>(&error); own && isCodeName(own->className())) {
    text = own->message();
  }
  if (text.empty()) return std::string(kUnknownError);
  return safePeerText(text);
}

std::string describeError(std::exception_ptr error) {
  // std::rethrow_exception must not be given a null pointer, so that case is answered first.
  if (!error) return std::string(kUnknownError);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    return std::string(kUnknownError);
  }
}

}  // namespace trel
