// Generated inputs of the editor's benchmarks: a long log-like text and C++
// that exercises a grammar, both of a chosen size.
#pragma once

#include <cstddef>
#include <string>

namespace trel::bench {

/// C++ of every kind a grammar meets (preprocessor, comments, strings, raw
/// strings, numbers, templates, lambdas), varied by a counter, just under
/// `limit` bytes, ending with a comment line.
inline std::string generatedCpp(std::size_t limit) {
  std::string out = "#include <map>\n#include <string>\n#include <vector>\n\nnamespace bench {\n\n";
  const std::string tail = "\n}  // namespace bench\n// end of the generated code\n";
  for (unsigned i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string unit;
    unit += "/// Keeps the totals of ledger " + n + " (see `Ledger" + n + "::add`).\n";
    unit += "template <typename Value, int Size = " + std::to_string(i % 97 + 3) + ">\n";
    unit += "class Ledger" + n + " : public LedgerBase<Value> {\n public:\n";
    unit += "  explicit Ledger" + n + "(std::string name) : name_(std::move(name)) {}\n\n";
    unit += "  int add(const Value& value, double weight = " + std::to_string(i % 13) + ".25e-3) {\n";
    unit += "    if (value.size() > 0x" + std::to_string(1000 + i % 8999) + "u && weight != 0.0) {\n";
    unit += "      totals_[value.key()] += static_cast<long>(weight * 1'000);  /* scaled */\n";
    unit += "    } else {\n";
    unit += "      log(\"ledger " + n + ": skipped \\\"\" + value.key() + \"\\\"\\n\");\n";
    unit += "    }\n";
    unit += "    auto sum = [this](int base) noexcept { return base + static_cast<int>(totals_.size()); };\n";
    unit += "    return sum(" + n + ") % Size;\n  }\n\n";
    unit += "#if defined(BENCH_TRACE_" + std::to_string(i % 7) + ")\n";
    unit += "  static constexpr const char* kPattern = R\"(^[a-z]+\\d{2,}$)\";\n#endif\n\n";
    unit += " private:\n  std::string name_;\n  std::map<std::string, long> totals_;\n};\n\n";
    if (out.size() + unit.size() + tail.size() >= limit) break;
    out += unit;
  }
  out += tail;
  return out;
}

/// Lines of a long text file: log-like, every line different.
inline std::string generatedText(std::size_t size) {
  std::string out;
  out.reserve(size + 200);
  for (unsigned i = 0; out.size() < size; ++i) {
    out += "2026-12-17T06:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 47) + " worker-" +
           std::to_string(i % 16) + " request " + std::to_string(i) + " served in " +
           std::to_string(i % 997) + " us, status " + std::to_string(200 + i % 5) + "\n";
  }
  out.resize(size - 1);
  out += "\n";
  return out;
}

}  // namespace trel::bench
