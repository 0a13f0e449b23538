// "This throws an E whose text form (what()) is exactly this": for plain calls
// and for awaitables inside a coroutine test body. A failure names what was
// thrown instead (nothing, another type, or another text) at the caller's line.
#pragma once

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <asio/awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace trel::testing {

namespace expect_detail {

inline std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

/// What is wrong with the exception in flight (called inside a catch block),
/// or "" when it is an E with the text `message`.
template <typename E>
std::string mismatchOfCurrentException(const std::string& message) {
  const std::string expected = typeName(typeid(E)) + " \"" + message + "\"";
  try {
    throw;
  } catch (const E& e) {
    if (e.what() == message) return "";
    return "expected " + expected + ", got the text \"" + e.what() + "\"";
  } catch (const std::exception& e) {
    return "expected " + expected + ", got " + typeName(typeid(e)) + " \"" + e.what() + "\"";
  } catch (...) {
    return "expected " + expected + ", got something that is no std::exception";
  }
}

template <typename E>
std::string nothingThrown(const std::string& message) {
  return "expected " + typeName(typeid(E)) + " \"" + message + "\", nothing was thrown";
}

inline void report(const std::string& mismatch, const std::source_location& where) {
  if (!mismatch.empty()) ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << mismatch;
}

}  // namespace expect_detail

/// Checks that `callable()` throws an E (or a subclass) whose what() is `message`.
template <typename E, typename Callable>
requires std::is_invocable_v<Callable&>
void expectThrowsWithMessage(Callable&& callable, const std::string& message,
                             std::source_location where = std::source_location::current()) {
  std::string mismatch;
  try {
    static_cast<void>(callable());
    mismatch = expect_detail::nothingThrown<E>(message);
  } catch (...) {
    mismatch = expect_detail::mismatchOfCurrentException<E>(message);
  }
  expect_detail::report(mismatch, where);
}

/// The same for an awaitable, inside a coroutine:
/// `co_await expectThrowsWithMessage<E>(operation(), "E: message");`
template <typename E, typename T>
asio::awaitable<void> expectThrowsWithMessage(asio::awaitable<T> operation, std::string message,
                                              std::source_location where = std::source_location::current()) {
  std::string mismatch;
  try {
    static_cast<void>(co_await std::move(operation));
    mismatch = expect_detail::nothingThrown<E>(message);
  } catch (...) {
    mismatch = expect_detail::mismatchOfCurrentException<E>(message);
  }
  expect_detail::report(mismatch, where);
}

}  // namespace trel::testing
