// Failures turned into text for people.
#include "base/exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trel {
namespace {

// Two renderings of a failure are checked here: describeError gives bare text for a person, and
// exceptionText puts the class name in front. A table pairs exceptions with the exact text
// expected and one loop compares them; two single checks cover passing an exception by reference
// and the text form.
TREL_DECLARE_EXCEPTION(DescribedTestException, TrelException);

TEST(ExceptionTest, DescribeErrorShowsTheMessageWithoutClassName) {
  struct Case {
    const char* name;
    // An exception_ptr lets one table hold unrelated types, even a thrown int, and the null
    // pointer of "no failure".
    std::exception_ptr error;
    std::string expected;
  };
  // This is over the length that is kept: 199 characters remain and the ellipsis makes 200.
  const std::string longMessage(300, 'x');
  // A label that reads as a class name is dropped, even with a detail in parentheses, but the
  // phrase "OS Error" stays. Each control character gives its own U+FFFD, so "\r\n" becomes two.
  const std::vector<Case> cases = {
      {"declared class", std::make_exception_ptr(DescribedTestException("Connection lost")),
       "Connection lost"},
      {"base class", std::make_exception_ptr(FormatException("bad input")), "bad input"},
      {"class name with a detail",
       std::make_exception_ptr(TrelException("MuxAuthException(protocolError)", "Malformed frame")),
       "Malformed frame"},
      {"message alone", std::make_exception_ptr(TrelException("", "No such file")), "No such file"},
      {"label that is a phrase",
       std::make_exception_ptr(TrelException("OS Error", "Broken pipe, errno = 32")),
       "OS Error: Broken pipe, errno = 32"},
      {"unsupported operation", std::make_exception_ptr(UnsupportedOperationException("zlib")),
       "Unsupported operation: zlib"},
      {"standard exception", std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {"empty message", std::make_exception_ptr(DescribedTestException("")), "Unknown error"},
      {"empty standard message", std::make_exception_ptr(std::runtime_error("")), "Unknown error"},
      {"not a std::exception", std::make_exception_ptr(42), "Unknown error"},
      {"no failure", std::exception_ptr(), "Unknown error"},
      {"peer's controls", std::make_exception_ptr(DescribedTestException("server says \x1b[31mhi\r\n")),
       "server says \uFFFD[31mhi\uFFFD\uFFFD"},
      {"peer's controls in a standard exception", std::make_exception_ptr(std::runtime_error("a\x07z")),
       "a\uFFFDz"},
      {"long text", std::make_exception_ptr(DescribedTestException(longMessage)),
       std::string(199, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeError(c.error), c.expected);
  }
  // A caught exception by reference reads the same.
  EXPECT_EQ(describeError(DescribedTestException("Connection lost")), "Connection lost");
  // The text form keeps the class name, for logs and protocol fields.
  EXPECT_EQ(exceptionText(std::make_exception_ptr(DescribedTestException("Connection lost"))),
            "DescribedTestException: Connection lost");
}

}  // namespace
}  // namespace trel
