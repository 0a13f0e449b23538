// A small stand-in for the session daemon, launched by the session manager's
// tests: it reads (and deletes) its configuration file, takes the lock on its pid
// file for its whole life, writes the pid, build and meta files, listens on the
// session socket and runs the server side of the handshake. It echoes input
// frames back as output, reports a window size as output ("[winsize RxC]") and
// ends on a kill frame, removing its files. What it found at its start (its
// descriptors, standard streams, session and configuration file) goes to the log
// file named by TREL_VARE_LOG, one "key=value" line each.
//
// Switches in the configuration's "environment": STAND_IN_IGNORE_SIGTERM=1 ignores
// SIGTERM; STAND_IN_BUILD_ID=<text> writes that text as the build id.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/iso_time.h"
#include "crypto/base64.h"
#include "keys/keys.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_manager.h"
#include "terminal/mux_protocol.h"

namespace {

namespace fs = std::filesystem;
using trel::Bytes;
using trel::ByteView;
using trel::MuxFrame;
using Socket = asio::local::stream_protocol::socket;

std::ofstream logFile;

// Does nothing until a log file is open. std::endl flushes every line, so the log is complete even
// when the process ends without running destructors.
void logLine(const std::string& line) {
  if (logFile) logFile << line << std::endl;
}

// What the process was given: its open descriptors and where the standard ones lead.
std::string startRecord() {
  std::ostringstream out;
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      // Listing the directory opens a descriptor of its own, which was not inherited and is left
      // out.
      if (fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  out << "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) out << (i ? "," : "") << fds[i];
  out << "\nstdio=";
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    // A closed standard descriptor gives an empty entry instead of an exception, because the error
    // goes into ec.
    out << (fd ? "," : "") << fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
  // A session leader's session id equals its own pid.
  out << "\nsessionLeader=" << (getsid(0) == getpid() ? "yes" : "no");
  return out.str();
}

struct Config {
  std::string sessionName;
  std::string id;
  fs::path socketPath, pidPath, metaPath, buildPath;
  // Decides the mode of the whole daemon: when set, clients must pass the handshake; when absent,
  // they are served at once.
  std::optional<Bytes> initiatorKey;
  nlohmann::ordered_json environment;
  std::optional<std::string> initiatorId, group;
};

// Holds the listening socket, the session key and the client count shared by all connections. Call
// lockPidFile() first and start() only if it succeeded, then run the io_context. Everything runs
// on that one thread, so the count needs no lock.
class StandIn {
 public:
  StandIn(asio::io_context& io, Config config) : io_(io), config_(std::move(config)) {}

  // Takes the pid file's lock; false when another daemon holds it.
  bool lockPidFile() {
    // At most 50 tries with 10 ms after each busy one, so a lock held for good is given up after
    // about half a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Opened without truncation, since until the lock is taken the content may be another
      // daemon's pid.
      int fd = ::open(config_.pidPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        if (errno != EWOULDBLOCK) return false;
        // A liveness probe holds it for a moment, or another daemon for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The file may have been removed as stale between open and lock: lock the one in place.
      struct stat opened {};
      struct stat current {};
      // A failed stat counts as a mismatch too: if the path is gone, the next attempt creates a
      // new file.
      if (::fstat(fd, &opened) != 0 || ::stat(config_.pidPath.c_str(), &current) != 0 ||
          opened.st_ino != current.st_ino || opened.st_dev != current.st_dev) {
        ::close(fd);
        continue;
      }
      const std::string pid = std::to_string(getpid());
      // The old content must go first: writing 678 over 12345 would otherwise leave 67845.
      if (::ftruncate(fd, 0) != 0 ||
          ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        ::close(fd);
        return false;
      }
      pidFd_ = fd;  // kept open, and locked, until the process ends
      return true;
    }
    return false;
  }

  // Needs the pid lock, because it deletes whatever socket file is at the path; without the lock
  // that could belong to a running daemon.
  void start() {
    std::error_code ignored;
    // Binding a Unix-domain socket fails when the path already exists, so a leftover from an
    // earlier run is removed first.
    fs::remove(config_.socketPath, ignored);
    acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(config_.socketPath.string()));
    // A new pair for each run, made only when an initiator key is configured; serve() takes its
    // presence as the sign that a handshake is required.
    if (config_.initiatorKey) sessionKey_.emplace(trel::Ed25519KeyPair::generate());
    // Must be set before writeMeta(), which copies it into the file.
    startedAt_ = trel::formatIsoUtc(trel::currentTime());
    writeMeta();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
  }

  // Does not return. The pid file is removed while its lock is still held; a process that had
  // already opened it finds in lockPidFile() that the path no longer leads to its file and tries
  // again.
  void finish() {
    std::error_code ignored;
    for (const auto& path : {config_.socketPath, config_.pidPath, config_.metaPath, config_.buildPath}) {
      if (!path.empty()) fs::remove(path, ignored);
    }
    logLine("ended");
    // Ends the process from inside a running coroutine without unwinding it or destroying the
    // io_context. The system then closes the pid file's descriptor, which releases the lock.
    std::_Exit(0);
  }

 private:
  // Rewrites the whole file, at the start and whenever a client is counted in or out. Without a
  // meta path it does nothing, and an empty initiator id or group is left out.
  void writeMeta() {
    if (config_.metaPath.empty()) return;
    nlohmann::ordered_json meta;
    meta["sessionName"] = config_.sessionName;
    meta["storageId"] = config_.id;
    if (config_.initiatorId && !config_.initiatorId->empty()) meta["initiatorId"] = *config_.initiatorId;
    if (config_.group && !config_.group->empty()) meta["group"] = *config_.group;
    meta["startedAt"] = startedAt_;
    meta["lastActivityAt"] = startedAt_;
    meta["attachedClients"] = clients_;
    trel::writeFileAtomically(config_.metaPath, trel::asBytes(meta.dump()), 0600);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Shared ownership keeps the socket alive for the detached coroutine, while this loop goes
      // straight back to accepting, so several clients can be attached at once.
      auto socket = std::make_shared<Socket>(co_await acceptor_->async_accept(asio::use_awaitable));
      asio::co_spawn(io_, serve(socket), asio::detached);
    }
  }

  // The frame is taken by value on purpose: asio::buffer only points at the bytes, and the
  // coroutine's own copy lasts until the write is done.
  asio::awaitable<void> send(std::shared_ptr<Socket> socket, Bytes frame) {
    co_await asio::async_write(*socket, asio::buffer(frame), asio::use_awaitable);
  }

  // Serves one client from handshake to disconnect. With a session key it sends a challenge and
  // accepts nothing but an auth response until that has been verified; afterwards frames are acted
  // on by type. Exceptions end just this connection, and the client count is put right on the way
  // out.
  asio::awaitable<void> serve(std::shared_ptr<Socket> socket) {
    trel::MuxFrameDecoder decoder;
    bool authenticated = !sessionKey_;
    Bytes serverNonce;
    // True once this connection is included in clients_, so a client that fails the handshake is
    // never subtracted.
    bool counted = false;
    try {
      if (!authenticated) {
        // Made anew for each connection and part of both transcripts below, which ties the
        // signatures to this exchange.
        serverNonce = trel::MuxAuth::randomNonce();
        const auto& publicKey = sessionKey_->publicKeyBytes();
        co_await send(socket, MuxFrame::encodeAuthChallenge(
                                  config_.id, Bytes(publicKey.begin(), publicKey.end()), serverNonce));
      } else {
        ++clients_;
        counted = true;
        writeMeta();
      }
      Bytes buffer(16384);
      for (;;) {
        auto [error, n] = co_await socket->async_read_some(asio::buffer(buffer),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
        // A normal end of stream also arrives as an error, so both lead to the bookkeeping after
        // the loop.
        if (error) break;
        for (auto& frame : decoder.addChunk(ByteView(buffer.data(), n))) {
          if (!authenticated) {
            if (frame.type != MuxFrame::kAuthResponse) {
              co_await reject(socket, "authentication required");
              co_return;
            }
            trel::MuxAuthResponse response;
            // co_await is not allowed inside a catch block, so the failure is noted here and the
            // rejection sent afterwards.
            bool malformed = false;
            try {
              response = MuxFrame::decodeAuthResponse(frame.payload);
            } catch (const std::exception&) {
              malformed = true;
            }
            if (malformed) {
              co_await reject(socket, "malformed auth response");
              co_return;
            }
            // The key the client presents must be the configured one; the signature is then
            // checked against the configured key, not the presented one.
            if (!trel::MuxAuth::constantTimeEquals(response.initiatorPublicKey, *config_.initiatorKey)) {
              co_await reject(socket, "initiator key mismatch");
              co_return;
            }
            const auto& publicKey = sessionKey_->publicKeyBytes();
            const Bytes sessionPublicKey(publicKey.begin(), publicKey.end());
            if (!trel::MuxAuth::verifySignature(
                    *config_.initiatorKey,
                    trel::MuxAuth::clientTranscript(response.clientNonce, serverNonce, sessionPublicKey,
                                                    config_.id),
                    response.clientSignature)) {
              co_await reject(socket, "invalid initiator signature");
              co_return;
            }
            // The daemon proves itself in turn, signing with the session key over the client's
            // nonce, the initiator key, its own nonce and the id.
            const auto signature = sessionKey_->signRaw(trel::MuxAuth::serverTranscript(
                response.clientNonce, *config_.initiatorKey, serverNonce, config_.id));
            co_await send(socket, MuxFrame::encodeAuthOk(Bytes(signature.begin(), signature.end())));
            authenticated = true;
            ++clients_;
            counted = true;
            writeMeta();
            // Frames that arrived in the same chunk after the response are handled next, now as
            // authenticated.
            continue;
          }
          switch (frame.type) {
            case MuxFrame::kInput:
              co_await send(socket, MuxFrame::encode(MuxFrame::kOutput, frame.payload));
              break;
            case MuxFrame::kWinsize:
              if (frame.payload.size() >= 4) {
                // Two big-endian 16-bit numbers: 00 18 00 50 gives 24 rows and 80 columns,
                // reported as "[winsize 24x80]". Shorter payloads are ignored.
                const int rows = frame.payload[0] << 8 | frame.payload[1];
                const int cols = frame.payload[2] << 8 | frame.payload[3];
                const std::string text =
                    "[winsize " + std::to_string(rows) + "x" + std::to_string(cols) + "]";
                co_await send(socket, MuxFrame::encode(MuxFrame::kOutput, trel::asBytes(text)));
              }
              break;
            case MuxFrame::kKill:
              // Ends the daemon for all clients, not just this connection.
              finish();
              break;
            default:
              break;
          }
        }
      }
    } catch (const std::exception&) {
    }
    if (counted) {
      --clients_;
      writeMeta();
    }
  }

  asio::awaitable<void> reject(std::shared_ptr<Socket> socket, const std::string& reason) {
    const Bytes frame = MuxFrame::encodeAuthFail(reason);
    std::error_code ignored;
    // A blocking write, so the reason is handed to the socket before it is closed. A client that
    // has already gone is no error here.
    asio::write(*socket, asio::buffer(frame), ignored);
    socket->close(ignored);
    co_return;
  }

  asio::io_context& io_;
  Config config_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  std::optional<trel::Ed25519KeyPair> sessionKey_;
  std::string startedAt_;
  int clients_ = 0;
  // Never closed by this class: closing it would give up the lock while the daemon still runs.
  int pidFd_ = -1;
};

// A missing key and an explicit null both give nothing. A value that is not a string throws, which
// main() logs as fatal.
std::optional<std::string> optionalText(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before the log file is opened, so the log's own descriptor does not appear among the
  // inherited ones.
  const std::string record = startRecord();
  if (const char* log = std::getenv("TREL_VARE_LOG"); log && *log) logFile.open(log, std::ios::app);
  if (argc < 2) return 64;
  try {
    const fs::path configFile = argv[1];
    struct stat info {};
    // The mode has to be read now, because the file is deleted before it is logged.
    if (::stat(configFile.c_str(), &info) != 0) throw std::runtime_error("no configuration file");
    const std::string text = trel::readWholeFile(configFile);
    const auto config = nlohmann::json::parse(text);
    std::error_code ignored;
    // Removed only after it was read and parsed, so a file that cannot be parsed stays in place.
    fs::remove(configFile, ignored);
    logLine(record);
    std::ostringstream mode;
    // Keeps the permission bits and drops the file type: a regular file with mode 0600 is logged
    // as 600.
    mode << std::oct << (info.st_mode & 07777);
    logLine("configMode=" + mode.str());
    logLine("config=" + text);

    Config settings;
    settings.sessionName = config.at("sessionName").get<std::string>();
    settings.id = optionalText(config, "storageId").value_or(settings.sessionName);
    settings.initiatorId = optionalText(config, "initiatorId");
    settings.group = optionalText(config, "group");
    settings.socketPath = config.at("socketPath").get<std::string>();
    settings.pidPath = config.at("pidPath").get<std::string>();
    settings.metaPath = optionalText(config, "metaPath").value_or("");
    settings.buildPath = optionalText(config, "buildPath").value_or("");
    if (auto key = optionalText(config, "initiatorPublicKey"); key && !key->empty()) {
      settings.initiatorKey = trel::base64Decode(*key);
    }
    settings.environment = config.value("environment", nlohmann::json::object());
    if (settings.environment.value("STAND_IN_IGNORE_SIGTERM", "") == "1") ::signal(SIGTERM, SIG_IGN);

    asio::io_context io;
    StandIn standIn(io, settings);
    // Finding another daemon in charge is a normal outcome: nothing has been created or replaced
    // beyond the pid file's opening, and the exit status is 0.
    if (!standIn.lockPidFile()) {
      logLine("pid file locked by another daemon");
      return 0;
    }
    logLine("serving pid=" + std::to_string(getpid()));
    if (!settings.buildPath.empty()) {
      auto buildId = settings.environment.value("STAND_IN_BUILD_ID", "");
      // Used when the configuration names no build id: the id is then computed from the running
      // executable.
      if (buildId.empty()) buildId = trel::MuxManager::executableBuildId("/proc/self/exe").value_or("");
      trel::writeFileAtomically(settings.buildPath, trel::asBytes(buildId), 0644);
    }
    // Comes after the pid and build files are written, so both are in place by the time a client
    // can connect.
    standIn.start();
    // Keeps running while the accept loop waits for clients; a kill frame ends the process from
    // within this call.
    io.run();
  } catch (const std::exception& e) {
    logLine(std::string("fatal: ") + e.what());
    return 1;
  }
  return 0;
}
