// A host key verifier for tests against servers whose keys are made per run.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "client/ssh_client.h"

namespace trel::testing {

/// Accepts every host key without looking at it.
inline HostKeyVerifier acceptAnyHostKey() {
  return [](std::string, std::uint16_t, SSHPublicKeyPtr) -> asio::awaitable<void> { co_return; };
}

}  // namespace trel::testing
