/*
 * Writes files together with their parent directories, and overrides environment variables until
 * the end of a scope.
 */
#include <cstdlib>

#include "support/config_test_support.h"

namespace trel::testing {

void writeFileCreatingDirectories(const std::filesystem::path& file, const std::string& text) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  writeFile(file, text, 0644);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, as setenv may invalidate getenv's pointer; it stays empty for an
  // unset variable, which the destructor then unsets again.
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace trel::testing
