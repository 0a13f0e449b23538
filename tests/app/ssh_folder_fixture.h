// Tests against files on the run's sshd: a folder of the test account's home,
// a client logged in with the account's password and a file-system backend on it.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/qt_test_util.h"
#include "app/ssh_login.h"
#include "bridge/network_thread.h"
#include "bridge/qt_executor.h"
#include "client/ssh_client.h"
#include "fs/ssh_file_system_backend.h"
#include "support/sshd_fixture.h"

namespace ternova::testing_util {

/// A test of files on the run's sshd, in a folder of the test account's home
/// that is removed before and after the test.
class SshFolderTest : public ::testing::Test {
 protected:
  /// Starts the server, empties the folder `name` and logs in.
  void openFolder(const std::string& name) {
    server.emplace();
    dir = server->account().home / name;
    std::filesystem::remove_all(dir);
    client = loginWithPassword(ui, *server);
    backend = std::make_shared<trel::SshFileSystemBackend>(client, "test-host");
  }

  void TearDown() override {
    if (client) client->close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  /// The file's bytes as the host's `cat` prints them.
  std::string catOverSsh(const std::filesystem::path& file) {
    auto remote = client;
    const std::string command = "cat '" + file.string() + "'";
    auto result = runCoroutine(ui, [remote, command]() -> asio::awaitable<trel::SSHCommandResult> {
      co_return co_await remote->execute(command);
    }());
    EXPECT_EQ(result.exitCode, 0) << result.stderrString();
    return trel::toText(result.output);
  }

  QObject target;
  NetworkThread network;
  asio::any_io_executor ui = uiExecutor(&target, network.context());
  std::optional<trel::testing::SshdServer> server;
  std::filesystem::path dir;
  std::shared_ptr<trel::SSHClient> client;
  std::shared_ptr<trel::SshFileSystemBackend> backend;
};

}  // namespace ternova::testing_util
