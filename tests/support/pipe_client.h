// A client logged in to the fake server over the in-memory pipe, for tests of
// what comes after the login.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/fake_ssh_server.h"

namespace trel::testing {

/// Runs `server` on a fake server after its handshake and a login, and `client`
/// with a client connected and logged in over the in-memory pipe. The client
/// is closed afterwards (unless `client` let go of it), and the server's end is
/// awaited.
inline void withPipeClient(std::function<asio::awaitable<void>(FakeServerSession&)> server,
                           std::function<asio::awaitable<void>(std::shared_ptr<SSHClient>&)> client) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakePipeServer fake(ex, [&](FakeServerSession& s) -> asio::awaitable<void> {
      const FakeServerScript script;
      co_await s.handshake(script);
      co_await s.acceptLogin();
      co_await server(s);
    });
    auto c = co_await SSHClient::connectOver(fake.takeClientStream(), "pipe", 22, std::chrono::seconds(10),
                                             acceptAnyHostKey());
    co_await c->authenticatePassword("u", "p");
    co_await client(c);
    if (c) c->close();
    co_await fake.finished().wait();
  });
}

}  // namespace trel::testing
