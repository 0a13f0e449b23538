// The library's exception base. Every failure carries one message; its text
// form (what()) is the class name, a colon, a blank and the message, or the
// message alone for the few classes whose text form is just the message.
#pragma once

#include <exception>
#include <string>

namespace trel {

/// Base of the library's exceptions.
class TrelException : public std::exception {
 public:
  /// `className` empty means the text form is the message alone.
  TrelException(std::string className, std::string message)
      : className_(std::move(className)),
        message_(std::move(message)),
        text_(className_.empty() ? message_ : className_ + ": " + message_) {}

  /// The message without the class name.
  const std::string& message() const noexcept { return message_; }
  /// The class name shown in the text form.
  const std::string& className() const noexcept { return className_; }
  /// The text form.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string className_;
  std::string message_;
  std::string text_;
};

/// Declares an exception class whose text form is "<Name>: <message>".
#define TREL_DECLARE_EXCEPTION(Name, Base)                                                               \
  class Name : public Base {                                                                             \
   public:                                                                                               \
    explicit Name(std::string message) : Base(#Name, std::move(message)) {}                              \
                                                                                                         \
   protected:                                                                                            \
    Name(std::string className, std::string message) : Base(std::move(className), std::move(message)) {} \
  }

/// Malformed text, such as bytes that are not UTF-8 (a decoder's error).
TREL_DECLARE_EXCEPTION(FormatException, TrelException);

/// An operation or algorithm the library does not support.
class UnsupportedOperationException : public TrelException {
 public:
  explicit UnsupportedOperationException(std::string message)
      : TrelException("Unsupported operation", std::move(message)) {}
};

/// The text form of a caught failure: what() of a std::exception, else "unknown error".
/// For logs and protocol fields; text for people comes from `describeError`.
inline std::string exceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

/// A failure as people read it: the message without the exception's class name
/// (a label that is a phrase, such as "OS Error", stays in front), made safe to
/// show because it may carry a peer's text (`safePeerText`), or "Unknown error"
/// when there is no message.
std::string describeError(const std::exception& error);
/// The same for a caught failure; "Unknown error" for none and for what is no std::exception.
std::string describeError(std::exception_ptr error);

}  // namespace trel
