// Helpers for the configuration tests, beside the shared ones in support/process.h:
// writing a file together with its missing parent directories, and setting
// environment variables for the length of one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace trel::testing {

/// Writes a whole file, creating missing parent directories first.
void writeFileCreatingDirectories(const std::filesystem::path& file, const std::string& text);

/// Sets (or, given nothing, unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace trel::testing
