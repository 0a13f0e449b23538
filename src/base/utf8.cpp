#include "base/utf8.h"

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

}  // namespace

std::optional<std::size_t> findInvalidUtf8(ByteView bytes) {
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
  return std::nullopt;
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
