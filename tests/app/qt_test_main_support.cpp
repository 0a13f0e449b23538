// Test entry for Qt tests: one QApplication per process. Widget tests use Qt's
// offscreen platform (unless QT_QPA_PLATFORM says otherwise); host tests use the display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QApplication> app;
  if (!testing::GTEST_FLAG(list_tests)) {
#ifdef TERNOVA_TEST_OFFSCREEN
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    app = std::make_unique<QApplication>(argc, argv);
  }
  return RUN_ALL_TESTS();
}
