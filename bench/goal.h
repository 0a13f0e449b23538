// The closing lines of every benchmark: one per goal, "goal <what>: met" or
// "goal <what>: missed (<figure>)".
#pragma once

#include <cstdio>
#include <string>

namespace trel::bench {

inline void printGoal(const std::string& what, bool met, const std::string& figure) {
  if (met) {
    std::printf("goal %s: met\n", what.c_str());
  } else {
    std::printf("goal %s: missed (%s)\n", what.c_str(), figure.c_str());
  }
}

/// A number with two decimals, for the figure of a missed goal.
inline std::string figure(double value, const char* suffix = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%s", value, suffix);
  return text;
}

}  // namespace trel::bench
