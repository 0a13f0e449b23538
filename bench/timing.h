// Timing of the benchmarks' runs: wall and CPU time of a client body in this
// process, or of a program run to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/async_test.h"

extern char** environ;

namespace trel::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Wall time and CPU time (user + system), in seconds, of one measured run.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

inline double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

/// Runs a client body on a fresh io_context in this process.
inline Timing timeClient(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body) {
  const double cpuBefore = ownCpuSeconds();
  auto start = Clock::now();
  testing::runAsync(body, std::chrono::minutes(10));
  return {secondsSince(start), ownCpuSeconds() - cpuBefore};
}

/// Runs a program with its standard input from `input` (or /dev/null) and its
/// standard output to /dev/null; its CPU time is the child's own, from wait4.
inline Timing timeProgram(const std::vector<std::string>& argv, const char* input = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  const int spawned = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double elapsed = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return {elapsed, cpuSeconds(usage)};
}

}  // namespace trel::bench
