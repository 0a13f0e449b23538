#include "core/sgr_sanitizer.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ternova {
namespace {

constexpr char kEsc = '\x1b';

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// True for a non-empty run of decimal digits whose value is zero.
bool readsAsZero(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// How many items the colour parameter at `index` spans: "5" introduces an
// indexed colour (3 items), "2" a direct colour (5 items), anything else only
// the parameter itself. Cut at the end of the list.
std::size_t colourRunEnd(const std::vector<std::string_view>& items, std::size_t index) {
  std::string_view next = index + 1 < items.size() ? items[index + 1] : std::string_view{};
  std::size_t run = next == "5" ? 3 : next == "2" ? 5 : 1;
  return std::min(index + run, items.size());
}

// What a sequence needs, found in one pass over its parameters: removal when
// it holds an intermediate character; a rewrite when a parameter holds a colon
// or is 58 or 59; otherwise nothing. The arguments of a 38 or 48 colour (an
// index after 5, three components after 2) are values, not parameters: a 58 or
// 59 there needs nothing.
enum class SgrNeed { kNothing, kRemoval, kRewrite };

SgrNeed sgrNeed(std::string_view params) {
  bool rewrite = false;
  bool afterColour = false;  // the item before was 38 or 48
  int colourValues = 0;      // items still to come of a colour's arguments
  std::size_t itemStart = 0;
  for (std::size_t i = 0; i <= params.size(); ++i) {
    const char c = i < params.size() ? params[i] : ';';
    if (c == ';') {
      const std::string_view item = params.substr(itemStart, i - itemStart);
      itemStart = i + 1;
      if (colourValues > 0) {
        --colourValues;
        continue;
      }
      if (std::exchange(afterColour, false) && (item == "5" || item == "2")) {
        colourValues = item == "5" ? 1 : 3;
        continue;
      }
      if (item == "58" || item == "59") rewrite = true;
      afterColour = item == "38" || item == "48";
    } else if (c == ':') {
      rewrite = true;
    } else if (c >= 0x20 && c <= 0x2F) {
      return SgrNeed::kRemoval;
    }
  }
  return rewrite ? SgrNeed::kRewrite : SgrNeed::kNothing;
}

// Whether text[start, end) is the item 58 or 59.
bool isUnderlineItem(std::string_view text, std::size_t start, std::size_t end) {
  return end - start == 2 && text[start] == '5' && (text[start + 1] == '8' || text[start + 1] == '9');
}

// Where the 'm' of an SGR sequence whose parameters start at `from` is, when
// they are digits and semicolons without an item 58 or 59; nothing otherwise
// (or when the sequence is not finished yet).
std::optional<std::size_t> plainColourEnd(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  // Sixteen bytes at once: how many are digits or semicolons, and whether a
  // "58" or "59" is among them.
  if (from + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i inRange = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(bytes, _mm_set1_epi8(';' + 1)));
    const __m128i parameter = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')), inRange);
    const auto parameters = static_cast<unsigned>(_mm_movemask_epi8(parameter));
    const int run = std::countr_one(parameters);
    if (run < 16) {  // longer runs go the way below
      if (text[from + static_cast<std::size_t>(run)] != 'm') return std::nullopt;
      const auto fives = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('5'))));
      const auto eightsAndNines = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('8')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('9')))));
      // A "58" or "59" anywhere (also inside a longer item) takes the exact way.
      if ((fives & (eightsAndNines >> 1) & ((1u << run) - 1)) != 0) return std::nullopt;
      return from + static_cast<std::size_t>(run);
    }
  }
#endif
  std::size_t itemStart = from;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ';') {
      if (isUnderlineItem(text, itemStart, i)) return std::nullopt;
      itemStart = i + 1;
    } else if (static_cast<unsigned char>(c - '0') > 9) {
      if (c != 'm' || isUnderlineItem(text, itemStart, i)) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

// The first ESC at or after `from`, or npos. Escapes come every few bytes in
// coloured output, so a short inline search beats a call to memchr.
std::size_t findEscape(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  const __m128i escape = _mm_set1_epi8(kEsc);
  for (; from + 16 <= size; from += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(block, escape));
    if (mask != 0) return from + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  for (; from < size; ++from) {
    if (data[from] == kEsc) return from;
  }
  return std::string_view::npos;
}

}  // namespace

namespace detail {

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte forms are surrogate pairs
  }
  return units;
}

std::optional<std::string> fromColonGroup(const std::vector<std::string_view>& parts) {
  std::string_view first = parts.front();
  if (first == "4") {
    if (parts.size() >= 2 && readsAsZero(parts[1])) return std::string("24");
    return std::string("4");
  }
  if (first == "38" || first == "48") {
    if (parts.size() >= 3 && parts[1] == "5") return std::string(first) + ";5;" + std::string(parts[2]);
    if (parts.size() >= 2 && parts[1] == "2" && parts.size() - 2 >= 3) {
      std::vector<std::string_view> rgb(parts.end() - 3, parts.end());
      if (std::none_of(rgb.begin(), rgb.end(), [](std::string_view p) { return p.empty(); })) {
        return std::string(first) + ";2;" + join(rgb, ";");
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> fixSgr(std::string_view params) {
  if (params.empty()) return std::nullopt;
  char lead = params.front();
  if (lead == '<' || lead == '=' || lead == '>' || lead == '?') return std::string();
  const SgrNeed need = sgrNeed(params);
  if (need == SgrNeed::kRemoval) return std::string();
  if (need == SgrNeed::kNothing) return std::nullopt;

  std::vector<std::string_view> items = split(params, ';');
  std::vector<std::string> kept;
  bool changed = false;
  std::size_t i = 0;
  while (i < items.size()) {
    std::string_view item = items[i];
    if (item.find(':') != std::string_view::npos) {
      if (auto group = fromColonGroup(split(item, ':'))) kept.push_back(std::move(*group));
      changed = true;
      ++i;
    } else if (item == "38" || item == "48") {
      std::size_t end = colourRunEnd(items, i);
      for (; i < end; ++i) kept.emplace_back(items[i]);
    } else if (item == "58") {
      i = colourRunEnd(items, i);
      changed = true;
    } else if (item == "59") {
      changed = true;
      ++i;
    } else {
      kept.emplace_back(item);
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  if (kept.empty()) return std::string();
  std::string out = "\x1b[";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += ';';
    out += kept[k];
  }
  out += 'm';
  return out;
}

}  // namespace detail

std::string SgrSanitizer::process(std::string_view chunk) {
  std::string out;
  out.reserve(pending_.size() + chunk.size());
  appendProcessed(out, [chunk](std::string& text) { text.append(chunk); });
  return out;
}

std::size_t SgrSanitizer::sanitize(std::string& buffer, std::size_t from) {
  const std::string_view text = buffer;
  std::string out;  // built only from the first replacement on
  bool replaced = false;
  std::size_t copyStart = from;
  std::size_t pos = from;
  std::size_t held = text.size();  // where an unfinished sequence starts
  while (true) {
    const std::size_t esc = findEscape(text, pos);
    if (esc == std::string_view::npos) break;
    if (esc + 1 == text.size()) {
      held = esc;
      break;
    }
    if (text[esc + 1] != '[') {
      pos = esc + 1;
      continue;
    }

    // Most sequences are colours that need nothing: digits and semicolons,
    // then the final 'm', and no item 58 or 59. Only those with such an item
    // go on to the exact check (which lets a colour's values be 58 or 59).
    std::size_t i = esc + 2;
    if (const std::optional<std::size_t> end = plainColourEnd(text, i)) {
      pos = *end + 1;
      continue;
    }

    enum class ScanEnd { kFinal, kControl, kEndOfText } how = ScanEnd::kEndOfText;
    for (; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c <= 0x1F) {
        how = ScanEnd::kControl;
        break;
      }
      if (c >= 0x40 && c <= 0x7E) {
        how = ScanEnd::kFinal;
        break;
      }
    }

    if (how == ScanEnd::kFinal) {
      if (text[i] == 'm') {
        if (auto replacement = detail::fixSgr(text.substr(esc + 2, i - esc - 2))) {
          out.append(text.substr(copyStart, esc - copyStart));
          out += *replacement;
          copyStart = i + 1;
          replaced = true;
        }
      }
      pos = i + 1;
    } else if (how == ScanEnd::kControl) {
      pos = i;  // an ESC there starts a new sequence
    } else {
      if (detail::utf16Length(text.substr(esc)) <= kHoldLimit) held = esc;
      break;
    }
  }
  if (!replaced) return held;
  out.append(text.substr(copyStart, held - copyStart));
  buffer.replace(from, held - from, out);
  return from + out.size();
}

void SgrSanitizer::keepTail(std::string& text, std::size_t shown) {
  if (shown == text.size()) return;
  pending_.assign(text, shown);
  text.resize(shown);
}

std::string SgrSanitizer::flush() {
  std::string held = std::move(pending_);
  pending_.clear();
  return held;
}

SgrSanitizer::Transformer SgrSanitizer::transformer(std::function<void(std::string)> sink,
                                                    std::function<void(std::exception_ptr)> onError) {
  return Transformer(std::move(sink), std::move(onError));
}

void SgrSanitizer::Transformer::add(std::string_view chunk) {
  std::string text = sanitizer_.process(chunk);
  if (!text.empty()) sink_(std::move(text));
}

void SgrSanitizer::Transformer::addError(std::exception_ptr error) {
  if (onError_) onError_(std::move(error));
}

void SgrSanitizer::Transformer::close() {
  std::string text = sanitizer_.flush();
  if (!text.empty()) sink_(std::move(text));
}

}  // namespace ternova
