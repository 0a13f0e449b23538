// Stands in for the daemon's entry in the tests: "--exec-ctty" followed by a
// command runs the controlling-terminal helper mode.
#include "pty/native_pty.h"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.front() != "--exec-ctty") {
    std::fputs("usage: pty_exec_ctty --exec-ctty [command...]\n", stderr);
    return 2;
  }
  trel::NativePty::execWithControllingTerminal(std::span(args).subspan(1));
}
