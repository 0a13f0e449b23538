// trel-vare: the session daemon (server mode), its agent commands and its
// controlling-terminal helper, in one executable.
#include <string>
#include <vector>

#include "daemon/daemon_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return trel::daemonMain(args);
}
