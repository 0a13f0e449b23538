#include "fs/ssh_file_system_backend.h"

#include <sys/stat.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <span>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "client/ssh_client.h"
#include "crypto/random.h"
#include "remote/remote_command.h"

namespace trel {

namespace {

/// Lists the directory (argument "list") or describes one path ("stat") as a
/// JSON list of records. A name or link target that is not UTF-8 comes with
/// its bytes in hexadecimal as well ("nx", "tx"), so that it survives JSON.
constexpr std::string_view kListingProgram = R"sh(import binascii, json, os, stat, sys
def text(b):
    try:
        return b.decode("utf-8"), None
    except UnicodeDecodeError:
        return b.decode("utf-8", "replace"), binascii.hexlify(b).decode("ascii")
def entry(full, name):
    try:
        lst = os.lstat(full)
    except OSError:
        return None
    is_link = stat.S_ISLNK(lst.st_mode)
    target = None
    st = lst
    if is_link:
        try:
            target = os.readlink(full)
        except OSError:
            pass
        try:
            st = os.stat(full)
        except OSError:
            st = lst
    is_dir = stat.S_ISDIR(st.st_mode)
    e = {"d": is_dir, "l": is_link, "t": None, "s": 0 if is_dir else st.st_size,
         "m": int(st.st_mtime * 1000), "p": stat.S_IMODE(st.st_mode)}
    e["n"], x = text(name)
    if x:
        e["nx"] = x
    if target is not None:
        e["t"], x = text(target)
        if x:
            e["tx"] = x
    return e
p = os.fsencode(sys.argv[2])
out = []
if sys.argv[1] == "stat":
    e = entry(p, p)
    if e is not None:
        out.append(e)
else:
    try:
        names = os.listdir(p)
    except OSError as error:
        sys.stderr.write(str(error.strerror) + "\n")
        sys.exit(1)
    for name in names:
        e = entry(os.path.join(p, name), name)
        if e is not None:
            out.append(e)
sys.stdout.write(json.dumps(out) + "\n")
)sh";

/// Without python3, where find and stat answer (GNU and BusyBox alike): a
/// fixed number of processes however many entries there are. Each entry is an
/// "E" record (raw mode in hex, size, modification time, the path as find gave
/// it, and the path with a link's target), each field closed by the random
/// token in $t: names may hold any byte but NUL and "/", and only the token
/// can end a field. Each link then gets an "F" record of what it leads to.
/// The arguments are find's start path and options.
constexpr std::string_view kStatFunction = R"sh(entries() {
  QUOTING_STYLE=literal find "$@" -exec stat -c "${t}E$t%f$t%s$t%Y$t%n$t%N$t" {} +
  find "$@" -type l -exec stat -L -c "${t}F$t%f$t%s$t%Y$t%n$t" {} + 2>/dev/null
}
)sh";

/// Whether this host's find and stat do all that kStatFunction asks of them.
constexpr std::string_view kStatUsable =
    "command -v find >/dev/null 2>&1 && command -v stat >/dev/null 2>&1 &&\n"
    "  find -H / -mindepth 0 -maxdepth 0 -type d -exec stat -L -c %f {} + >/dev/null 2>&1";

/// Last resort without python3, find or stat: one record per entry, each
/// field ended by a NUL byte: the name as it is (given as the second
/// argument), what `ls -ld` says about it, and the link target when `readlink`
/// is there.
constexpr std::string_view kRecordFunction = R"sh(rec() {
  printf '%s\0' "$2"
  ls -ld -- "$1" 2>/dev/null
  printf '\0'
  if [ -L "$1" ] && command -v readlink >/dev/null 2>&1; then readlink -- "$1"; fi
  printf '\0'
}
)sh";

/// The script that describes entries the best way the host allows: python3's
/// JSON, find and stat records, or one `ls -ld` per entry. `python` is the
/// listing program's arguments, `statArgs` those of kStatFunction, and
/// `recordLoop` calls `rec` for each entry. $p is the path ("./" in front when
/// relative, so that no tool takes it for an option).
std::string entriesScript(std::string_view python, std::string_view statArgs, std::string_view recordLoop) {
  std::string token = "@" + toHex(secureRandomBytes(8)) + "@";
  std::string script = R"sh(case $p in /*) ;; *) p=./$p ;; esac
LC_ALL=C
export LC_ALL
if command -v python3 >/dev/null 2>&1; then
  printf 'JSON\n'
  python3 -c )sh";
  script += shellQuote(kListingProgram) + " " + std::string(python) + "\nelif " + std::string(kStatUsable) +
            "; then\n  t=" + token + "\n  printf 'STAT %s\\n' \"$t\"\n" + std::string(kStatFunction) +
            "  entries " + std::string(statArgs) + "\n  exit 0\nelse\n  printf 'LS0\\n'\n" +
            std::string(kRecordFunction) + std::string(recordLoop) + "fi\n";
  return script;
}

std::string listingScriptText(std::string_view directory) {
  std::string script = "p=" + shellQuote(directory) + "\n";
  script += R"sh(if [ ! -d "$p" ]; then printf 'Not a directory: %s\n' "$p" >&2; exit 2; fi
if [ ! -r "$p" ] || [ ! -x "$p" ]; then printf 'Permission denied\n' >&2; exit 1; fi
)sh";
  script += entriesScript("list \"$p\"", "-H \"$p\" -mindepth 1 -maxdepth 1",
                          R"sh(  for f in "$p"/* "$p"/.[!.]* "$p"/..?*; do
    if [ -e "$f" ] || [ -L "$f" ]; then rec "$f" "${f##*/}"; fi
  done
)sh");
  return script;
}

std::string statScript(const std::string& path) {
  return "p=" + shellQuote(path) + "\n" +
         entriesScript("stat \"$p\"", "\"$p\" -maxdepth 0",
                       "  if [ -e \"$p\" ] || [ -L \"$p\" ]; then rec \"$p\" \"$p\"; fi\n");
}

/// Exit status of the scripts that refuse to read what is not a regular file.
constexpr int kNotRegularExit = 66;

std::string readScript(const std::string& path, std::optional<std::size_t> limit) {
  std::string script = "p=" + shellQuote(path) + "\n";
  script += R"sh(if [ -e "$p" ] && [ ! -f "$p" ]; then printf 'Not a regular file: %s\n' "$p" >&2; exit )sh" +
            std::to_string(kNotRegularExit) + "; fi\n";
  if (limit) {
    script += "exec head -c " + std::to_string(*limit) + " -- \"$p\"\n";
  } else {
    script += "exec cat -- \"$p\"\n";
  }
  return script;
}

/// Writing in place, for a file that must stay the same file (it has other
/// names, hard links, or another owner): only once the new content arrived whole
/// in a private file and a private copy of the old content is kept, which is
/// put back when the in-place write fails. The private files go next to the
/// file, else to the temporary directory; when neither can hold them, the file
/// is not touched. Every failure names its cause.
constexpr std::string_view kInPlaceFunction = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
in_place() {
  s=
  for c in "$d" "${TMPDIR:-/tmp}"; do
    if (set -C; : > "$c/.trel_new.$$") 2>/dev/null; then s=$c; break; fi
  done
  if [ -z "$s" ]; then fail "Cannot save $f: no place for private copies next to it or in ${TMPDIR:-/tmp}; the file was not changed"; fi
  t=$s/.trel_new.$$
  k=$s/.trel_old.$$
  trap 'rm -f -- "$t" "$k"' EXIT
  if ! e=$(cat 2>&1 > "$t"); then fail "Cannot save $f: the new content could not be stored first (${e##*: }); the file was not changed"; fi
  w=$(wc -c < "$t")
  if [ "$((w + 0))" -ne "$size" ]; then printf 'Incomplete upload: %s of %s bytes\n' "$((w + 0))" "$size" >&2; exit 1; fi
  if ! e=$(set -C; cat -- "$f" 2>&1 > "$k"); then fail "Cannot save $f: no copy of its old content could be kept (${e##*: }); the file was not changed"; fi
  o=$(wc -c < "$k")
  if e=$(cat -- "$t" 2>&1 > "$f") && [ "$(($(wc -c < "$f") + 0))" -eq "$size" ]; then exit 0; fi
  if [ -z "$e" ]; then e="it holds $(($(wc -c < "$f") + 0)) of $size bytes"; fi
  # Room for the old content again.
  rm -f -- "$t"
  if r=$(cat -- "$k" 2>&1 > "$f") && [ "$(($(wc -c < "$f") + 0))" -eq "$((o + 0))" ]; then
    fail "Cannot write $f in place: ${e##*: }; its old content was put back"
  fi
  if [ -z "$r" ]; then r="it holds $(($(wc -c < "$f") + 0)) of $((o + 0)) bytes"; fi
  trap - EXIT
  fail "Cannot write $f in place: ${e##*: }; its old content could not be put back (${r##*: }) and is kept in $k"
}
)sh";

/// Writes standard input to the file: through symbolic links to the file they
/// lead to; a file that has other names (hard links) or another owner is
/// written in place (see above); otherwise a private temporary file gets the
/// bytes and the file's mode and is moved over it. A new file gets the mode
/// the shell gives new files. A file the user may not write is left alone.
std::string writeScriptText(std::string_view path, std::size_t size) {
  std::string script = "set -e\nf=" + shellQuote(path) + "\nsize=" + std::to_string(size) + "\n";
  script += kInPlaceFunction;
  script += R"sh(case $f in -*) f=./$f ;; esac
n=0
while [ -L "$f" ]; do
  n=$((n + 1))
  if [ "$n" -gt 40 ]; then printf 'Too many levels of symbolic links: %s\n' "$f" >&2; exit 1; fi
  if command -v readlink >/dev/null 2>&1; then
    l=$(readlink -- "$f"; echo x)
    l=${l%?}
    l=${l%?}
  else
    l=$(LC_ALL=C ls -ld -- "$f"; echo x)
    l=${l%?}
    l=${l%?}
    l=${l#*" $f -> "}
  fi
  case $l in
    /*) f=$l ;;
    *) case $f in */*) f=${f%/*}/$l ;; *) f=$l ;; esac ;;
  esac
done
if [ -d "$f" ]; then printf 'Is a directory: %s\n' "$f" >&2; exit 1; fi
case $f in
  */*) d=${f%/*}; if [ -z "$d" ]; then d=/; fi ;;
  *) d=. ;;
esac
mkdir -p -- "$d"
m=
if [ -e "$f" ]; then
  if [ ! -w "$f" ]; then printf 'Permission denied: %s\n' "$f" >&2; exit 13; fi
  l=$(LC_ALL=C ls -ld -- "$f")
  set -f
  set -- $l
  set +f
  m=$1
  # Copies of an existing file stay private until they get its mode.
  umask 077
  if [ ! -f "$f" ]; then printf 'Not a regular file: %s\n' "$f" >&2; exit 1; fi
  if [ ! -O "$f" ] || [ "$2" -gt 1 ]; then in_place; fi
fi
t="$f.trel_tmp.$$"
set -C
: > "$t"
set +C
trap 'rm -f -- "$t"' EXIT
cat > "$t"
# A cut connection ends the input early: the old file stays.
w=$(wc -c < "$t")
if [ "$((w + 0))" -ne "$size" ]; then printf 'Incomplete upload: %s of %s bytes\n' "$((w + 0))" "$size" >&2; exit 1; fi
if [ -n "$m" ]; then
  tri() {
    r=
    case $1 in r*) r=r ;; esac
    case $1 in ?w*) r=${r}w ;; esac
    case $1 in ??x) r=${r}x ;; ??s|??t) r=${r}x$2 ;; ??S|??T) r=${r}$2 ;; esac
    printf '%s' "$r"
  }
  m=${m#?}
  r=${m#???}
  u=${m%"$r"}
  o=${r#???}
  g=${r%"$o"}
  o=${o%"${o#???}"}
  chmod "u=$(tri "$u" s),g=$(tri "$g" s),o=$(tri "$o" t)" "$t"
fi
mv -f -- "$t" "$f"
trap - EXIT
)sh";
  return script;
}

/// Text from the remote side for a message: malformed bytes replaced, trimmed.
std::string remoteText(ByteView bytes) {
  return std::string(trimAsciiSpace(decodeUtf8Lossy(bytes)));
}

FsEntry::Time fromMilliseconds(std::int64_t milliseconds) {
  return FsEntry::Time(
      std::chrono::duration_cast<FsEntry::Time::duration>(std::chrono::milliseconds(milliseconds)));
}

bool skippedName(std::string_view name) {
  return name.empty() || name == "." || name == "..";
}

/// The fields of one `ls -l` line.
struct LsLine {
  char type = '-';
  std::string permissions;
  std::int64_t size = 0;
  std::string name;
};

std::optional<LsLine> parseLsLine(std::string_view line) {
  // A device shows "major, minor" where others show the size; the name may
  // hold any byte (a carriage return too).
  static const std::regex pattern(
      R"sh(^([\-dlcbps])([rwxstST-]{9})[@+.]?\s+\d+\s+\S+\s+\S+\s+(\d+,\s*\d+|\d+)\s+(\w+\s+\d+\s+[\d:]+)\s+([\s\S]+)$)sh");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(line.begin(), line.end(), match, pattern)) return std::nullopt;
  LsLine parsed;
  parsed.type = match[1].str().front();
  parsed.permissions = match[2].str();
  std::string size = match[3].str();
  parsed.size = size.find(',') == std::string::npos ? std::stoll(size) : 0;
  parsed.name = match[5].str();
  return parsed;
}

FsEntry entryFromLs(std::string_view directory, const LsLine& line, std::string name,
                    std::optional<std::string> target) {
  FsEntry entry;
  entry.path = FileSystemBackend::joinPath(directory, name);
  entry.name = std::move(name);
  entry.isDirectory = line.type == 'd';
  entry.isLink = line.type == 'l';
  entry.linkTarget = std::move(target);
  entry.size = entry.isDirectory ? 0 : line.size;
  entry.mode = static_cast<std::uint32_t>(SshFileSystemBackend::parsePermString(line.permissions));
  return entry;
}

/// The fields of `text` that `token` closes; what follows the last token is
/// left out (an unfinished field).
std::vector<std::string_view> fieldsClosedBy(std::string_view token, std::string_view text) {
  std::vector<std::string_view> fields;
  if (token.empty()) return fields;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(token, start)) != std::string_view::npos;
       start = end + token.size()) {
    fields.push_back(text.substr(start, end - start));
  }
  return fields;
}

/// What stat says about one path.
struct StatRecord {
  std::uint32_t mode = 0;  ///< file type and permission bits
  std::int64_t size = 0;
  std::int64_t modified = 0;  ///< seconds since the epoch
  std::string_view path;
  std::string_view described;  ///< the path, and " -> " and the target for a link
};

template <typename Number>
std::optional<Number> numberIn(std::string_view text, int base) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// A record from its fields: mode in hex, size, time, path and, when given, the
/// described path.
std::optional<StatRecord> statRecord(std::span<const std::string_view> fields) {
  auto mode = numberIn<std::uint32_t>(fields[0], 16);
  auto size = numberIn<std::int64_t>(fields[1], 10);
  auto modified = numberIn<std::int64_t>(fields[2], 10);
  if (!mode || !size || !modified || fields[3].empty()) return std::nullopt;
  return StatRecord{*mode, *size, *modified, fields[3], fields.size() > 4 ? fields[4] : std::string_view()};
}

/// The target in stat's description of the link at `path`: "path -> target"
/// as it is, or with each side in quotes ('path' -> 'target', as BusyBox
/// writes it, or `path' -> `target'). Nothing when it reads otherwise.
std::optional<std::string> linkTargetFrom(std::string_view path, std::string_view described) {
  constexpr std::string_view arrow = " -> ";
  if (described.starts_with(path) && described.substr(path.size()).starts_with(arrow)) {
    return std::string(described.substr(path.size() + arrow.size()));
  }
  auto isOpening = [](char c) { return c == '\'' || c == '`' || c == '"'; };
  auto isClosing = [](char c) { return c == '\'' || c == '"'; };
  if (described.size() < path.size() + arrow.size() + 4 || !isOpening(described.front())) return std::nullopt;
  std::string_view rest = described.substr(1);
  if (!rest.starts_with(path) || !isClosing(rest[path.size()])) return std::nullopt;
  rest.remove_prefix(path.size() + 1);
  if (!rest.starts_with(arrow)) return std::nullopt;
  rest.remove_prefix(arrow.size());
  if (rest.size() < 2 || !isOpening(rest.front()) || !isClosing(rest.back())) return std::nullopt;
  return std::string(rest.substr(1, rest.size() - 2));
}

}  // namespace

SshFileSystemBackend::SshFileSystemBackend(std::shared_ptr<SSHClient> client, std::string label)
    : client_(std::move(client)), label_(std::move(label)) {}

asio::awaitable<FsScriptResult> SshFileSystemBackend::runSh(std::string script,
                                                            std::chrono::steady_clock::duration timeout,
                                                            Bytes input, bool firstMarker) {
  std::string callMarker = newCallMarker(kMarker);
  RemoteScriptResult ran =
      co_await runRemoteScript(client_, markedScript(callMarker, script), timeout, std::move(input));
  if (ran.timedOut) throw FsException("Remote command timed out");
  FsScriptResult result;
  result.exitCode = ran.exitCode;
  result.errorOutput = std::move(ran.errorOutput);
  auto at = firstMarker ? findBytes(ran.output, callMarker) : findLastBytes(ran.output, callMarker);
  if (at) {
    result.marked = true;
    ran.output.erase(ran.output.begin(),
                     ran.output.begin() + static_cast<std::ptrdiff_t>(*at + callMarker.size()));
    result.output = std::move(ran.output);
  }
  co_return result;
}

asio::awaitable<void> SshFileSystemBackend::simpleCommand(std::string script, std::string failure,
                                                          std::chrono::steady_clock::duration timeout) {
  FsScriptResult result = co_await runSh(std::move(script), timeout);
  if (result.exitCode != 0) throw FsException(failure + remoteText(result.errorOutput));
}

asio::awaitable<std::string> SshFileSystemBackend::homeDirectory() {
  FsScriptResult result = co_await runSh("printf '%s\\n' \"$HOME\"\n");
  std::string home(trimAsciiSpace(toText(result.output)));
  if (result.exitCode != 0 || !result.marked || home.empty()) {
    throw FsException("Could not resolve remote $HOME: " + remoteText(result.errorOutput));
  }
  co_return home;
}

asio::awaitable<std::vector<FsEntry>> SshFileSystemBackend::listDirectory(std::string path) {
  std::string directory = normalizePath(path);
  FsScriptResult result = co_await runSh(listingScriptText(directory));
  if (result.exitCode != 0 || !result.marked) {
    std::string reason = remoteText(result.errorOutput);
    if (reason.empty()) reason = "exit " + std::to_string(result.exitCode);
    throw FsException("Cannot list " + directory + ": " + reason);
  }
  co_return parseListing(directory, toText(result.output));
}

asio::awaitable<std::optional<FsEntry>> SshFileSystemBackend::stat(std::string path) {
  std::string normalized = normalizePath(path);
  FsScriptResult result = co_await runSh(statScript(normalized));
  if (result.exitCode != 0 || !result.marked) {
    std::string reason = remoteText(result.errorOutput);
    if (reason.empty()) reason = "exit " + std::to_string(result.exitCode);
    throw FsException("Cannot examine " + normalized + ": " + reason);
  }
  // The record names the whole path.
  std::vector<FsEntry> entries = parseListing("/", toText(result.output));
  if (entries.empty()) co_return std::nullopt;
  FsEntry entry = std::move(entries.front());
  entry.name = baseName(normalized);
  entry.path = normalized;
  co_return entry;
}

std::vector<FsEntry> SshFileSystemBackend::parseListing(std::string_view directory, std::string_view text) {
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return {};
  std::string_view kind = trimAsciiSpace(text.substr(0, newline));
  std::string_view rest = text.substr(newline + 1);
  if (kind == "JSON") return parseJsonListing(directory, rest);
  if (kind == "LS0") return parseLsRecords(directory, rest);
  if (kind.starts_with("STAT ")) return parseStatRecords(directory, kind.substr(5), rest);
  return parseLsListing(directory, rest);
}

std::vector<FsEntry> SshFileSystemBackend::parseJsonListing(std::string_view directory,
                                                            std::string_view text) {
  auto json = nlohmann::json::parse(trimAsciiSpace(text));
  std::vector<FsEntry> entries;
  if (!json.is_array()) return entries;
  auto textOf = [](const nlohmann::json& record, const char* key,
                   const char* hexKey) -> std::optional<std::string> {
    if (auto hex = record.find(hexKey); hex != record.end() && hex->is_string()) {
      return toText(fromHex(hex->get<std::string>()));
    }
    auto value = record.find(key);
    if (value == record.end() || value->is_null()) return std::nullopt;
    return value->is_string() ? value->get<std::string>() : value->dump();
  };
  auto isTrue = [](const nlohmann::json& record, const char* key) {
    auto value = record.find(key);
    return value != record.end() && value->is_boolean() && value->get<bool>();
  };
  auto integer = [](const nlohmann::json& record, const char* key) -> std::int64_t {
    auto value = record.find(key);
    if (value == record.end() || !value->is_number()) return 0;
    return value->is_number_float() ? static_cast<std::int64_t>(value->get<double>())
                                    : value->get<std::int64_t>();
  };
  for (const auto& record : json) {
    if (!record.is_object()) continue;
    std::string name = textOf(record, "n", "nx").value_or("");
    if (skippedName(name)) continue;
    FsEntry entry;
    entry.path = joinPath(directory, name);
    entry.name = std::move(name);
    entry.isDirectory = isTrue(record, "d");
    entry.isLink = isTrue(record, "l");
    entry.linkTarget = textOf(record, "t", "tx");
    entry.size = integer(record, "s");
    entry.modified = fromMilliseconds(integer(record, "m"));
    entry.mode = static_cast<std::uint32_t>(integer(record, "p"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<FsEntry> SshFileSystemBackend::parseLsListing(std::string_view directory, std::string_view text) {
  std::vector<FsEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && isAsciiSpace(line.back())) line.remove_suffix(1);
    auto parsed = parseLsLine(line);
    if (!parsed) continue;
    std::string name = parsed->name;
    std::optional<std::string> target;
    if (parsed->type == 'l') {
      if (std::size_t arrow = name.find(" -> "); arrow != std::string::npos) {
        target = name.substr(arrow + 4);
        name.resize(arrow);
      }
    }
    if (skippedName(name)) continue;
    entries.push_back(entryFromLs(directory, *parsed, std::move(name), std::move(target)));
  }
  return entries;
}

std::vector<FsEntry> SshFileSystemBackend::parseLsRecords(std::string_view directory, std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) break;  // an unfinished record
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<FsEntry> entries;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    std::string name(fields[i]);
    std::string_view described = fields[i + 1];
    std::string_view targetField = fields[i + 2];
    if (skippedName(name)) continue;
    // Only the line's start is read: the name in it may be mangled or span lines.
    std::string_view firstLine = described.substr(0, described.find('\n'));
    while (!firstLine.empty() && isAsciiSpace(firstLine.back())) firstLine.remove_suffix(1);
    auto parsed = parseLsLine(firstLine);
    if (!parsed) continue;
    std::optional<std::string> target;
    if (parsed->type == 'l') {
      std::string_view value = targetField;
      if (value.empty()) {
        // No readlink: the target follows the name and " -> " in the ls line.
        std::string after = name + " -> ";
        std::size_t at = described.find(after);
        if (at != std::string_view::npos) {
          value = described.substr(at + after.size());
        } else if ((at = described.find(" -> ")) != std::string_view::npos) {
          value = described.substr(at + 4);
        }
      }
      if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
      if (!value.empty()) target = std::string(value);
    }
    entries.push_back(entryFromLs(directory, *parsed, std::move(name), std::move(target)));
  }
  return entries;
}

std::vector<FsEntry> SshFileSystemBackend::parseStatRecords(std::string_view directory,
                                                            std::string_view token, std::string_view text) {
  std::vector<StatRecord> described;
  std::map<std::string_view, StatRecord> followed;
  std::vector<std::string_view> fields = fieldsClosedBy(token, text);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Between records: the line feed stat ends each one with.
    const bool entry = fields[i] == "E";
    if (!entry && fields[i] != "F") continue;
    const std::size_t count = entry ? 5 : 4;
    if (i + count >= fields.size()) break;  // cut short
    auto record = statRecord(std::span(fields).subspan(i + 1, count));
    i += count;
    if (!record) continue;
    if (entry) {
      described.push_back(*record);
    } else {
      followed.emplace(record->path, *record);
    }
  }
  std::vector<FsEntry> entries;
  for (const StatRecord& record : described) {
    std::string name(record.path.substr(record.path.rfind('/') + 1));
    if (skippedName(name)) continue;
    FsEntry entry;
    entry.path = joinPath(directory, name);
    entry.name = std::move(name);
    entry.isLink = (record.mode & S_IFMT) == S_IFLNK;
    // A link tells about what it leads to, or about itself when that is missing.
    const StatRecord* status = &record;
    if (entry.isLink) {
      entry.linkTarget = linkTargetFrom(record.path, record.described);
      if (auto target = followed.find(record.path); target != followed.end()) status = &target->second;
    }
    entry.isDirectory = (status->mode & S_IFMT) == S_IFDIR;
    entry.size = entry.isDirectory ? 0 : status->size;
    entry.modified = fromMilliseconds(status->modified * 1000);
    entry.mode = status->mode & 07777;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string SshFileSystemBackend::listingScript(std::string_view directory) {
  return listingScriptText(directory);
}

int SshFileSystemBackend::parsePermString(std::string_view text) {
  if (text.size() != 9) return 0;
  int mode = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = text[i];
    if (c != '-' && c != 'S' && c != 'T') mode |= 0400 >> i;
  }
  return mode;
}

asio::awaitable<Bytes> SshFileSystemBackend::readFile(std::string path) {
  FsScriptResult result = co_await runSh(readScript(path, std::nullopt), kTransferTimeout, {}, true);
  if (result.exitCode == kNotRegularExit) throw FsException("Not a regular file: " + path);
  if (result.exitCode != 0) {
    throw FsException("Failed to read " + path + " (exit " + std::to_string(result.exitCode) +
                      "): " + remoteText(result.errorOutput));
  }
  if (!result.marked) throw FsException("Missing marker reading " + path);
  co_return std::move(result.output);
}

asio::awaitable<FsFileHead> SshFileSystemBackend::readFileHead(std::string path, std::size_t maxBytes) {
  // One byte more than asked tells whether the file holds more.
  FsScriptResult result = co_await runSh(readScript(path, maxBytes + 1), kTransferTimeout, {}, true);
  if (result.exitCode == kNotRegularExit) throw FsException("Not a regular file: " + path);
  if (result.exitCode != 0) {
    throw FsException("Failed to read " + path + " (exit " + std::to_string(result.exitCode) +
                      "): " + remoteText(result.errorOutput));
  }
  if (!result.marked) throw FsException("Missing marker reading " + path);
  FsFileHead head;
  head.bytes = std::move(result.output);
  if (head.bytes.size() > maxBytes) {
    head.truncated = true;
    head.bytes.resize(maxBytes);
  }
  co_return head;
}

std::string SshFileSystemBackend::writeScript(std::string_view path, std::size_t size) {
  return writeScriptText(path, size);
}

asio::awaitable<void> SshFileSystemBackend::writeFile(std::string path, Bytes bytes) {
  const std::string script = writeScript(path, bytes.size());
  FsScriptResult result = co_await runSh(script, kTransferTimeout, std::move(bytes));
  if (result.exitCode != 0) {
    throw FsException("Failed to write " + path + " (exit " + std::to_string(result.exitCode) +
                      "): " + remoteText(result.errorOutput));
  }
}

asio::awaitable<void> SshFileSystemBackend::createDirectory(std::string path) {
  co_await simpleCommand("mkdir -p -- " + shellQuote(path), "mkdir failed for " + path + ": ");
}

asio::awaitable<void> SshFileSystemBackend::createLink(std::string path, std::string target) {
  co_await simpleCommand("ln -s -- " + shellQuote(target) + " " + shellQuote(path),
                         "ln failed (" + path + " -> " + target + "): ");
}

asio::awaitable<void> SshFileSystemBackend::rename(std::string from, std::string to) {
  if (isSameOrInside(from, to)) throw FsException("Cannot move a directory into itself: " + from);
  co_await simpleCommand("mv -- " + shellQuote(from) + " " + shellQuote(to),
                         "mv failed (" + from + " -> " + to + "): ");
}

asio::awaitable<void> SshFileSystemBackend::deleteEntry(std::string path, bool recursive) {
  std::string normalized = normalizePath(path);
  if (normalized == "/" || normalized == ".")
    throw FsException("Refusing to delete root or current directory");
  co_await simpleCommand((recursive ? "rm -rf -- " : "rm -f -- ") + shellQuote(normalized),
                         "rm failed for " + normalized + ": ");
}

asio::awaitable<void> SshFileSystemBackend::copyWithin(std::string from, std::string to) {
  if (isSameOrInside(from, to)) throw FsException("Cannot copy a directory into itself: " + from);
  // -P: links are copied as links, never followed.
  co_await simpleCommand("cp -RPp -- " + shellQuote(from) + " " + shellQuote(to),
                         "cp failed (" + from + " -> " + to + "): ", kTransferTimeout);
}

asio::awaitable<std::optional<std::uint32_t>> SshFileSystemBackend::checksum(std::string path) {
  FsScriptResult result = co_await runSh("exec cksum < " + shellQuote(path));
  if (result.exitCode != 0 || !result.marked) co_return std::nullopt;
  std::string_view output(reinterpret_cast<const char*>(result.output.data()), result.output.size());
  output = trimAsciiSpace(output);
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), value);
  if (error != std::errc{} || end == output.data()) co_return std::nullopt;
  co_return value;
}

}  // namespace trel
