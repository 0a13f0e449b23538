// Test entry for Qt tests: one QApplication per process. Widget tests use Qt's
// offscreen platform (unless QT_QPA_PLATFORM says otherwise); host tests use the display.
// The app keeps its files under the home directory: every test process gets a
// home of its own, removed at the end, so no test reads or writes the user's.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QApplication> app;
  std::string home;
  if (!testing::GTEST_FLAG(list_tests)) {
#ifdef TERNOVA_TEST_OFFSCREEN
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    std::string pattern = (std::filesystem::temp_directory_path() / "ternova-test-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      home = pattern;
      setenv("HOME", home.c_str(), 1);
    }
    unsetenv("TREL_HOME");
    unsetenv("TERNOVA_VARE");
    app = std::make_unique<QApplication>(argc, argv);
  }
  int status = RUN_ALL_TESTS();
  app.reset();
  if (!home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return status;
}
