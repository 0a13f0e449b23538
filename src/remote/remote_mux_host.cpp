/*
 * Puts an agent executable on a remote host over SSH and opens terminal sessions through it.
 * Deployment probes the host, picks the local build for its platform, names it after its SHA-256
 * digest and uploads it when no file of that name is listed. Short commands go through one path
 * that cuts off login noise, finds the agent's marker line and parses the JSON behind it.
 * Attaching keeps a channel open instead: once both marker lines have been read, its remaining
 * output becomes the frame source of a MuxConnection, and writes are queued so that frames keep
 * their order. With an initiator, attaching asks for the session's status first, because that
 * decides both the flags sent and the key expected.
 */
#include "remote/remote_mux_host.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "client/ssh_client.h"
#include "connection/channel.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "terminal/mux_auth.h"

namespace trel {

namespace {

namespace fs = std::filesystem;

// The text of kRemoteMuxMarkerLine without its line feed. In a call's own marker a blank and a
// token follow this text, so a search for the agent's line, which needs the line feed right there,
// cannot match inside a call marker.
constexpr std::string_view kMarkerText = "@@TREL-MUX1@@";
// The probe script and uploadScript spell this directory out themselves, so a change here has to
// be made in both of them too; otherwise the agent is stored in one place and started from
// another.
constexpr std::string_view kAgentDirectory = ".trel/bin";

// What the remote side runs before probing: the call's marker is printed by
// every script (see markedScript), so the probe itself only reports.
constexpr std::string_view kProbeScript =
    "uname -sm; printf '%s\\n' \"$HOME\"; ls -1 \"$HOME/.trel/bin\" 2>/dev/null; true";

/// Text from the remote side for a message: malformed bytes replaced, trimmed.
std::string remoteText(ByteView bytes) {
  return std::string(trimAsciiSpace(decodeUtf8Lossy(bytes)));
}

/// Lines split at "\n", "\r\n" or "\r"; a line break at the end starts no line.
std::vector<std::string> splitLines(std::string_view text) {
  // Blank lines inside the text are kept: "a\r\n\r\nb\n" gives "a", "" and "b". deploy relies on
  // this, since it takes the lines of the probe by position.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    // A "\r\n" pair is skipped as one break; counting it as two would put an empty line after each
    // real one and shift the positions.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

// Changes ASCII letters alone and ignores the locale, so the comparisons with fixed platform names
// give the same result everywhere.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

/// The chunks of an attach channel after the marker: the bytes that came with
/// the marker first, then the channel's output as it arrives.
asio::awaitable<std::optional<Bytes>> nextBridgeChunk(std::shared_ptr<SSHChannel> channel,
                                                      std::shared_ptr<std::optional<Bytes>> first) {
  // The holder is shared between calls: the first call empties it, and later ones go straight to
  // the channel. Resetting it matters, because a moved-from chunk left in place would be delivered
  // again and again.
  if (*first) {
    Bytes chunk = std::move(**first);
    first->reset();
    co_return chunk;
  }
  co_return co_await channel->output().next();
}

// Wraps the plain close call in a coroutine, the form in which MuxConnection gets its close
// function.
asio::awaitable<void> closeChannel(std::shared_ptr<SSHChannel> channel) {
  channel->close();
  co_return;
}

/// Frames for one channel, written one at a time in call order. The send
/// function never fails or waits; a failed write is dropped (the connection
/// notices the channel's end on the read side).
struct SerialWriter {
  std::shared_ptr<SSHChannel> channel;
  std::deque<Bytes> queue;
  bool writing = false;

  static asio::awaitable<void> drain(std::shared_ptr<SerialWriter> self) {
    // Frames added while a write is suspended are picked up by this same loop. Between the last
    // check for an empty queue and clearing `writing` nothing suspends, so on a single-threaded
    // executor no frame can be queued in between and left lying.
    while (!self->queue.empty()) {
      Bytes frame = std::move(self->queue.front());
      self->queue.pop_front();
      // On a closed channel the rest of the queue is discarded without a write attempt.
      if (self->channel->isClosed()) continue;
      try {
        co_await self->channel->write(std::move(frame));
      } catch (const std::exception&) {
      }
    }
    self->writing = false;
  }
};

// The writer is owned jointly by the returned function and a running drain, so frames already
// queued are still handled after the function itself is gone. Neither the queue nor the flag has a
// lock: calls must come from the executor that runs drain.
MuxConnection::SendFunction serializedWriter(const std::shared_ptr<SSHChannel>& channel,
                                             asio::any_io_executor executor) {
  auto writer = std::make_shared<SerialWriter>();
  writer->channel = channel;
  return [writer, executor](Bytes frame) {
    writer->queue.push_back(std::move(frame));
    if (writer->writing) return;
    // Set before the coroutine is started, not inside it: a second frame may arrive before drain
    // first runs, and would otherwise start a second drain that interleaves with the first.
    writer->writing = true;
    asio::co_spawn(executor, SerialWriter::drain(writer), asio::detached);
  };
}

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 bytes give "1.5".
std::string formatMegabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

std::optional<std::string> textAfterMarker(std::string_view text) {
  // Searches from the end, so earlier marker lines and the text between them are dropped: with two
  // markers, what follows the second is returned.
  auto at = text.rfind(kRemoteMuxMarkerLine);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at + kRemoteMuxMarkerLine.size()));
}

// Compares the first two words in lower case and ignores further ones: "Linux x86_64" becomes
// "linux-x64", and "Darwin arm64" becomes "macos-arm64". The labels must equal the keys of the
// agent table, where deploy looks them up.
std::optional<std::string> remotePlatformFromUname(std::string_view line) {
  std::vector<std::string> parts;
  std::string_view rest = trimAsciiSpace(line);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isAsciiSpace(rest[end])) ++end;
    parts.push_back(lower(rest.substr(0, end)));
    // Trimming again puts the next word at the front, so `end` is at least 1 in each round and the
    // loop ends.
    rest = trimAsciiSpace(rest.substr(end));
  }
  if (parts.size() < 2) return std::nullopt;
  std::string system;
  if (parts[0] == "linux") {
    system = "linux";
  } else if (parts[0] == "darwin") {
    system = "macos";
  } else {
    return std::nullopt;
  }
  std::string processor;
  if (parts[1] == "x86_64" || parts[1] == "amd64") {
    processor = "x64";
  } else if (parts[1] == "aarch64" || parts[1] == "arm64" || parts[1] == "armv8l") {
    processor = "arm64";
  } else {
    return std::nullopt;
  }
  return system + "-" + processor;
}

std::optional<Bytes> RemoteMarkerScanner::feed(ByteView chunk) {
  if (found_) return Bytes(chunk.begin(), chunk.end());
  // Chunks are gathered until both markers are found, because a marker cut in two is visible only
  // in the joined bytes.
  append(buffer_, chunk);
  if (!callEnd_) {
    auto at = findBytes(buffer_, callMarker_);
    if (!at) return std::nullopt;
    // The position is remembered so that the agent's line is looked for behind the call marker
    // alone; the same line printed earlier by a login banner does not count.
    callEnd_ = *at + callMarker_.size();
  }
  auto at = findBytes(buffer_, kRemoteMuxMarkerLine, *callEnd_);
  if (!at) return std::nullopt;
  found_ = true;
  // What follows may already be the first frame or part of it and must reach the caller. An empty
  // result still means found, unlike nullopt, which asks for more input.
  Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(*at + kRemoteMuxMarkerLine.size()), buffer_.end());
  buffer_.clear();
  return rest;
}

// Builds a script that reads the file from standard input into a hidden temporary name, checks it
// and renames it within the same directory, so the final name never shows a half-written file.
// `set -e` stops at a failed step, and the trap then removes the temporary file. Name and build
// are inserted without escaping, so they must consist of plain characters, as the hexadecimal
// digest and the name made from it do. Old builds are removed last, once the new one is in place;
// the `trel-vare-*` pattern does not match temporary files, whose names begin with a dot.
std::string RemoteMuxHost::uploadScript(std::string_view fileName, std::string_view buildId,
                                        std::size_t byteCount) {
  std::string name(fileName);
  std::string build(buildId);
  std::string script;
  for (const std::string& line : {
           std::string("set -e"),
           std::string("umask 077"),
           std::string("d=\"$HOME/.trel/bin\""),
           std::string("mkdir -p \"$d\""),
           std::string("chmod 700 \"$HOME/.trel\" \"$d\""),
           "t=\"$d/." + name + ".part.$$\"",
           std::string("trap 'rm -f \"$t\"' EXIT"),
           std::string("cat > \"$t\""),
           "if command -v sha256sum >/dev/null 2>&1; then got=$(sha256sum \"$t\" | cut -d' ' -f1); want=" +
               build,
           "elif command -v shasum >/dev/null 2>&1; then got=$(shasum -a 256 \"$t\" | cut -d' ' -f1); want=" +
               build,
           "else got=$(wc -c < \"$t\" | tr -d ' '); want=" + std::to_string(byteCount),
           std::string("fi"),
           std::string(
               "if [ \"$got\" != \"$want\" ]; then echo \"agent upload corrupted: got $got, want $want\" "
               ">&2; exit 3; fi"),
           std::string("chmod 700 \"$t\""),
           "mv -f \"$t\" \"$d/" + name + "\"",
           std::string("trap - EXIT"),
           "for f in \"$d\"/trel-vare-*; do [ \"$f\" = \"$d/" + name + "\" ] || rm -f \"$f\"; done",
       }) {
    script += line;
    script += '\n';
  }
  return script;
}

RemoteMuxHost::RemoteMuxHost(std::shared_ptr<SSHClient> client, std::string platform, std::string remotePath,
                             bool uploaded, std::optional<MuxInitiator> initiator,
                             std::optional<MuxSessionStore> store, std::string scope)
    : client_(std::move(client)),
      platform_(std::move(platform)),
      remotePath_(std::move(remotePath)),
      uploaded_(uploaded),
      initiator_(std::move(initiator)),
      store_(std::move(store)),
      scope_(std::move(scope)) {}

asio::awaitable<RemoteMuxHost::RunResult> RemoteMuxHost::run(const std::shared_ptr<SSHClient>& client,
                                                             std::string_view script) {
  // A fresh marker for each call, so that output of the login shell cannot be taken for the
  // script's.
  std::string callMarker = newCallMarker(kMarkerText);
  RemoteScriptResult ran =
      co_await runRemoteScript(client, markedScript(callMarker, script), kCommandTimeout);
  if (ran.timedOut) throw RemoteMuxException("remote command timed out");
  RunResult result;
  result.exitCode = ran.exitCode;
  result.errorOutput = std::move(ran.errorOutput);
  // Without the marker `output` stays empty and `marked` false; the exit code and error text are
  // still returned, so that the caller can say why the script did not run.
  if (auto at = findBytes(ran.output, callMarker)) {
    result.marked = true;
    result.output.assign(ran.output.begin() + static_cast<std::ptrdiff_t>(*at + callMarker.size()),
                         ran.output.end());
  }
  co_return result;
}

asio::awaitable<RemoteMuxHost> RemoteMuxHost::deploy(
    std::shared_ptr<SSHClient> client, const AgentTable& agents, std::optional<MuxInitiator> initiator,
    ProgressCallback progress, std::optional<MuxSessionStore> store, std::string scope) {
  RunResult probe = co_await run(client, kProbeScript);
  if (!probe.marked) {
    throw RemoteMuxException("remote host did not run the probe (exit " + std::to_string(probe.exitCode) +
                             "): " + remoteText(probe.errorOutput));
  }
  std::string text = decodeUtf8Lossy(probe.output);
  std::vector<std::string> lines = splitLines(text);
  // The first line is the system and processor, the second the home directory, and any further
  // ones are file names. A missing agent directory adds no lines, so two are enough.
  if (lines.size() < 2) throw RemoteMuxException("unexpected probe output: " + text);
  const std::string& unameLine = lines[0];
  std::string home(trimAsciiSpace(lines[1]));
  std::vector<std::string> present;
  for (std::size_t i = 2; i < lines.size(); ++i) present.emplace_back(trimAsciiSpace(lines[i]));
  // The path built from this is later put in single quotes, where the shell expands nothing, and
  // has to work from any working directory.
  if (home.empty() || home.front() != '/') {
    throw RemoteMuxException("remote $HOME is not an absolute path: \"" + home + "\"");
  }
  auto label = remotePlatformFromUname(unameLine);
  if (!label) throw RemoteMuxException("no agent available for remote platform \"" + unameLine + "\"");
  auto entry = agents.find(*label);
  std::error_code ignored;
  // The overload with an error code turns a file system error into false, so an unreadable path
  // ends in the same message as a missing table entry.
  if (entry == agents.end() || !fs::is_regular_file(entry->second, ignored)) {
    throw RemoteMuxException("agent for " + *label + " is not bundled with this build");
  }
  Bytes bytes;
  {
    std::ifstream in(entry->second, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened yields no bytes, so the check for emptiness covers that case as
    // well.
    if (in.bad() || bytes.empty())
      throw RemoteMuxException("agent for " + *label + " is not bundled with this build");
  }
  std::string buildId = toHex(sha256(bytes));
  // The name carries the first 16 of the digest's 64 hexadecimal digits. Changed contents
  // therefore lead to a new name and an upload, while the full digest is what the upload and the
  // version reply are checked against.
  std::string fileName = "trel-vare-" + buildId.substr(0, 16);
  std::string remotePath = home + "/" + std::string(kAgentDirectory) + "/" + fileName;
  // A listed name is enough here: the file is neither hashed nor started, and `uploaded` stays
  // false.
  if (std::find(present.begin(), present.end(), fileName) != present.end()) {
    co_return RemoteMuxHost(std::move(client), *label, std::move(remotePath), false, std::move(initiator),
                            std::move(store), std::move(scope));
  }
  if (progress) {
    progress("Uploading " + *label + " agent (" + formatMegabytes(bytes.size()) + " MB) to ~/" +
             std::string(kAgentDirectory) + "/" + fileName + "...");
  }
  co_await upload(client, std::move(bytes), fileName, buildId);
  // `client` is moved only now because the upload above still needs it.
  RemoteMuxHost host(std::move(client), *label, std::move(remotePath), true, std::move(initiator),
                     std::move(store), std::move(scope));
  // Starting the new agent once shows that it runs on this host and is the build that was sent. A
  // reply without "build" is reported as "null", and a value of another type in its JSON form, so
  // either one fails the comparison with a readable message.
  auto reply = co_await host.agentJson("version");
  const auto build = reply.find("build");
  std::string reported = build == reply.end() ? "null"
                         : build->is_string() ? build->get<std::string>()
                                              : build->dump();
  if (reported != buildId) {
    throw RemoteMuxException("deployed agent reports build " + reported + ", expected " + buildId);
  }
  co_return host;
}

asio::awaitable<void> RemoteMuxHost::upload(const std::shared_ptr<SSHClient>& client, Bytes bytes,
                                            const std::string& fileName, const std::string& buildId) {
  // Read before the call below, whose arguments are evaluated in no fixed order: moving `bytes`
  // first could leave a count of zero.
  std::size_t count = bytes.size();
  RemoteScriptResult ran = co_await runRemoteScript(client, uploadScript(fileName, buildId, count),
                                                    kUploadTimeout, std::move(bytes));
  if (ran.timedOut) throw TimeoutException("agent upload timed out");
  if (ran.exitCode != 0) {
    throw RemoteMuxException("agent upload failed (exit " + std::to_string(ran.exitCode) +
                             "): " + remoteText(ran.errorOutput));
  }
}

// `command` goes into the script as it is, so callers quote the values in it. Failure shows in two
// ways: a non-zero exit or a missing marker gives RemoteMuxException with the agent's error text,
// while a reply that is no JSON object gives FormatException.
asio::awaitable<nlohmann::ordered_json> RemoteMuxHost::agentJson(const std::string& command) {
  RunResult result = co_await run(client_, "exec " + shellQuote(remotePath_) + " " + command);
  std::optional<std::size_t> at;
  // The last marker line counts, so anything the agent printed before its reply is skipped.
  if (result.marked) at = findLastBytes(result.output, kRemoteMuxMarkerLine);
  if (result.exitCode != 0 || !at) {
    throw RemoteMuxException("agent \"" + command + "\" failed (exit " + std::to_string(result.exitCode) +
                             "): " + remoteText(result.errorOutput));
  }
  std::string text = remoteText(ByteView(result.output).subspan(*at + kRemoteMuxMarkerLine.size()));
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // is caught by the next check.
  auto reply = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!reply.is_object()) throw FormatException("agent \"" + command + "\" did not reply with a JSON object");
  co_return reply;
}

std::string RemoteMuxHost::sessionNameArg(std::string_view name) {
  // Options end before the name, so that a name beginning with dashes stays a name.
  return " -- " + shellQuote(name);
}

std::string RemoteMuxHost::initiatorIdArg() const {
  // Begins with a blank so that it can be appended directly, and is empty without an initiator.
  return initiator_ ? " --initiator-id " + shellQuote(initiator_->initiatorId()) : std::string();
}

asio::awaitable<RemoteMuxStatus> RemoteMuxHost::status(std::string name) {
  auto reply = co_await agentJson("status" + initiatorIdArg() + sessionNameArg(name));
  auto isTrue = [&](const char* key) {
    auto it = reply.find(key);
    // A missing key or a value that is not a boolean counts as false.
    return it != reply.end() && it->is_boolean() && it->get<bool>();
  };
  co_return RemoteMuxStatus{isTrue("alive"), isTrue("outdated")};
}

asio::awaitable<std::vector<MuxSessionInfo>> RemoteMuxHost::listSessions() {
  auto reply = co_await agentJson("list" + initiatorIdArg());
  std::vector<MuxSessionInfo> sessions;
  // An array under "details" settles the answer even when it is empty; the plain names are used
  // only when there is no such array.
  if (auto details = reply.find("details"); details != reply.end() && details->is_array()) {
    for (const auto& element : *details) {
      if (element.is_object()) sessions.push_back(MuxSessionInfo::fromJson(element));
    }
    co_return sessions;
  }
  if (auto names = reply.find("sessions"); names != reply.end() && names->is_array()) {
    for (const auto& element : *names) {
      if (!element.is_string()) continue;
      MuxSessionInfo info;
      info.name = element.get<std::string>();
      // A plain name comes without a storage id, so the name stands in for it.
      info.storageId = info.name;
      sessions.push_back(std::move(info));
    }
  }
  co_return sessions;
}

asio::awaitable<void> RemoteMuxHost::kill(std::string name) {
  co_await agentJson("kill" + initiatorIdArg() + " --force" + sessionNameArg(name));
  // Reached only after the agent has confirmed the kill; when the command throws, the pin stays
  // and the session can still be verified.
  if (store_) store_->removeEndedSessionSync(scope_, name);
}

// An attached channel in the form MuxConnection takes. The three functions each hold the channel
// themselves, so it outlives this struct.
struct RemoteMuxHost::Bridge {
  std::shared_ptr<SSHChannel> channel;
  MuxConnection::ChunkSource source;
  MuxConnection::SendFunction send;
  MuxConnection::CloseFunction close;
};

asio::awaitable<RemoteMuxHost::Bridge> RemoteMuxHost::openBridge(const std::string& name, int rows, int cols,
                                                                 const std::string& extraFlags) {
  std::string command = "exec " + shellQuote(remotePath_) + " attach --rows " + std::to_string(rows) +
                        " --cols " + std::to_string(cols);
  if (!extraFlags.empty()) command += " " + extraFlags;
  command += sessionNameArg(name);
  std::string callMarker = newCallMarker(kMarkerText);
  // Standard output and standard error get separate tokens, since each stream is searched for its
  // own marker.
  std::string errorMarker = newCallMarker(kMarkerText);
  auto executor = client_->transport()->executor();
  // One point in time for both starting the command and waiting for the markers: if starting takes
  // 5 of the 20 seconds, 15 remain for the markers.
  const auto giveUp = std::chrono::steady_clock::now() + kCommandTimeout;
  std::shared_ptr<SSHChannel> channel;
  try {
    channel = co_await client_->exec(
        remoteShellCommand(errorMarkedScript(errorMarker, markedScript(callMarker, command))), giveUp);
  } catch (const TimeoutException&) {
  }
  if (!channel) throw RemoteMuxException("timed out attaching to remote session \"" + name + "\"");

  // Standard error is kept for the failure message; the bridge never fails for it.
  auto errors = std::make_shared<Bytes>();
  OneShot<void> errorsDone(executor);
  // Standard error is read from the start and alongside standard output. The coroutine gets its
  // values as parameters, not captures: the lambda object is gone once this statement ends, while
  // parameters live in the coroutine's own frame.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<SSHChannel> channel, std::shared_ptr<Bytes> errors,
         OneShot<void> errorsDone) -> asio::awaitable<void> {
        try {
          while (auto chunk = co_await channel->errorOutput().next()) append(*errors, *chunk);
        } catch (const std::exception&) {
        }
        errorsDone.complete();
      }(channel, errors, errorsDone),
      asio::detached);

  // The call's marker, then the agent's marker line; frames follow. Either may
  // arrive split over several chunks.
  std::optional<Bytes> first;
  {
    // Limits the wait for the markers only. Leaving this block destroys the deadline, so an
    // attached session may stay open for as long as it likes.
    ChannelDeadline deadline(channel, giveUp - std::chrono::steady_clock::now(), executor);
    RemoteMarkerScanner scanner(callMarker);
    while (auto chunk = co_await channel->output().next()) {
      if ((first = scanner.feed(*chunk))) break;
    }
    // Checked even when the markers were found, because the channel is already closed once the
    // limit has passed.
    if (deadline.expired()) {
      channel->close();
      throw RemoteMuxException("timed out attaching to remote session \"" + name + "\"");
    }
  }
  if (!first) {
    try {
      co_await channel->done().wait();
    } catch (const std::exception&) {
    }
    // Waits until standard error has been read to its end, so that the message below holds the
    // complete text.
    co_await errorsDone.wait();
    auto code = channel->exitCode();
    throw RemoteMuxException("remote agent exited before attaching (exit " +
                             (code ? std::to_string(*code) : std::string("null")) +
                             "): " + remoteText(errorsAfterMarker(*errors, errorMarker)));
  }
  auto pending = std::make_shared<std::optional<Bytes>>();
  // Left unset when nothing followed the marker, so that the source does not begin with an empty
  // chunk.
  if (!first->empty()) *pending = std::move(*first);
  Bridge bridge;
  bridge.channel = channel;
  bridge.source = [channel, pending] { return nextBridgeChunk(channel, pending); };
  bridge.send = serializedWriter(channel, executor);
  bridge.close = [channel] { return closeChannel(channel); };
  co_return bridge;
}

asio::awaitable<std::shared_ptr<MuxConnection>> RemoteMuxHost::attach(std::string name, int rows, int cols) {
  auto executor = client_->transport()->executor();
  if (!initiator_) {
    Bridge bridge = co_await openBridge(name, rows, cols, "");
    auto connection = MuxConnection::overStream(executor, bridge.close, bridge.source, bridge.send);
    connection->resize(rows, cols);
    co_return connection;
  }
  const MuxInitiator& initiator = *initiator_;
  std::string storageId = MuxInitiator::scopedStorageId(initiator.initiatorId(), name);
  // Asked before the channel is opened: whether the session runs decides the flags and whether a
  // pinned key is expected.
  RemoteMuxStatus current = co_await status(name);
  std::optional<MuxPinnedSession> pin;
  if (store_) pin = store_->getSync(scope_, name);
  // Refused before anything is attached. Without a store this check does not apply, and a running
  // session is then authenticated without an expected key.
  if (current.alive && store_ && !pin) {
    throw MuxAuthException(
        MuxAuthFailureReason::unknownExistingSession,
        "Remote background session \"" + name +
            "\" is already running, but this device has no pinned session key to verify its "
            "identity. Restart the session to start a freshly authenticated one.");
  }
  std::string flags = "--initiator-id " + shellQuote(initiator.initiatorId());
  if (current.alive) {
    flags += " --existing-only";
  } else {
    flags += " --create-only --initiator-key " + shellQuote(initiator.publicKeyBase64());
  }
  Bridge bridge = co_await openBridge(name, rows, cols, flags);
  std::optional<Bytes> expectedKey;
  // A pin left over from an ended session is not used for a new one, whose key is stored below
  // once authentication has succeeded.
  if (current.alive && pin) expectedKey = pin->sessionKey;
  auto connection = co_await MuxConnection::authenticateOverStream(
      executor, bridge.source, bridge.send, bridge.close, initiator, storageId, expectedKey);
  if (store_) {
    Bytes sessionKey = connection->sessionPublicKey().value_or(Bytes{});
    if (!current.alive)
      store_->putSync(scope_, name, MuxPinnedSession(sessionKey, initiator.initiatorId(), storageId));
    // The pin goes with the session: once it has ended, forget the key it had,
    // unless a newer session of the same name has been pinned meanwhile.
    connection->exitCode().onComplete([store = *store_, scope = scope_, name, sessionKey]() mutable {
      try {
        // If a session with key A ends after one of the same name was pinned with key B, the keys
        // differ and B stays. The store, scope and name are copies, so this also works once the
        // host object is gone.
        auto current = store.getSync(scope, name);
        if (current && current->sessionKey == sessionKey) store.removeSync(scope, name);
      } catch (const std::exception&) {
      }
    });
  }
  connection->resize(rows, cols);
  co_return connection;
}

}  // namespace trel
