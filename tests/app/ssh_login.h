// A client of the run's sshd for app tests: connected and logged in with a
// password on the given executor (the UI executor in app tests); and files
// put in place as the test account's own.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/qt_test_util.h"
#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/sshd_fixture.h"

namespace ternova::testing_util {

/// Logs in to 127.0.0.1:`port` as `account` with its password, taking any host key; throws when refused.
inline asio::awaitable<std::shared_ptr<trel::SSHClient>> passwordLogin(
    asio::any_io_executor executor, int port, const trel::testing::TestAccount& account) {
  auto client =
      co_await trel::SSHClient::connect(executor, "127.0.0.1", static_cast<std::uint16_t>(port),
                                        std::chrono::seconds(10), trel::testing::acceptAnyHostKey());
  const bool in = co_await client->authenticatePassword(account.user, account.password);
  if (!in) throw std::runtime_error("password refused");
  co_return client;
}

/// Logs in to `server` as `account` with its password; throws when refused.
inline std::shared_ptr<trel::SSHClient> loginWithPassword(asio::any_io_executor executor,
                                                          const trel::testing::SshdServer& server,
                                                          const trel::testing::TestAccount& account) {
  return runCoroutine(executor, passwordLogin(executor, server.port(), account));
}

/// Logs in to `server` as its test account.
inline std::shared_ptr<trel::SSHClient> loginWithPassword(asio::any_io_executor executor,
                                                          const trel::testing::SshdServer& server) {
  return loginWithPassword(std::move(executor), server, server.account());
}

/// Gives `path` and everything below it to `account`.
inline void giveToAccount(const trel::testing::TestAccount& account, const std::filesystem::path& path) {
  const passwd* pw = ::getpwnam(account.user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& child : std::filesystem::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(child.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << child.path();
}

/// Writes `bytes` to `path` (creating its directory) as the account's own file.
inline void writeAccountFile(const trel::testing::TestAccount& account, const std::filesystem::path& path,
                             const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const passwd* pw = ::getpwnam(account.user.c_str());
  ASSERT_NE(pw, nullptr);
  for (const std::filesystem::path& p : {path.parent_path(), path})
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

}  // namespace ternova::testing_util
