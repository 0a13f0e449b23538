#include "bridge/qt_executor.h"

namespace ternova {

QtExecutionContext& QtExecutionContext::instance() {
  static QtExecutionContext context;
  return context;
}

}  // namespace ternova
