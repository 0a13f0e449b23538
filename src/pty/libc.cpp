/*
 * Creates the shared function table on first use and returns it.
 */
#include "pty/libc.h"

namespace trel {

LibC& LibC::instance() {
  static LibC table;
  return table;
}

}  // namespace trel
