// Standard Base64: RFC 4648 vectors, optional padding, and the decoder's errors.
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "support/expect_throws.h"

namespace trel {
namespace {

// The lengths cover the three endings: whole groups of three bytes need no padding, two leftover
// bytes take one "=", and one leftover byte takes two.
TEST(Base64Test, Rfc4648VectorsBothWays) {
  std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                   {"f", "Zg=="},
                                                   {"fo", "Zm8="},
                                                   {"foo", "Zm9v"},
                                                   {"foob", "Zm9vYg=="},
                                                   {"fooba", "Zm9vYmE="},
                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    EXPECT_EQ(toText(base64Decode(encoded)), plain);
  }
  EXPECT_EQ(toText(base64Decode("Zm8")), "fo") << "padding is optional";
  // The bits of fb ff split into 62, 63 and 60, which gives "+", "/" and "8". The URL variant of
  // the alphabet would differ in the first two.
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

// Positions count from one, so the blank at index 4 is reported as character 5. A fifth character
// alone carries six bits, too few for a byte, which makes it a length error.
TEST(Base64Test, DecoderErrors) {
  std::pair<std::string, std::string> cases[] = {
      {"Zm9v YmFy", "Invalid character (at character 5)"}, {"Zm9-", "Invalid character (at character 4)"},
      {"Zm9vY", "Invalid length (at character 5)"},        {"Zg=a", "Invalid character (at character 4)"},
      {"Zg=", "Invalid padding (at character 3)"},         {"Zm8==", "Invalid padding (at character 4)"},
      {"Zm9v====", "Invalid padding (at character 5)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    testing::expectThrowsWithMessage<FormatException>([&] { return base64Decode(text); },
                                                      "FormatException: " + message);
  }
}

}  // namespace
}  // namespace trel
