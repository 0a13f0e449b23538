// Rewrites the SGR ("select graphic rendition", ESC [ ... m) sequences that the
// terminal emulator does not understand, in decoded terminal output:
// colon-separated sub-parameters become their semicolon forms or are removed,
// underline-colour parameters (58, 59) are removed, and SGR sequences with
// private-marker or intermediate characters are removed whole. Everything else
// passes through unchanged. A sequence split between chunks is held back until
// the next chunk completes it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternova {

/// Stateful filter for one terminal output stream of UTF-8 text.
class SgrSanitizer {
 public:
  /// The longest unfinished sequence, in UTF-16 code units from its ESC to the
  /// end of the text, that is held back; longer runs pass through as they are.
  static constexpr std::size_t kHoldLimit = 128;

  /// Sanitizes one chunk: gives the text that can be shown now and keeps an
  /// unfinished sequence at its end for the next call.
  std::string process(std::string_view chunk);

  /// The same for text appended to `out` in place: `append(out)` appends the
  /// chunk, after which `out` holds, past its old end, the text that can be
  /// shown now. Text that needs no change is neither copied nor moved. When
  /// `append` throws, `out` and the held tail stay as they were.
  template <typename Append>
  void appendProcessed(std::string& out, Append&& append) {
    const std::size_t from = out.size();
    const std::size_t held = pending_.size();
    out += pending_;
    pending_.clear();
    try {
      append(out);
    } catch (...) {
      // As if the chunk never came: `out` as it was, the tail still held.
      pending_.assign(out, from, held);
      out.resize(from);
      throw;
    }
    keepTail(out, sanitize(out, from));
  }

  /// Gives the held tail unchanged and clears it (the end of the stream).
  std::string flush();

  /// The unfinished tail held back from the previous chunk.
  const std::string& pending() const noexcept { return pending_; }

  class Transformer;
  /// A stream stage around a new sanitizer that hands its results to `sink`.
  static Transformer transformer(std::function<void(std::string)> sink,
                                 std::function<void(std::exception_ptr)> onError = {});

 private:
  // Rewrites text[from, end) in place; gives where its unfinished tail starts.
  static std::size_t sanitize(std::string& text, std::size_t from);
  // Moves text[shown, end) to the held tail.
  void keepTail(std::string& text, std::size_t shown);

  std::string pending_;
};

/// A sanitizer as a stream stage: every chunk's non-empty result goes to the
/// sink; at the end the held tail (when not empty) goes out before `close`
/// returns; errors pass through unchanged.
class SgrSanitizer::Transformer {
 public:
  Transformer(std::function<void(std::string)> sink, std::function<void(std::exception_ptr)> onError)
      : sink_(std::move(sink)), onError_(std::move(onError)) {}

  /// One incoming chunk.
  void add(std::string_view chunk);
  /// An error of the source stream, passed on as it is.
  void addError(std::exception_ptr error);
  /// The end of the source stream.
  void close();

 private:
  SgrSanitizer sanitizer_;
  std::function<void(std::string)> sink_;
  std::function<void(std::exception_ptr)> onError_;
};

namespace detail {

/// The replacement for the SGR sequence with these parameter characters (the
/// text between ESC [ and the final m): nothing keeps the sequence unchanged,
/// an empty text removes it.
std::optional<std::string> fixSgr(std::string_view params);

/// The semicolon form of one colon-separated parameter, or nothing to drop it.
std::optional<std::string> fromColonGroup(const std::vector<std::string_view>& parts);

/// Length of UTF-8 text in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

}  // namespace detail
}  // namespace ternova
