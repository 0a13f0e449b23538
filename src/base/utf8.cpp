#include "base/utf8.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#define TREL_UTF8_AVX2 1
#include <immintrin.h>
#else
#define TREL_UTF8_AVX2 0
#endif

#include "base/exception.h"

namespace trel {

namespace {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` of strict UTF-8, or returns nothing and sets
// `skip` to the length of the maximal ill-formed subpart (at least 1).
std::optional<char32_t> decodeAt(ByteView bytes, std::size_t i, std::size_t& length) {
  const std::uint8_t b = bytes[i];
  if (b < 0x80) {
    length = 1;
    return b;
  }
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    cp = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    cp = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    length = 1;
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= bytes.size()) break;
    const std::uint8_t c = bytes[i + k];
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  length = k;
  if (k < need) return std::nullopt;
  return cp;
}

bool isUnsafeCodePoint(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;  // C0, DEL, C1
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;           // bidi marks
  if (cp >= 0x202A && cp <= 0x202E) return true;                           // bidi embeddings, overrides
  if (cp >= 0x2066 && cp <= 0x2069) return true;                           // bidi isolates
  return false;
}

#if TREL_UTF8_AVX2
// Block checks after Keiser and Lemire, "Validating UTF-8 In Less Than One
// Instruction Per Byte" (2021): three 16-entry tables, looked up by the high
// and low half of each byte's predecessor and the high half of the byte, flag
// every error of a two-byte window; a byte that is the third or fourth of a
// character must also be a continuation, which the last step adds.
constexpr std::uint8_t kTooShort = 1 << 0;   // lead or ASCII where a continuation must be
constexpr std::uint8_t kTooLong = 1 << 1;    // continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90.., F5..
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // continuation after continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) __m256i table(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// The bytes of `input` moved up by `n` places, the last `n` of `previous` in front.
template <int n>
__attribute__((target("avx2"))) __m256i shiftedIn(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - n);
}

// The offset of the first 32-byte block with an error, or of the end of the
// last whole block.
__attribute__((target("avx2"))) std::size_t checkedBlocksAvx2(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint8_t, 16> kByte1High = {
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTwoConts,
      kTwoConts,
      kTwoConts,
      kTwoConts,
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  static constexpr std::array<std::uint8_t, 16> kByte1Low = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                                             kCarry | kOverlong2,
                                                             kCarry,
                                                             kCarry,
                                                             kCarry | kTooLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge,
                                                             kLarge | kSurrogate,
                                                             kLarge,
                                                             kLarge};
  static constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  static constexpr std::array<std::uint8_t, 16> kByte2High = {kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                                                              kCont | kOverlong3 | kTooLarge,
                                                              kCont | kSurrogate | kTooLarge,
                                                              kCont | kSurrogate | kTooLarge,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort,
                                                              kTooShort};
  const __m256i byte1High = table(kByte1High);
  const __m256i byte1Low = table(kByte1Low);
  const __m256i byte2High = table(kByte2High);
  const __m256i lowNibble = _mm256_set1_epi8(0x0f);
  const __m256i third = _mm256_set1_epi8(static_cast<char>(0xe0 - 0x80));
  const __m256i fourth = _mm256_set1_epi8(static_cast<char>(0xf0 - 0x80));
  const __m256i highBit = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i previous = _mm256_setzero_si256();
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const __m256i prev1 = shiftedIn<1>(input, previous);
    const __m256i high1 =
        _mm256_shuffle_epi8(byte1High, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), lowNibble));
    const __m256i low1 = _mm256_shuffle_epi8(byte1Low, _mm256_and_si256(prev1, lowNibble));
    const __m256i high2 =
        _mm256_shuffle_epi8(byte2High, _mm256_and_si256(_mm256_srli_epi16(input, 4), lowNibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(high1, low1), high2);
    const __m256i isThird = _mm256_subs_epu8(shiftedIn<2>(input, previous), third);
    const __m256i isFourth = _mm256_subs_epu8(shiftedIn<3>(input, previous), fourth);
    const __m256i mustContinue = _mm256_and_si256(_mm256_or_si256(isThird, isFourth), highBit);
    const __m256i error = _mm256_xor_si256(mustContinue, special);
    if (!_mm256_testz_si256(error, error)) break;
    previous = input;
  }
  return at;
}
#endif

}  // namespace

namespace detail {

std::size_t wellFormedUtf8LengthScalar(ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      length = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      length = 3;
      if (b == 0xe0) low = 0xa0;   // overlong
      if (b == 0xed) high = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      length = 4;
      if (b == 0xf0) low = 0x90;   // overlong
      if (b == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return i;
    }
    if (n - i < length) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return i;
    }
    i += length;
  }
  return n;
}

bool hasVectorUtf8Check() {
#if TREL_UTF8_AVX2
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace detail

std::size_t wellFormedUtf8Length(ByteView bytes) {
  std::size_t start = 0;
#if TREL_UTF8_AVX2
  if (bytes.size() >= 32 && detail::hasVectorUtf8Check()) {
    // The whole characters before `checked` are well-formed. The last one
    // that starts there may be unfinished, so the check goes on one
    // character at a time from its lead, at most three bytes back.
    const std::size_t checked = checkedBlocksAvx2(bytes.data(), bytes.size());
    if (checked > 0) {
      start = checked - 1;
      for (int back = 0; back < 3 && start > 0 && (bytes[start] & 0xc0) == 0x80; ++back) --start;
    }
  }
#endif
  return start + detail::wellFormedUtf8LengthScalar(bytes.subspan(start));
}

std::optional<std::size_t> findInvalidUtf8(ByteView bytes) {
  const std::size_t length = wellFormedUtf8Length(bytes);
  if (length == bytes.size()) return std::nullopt;
  return length;
}

std::string decodeUtf8(ByteView bytes) {
  if (auto bad = findInvalidUtf8(bytes)) {
    throw FormatException("Invalid UTF-8 byte sequence at offset " + std::to_string(*bad));
  }
  return toText(bytes);
}

std::string decodeUtf8Lossy(ByteView payload) {
  // Malformed sequences become U+FFFD, each maximal ill-formed subpart once.
  std::string out;
  out.reserve(payload.size());
  std::size_t i = 0;
  while (i < payload.size()) {
    std::size_t length = 1;
    if (decodeAt(payload, i, length)) {
      out.append(reinterpret_cast<const char*>(payload.data() + i), length);
    } else {
      appendUtf8(out, kReplacement);
    }
    i += length;
  }
  return out;
}

std::string safePeerText(std::string_view text) {
  const ByteView bytes = asBytes(text);
  std::string out;
  std::size_t characters = 0;
  std::size_t cutAt = std::string::npos;  // output length after 199 characters
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (characters == kMaxPeerTextCharacters - 1) cutAt = out.size();
    if (characters == kMaxPeerTextCharacters) {
      out.resize(cutAt);
      out += "\u2026";
      return out;
    }
    std::size_t length = 1;
    auto cp = decodeAt(bytes, i, length);
    if (cp && !isUnsafeCodePoint(*cp)) {
      out.append(text.substr(i, length));
    } else {
      appendUtf8(out, kReplacement);
    }
    i += length;
    ++characters;
  }
  return out;
}

}  // namespace trel
