// Paths, entries and the remote listing parsers: pure functions on fixed texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/file_system_backend.h"
#include "fs/ssh_file_system_backend.h"

namespace trel {
namespace {

using Backend = FileSystemBackend;

// Path handling is purely textual and never looks at the disk, so the rows may use names that
// don't exist.
TEST(FsPaths, ParentJoinAndNormalize) {
  struct Case {
    std::string path;
    std::string parent;
  };
  // A trailing slash is ignored, the root is its own parent and an empty path counts as the root.
  // Dots are resolved first: /a/./b/../c becomes /a/c, whose parent is /a. A bare relative name
  // has the parent "." instead.
  for (const Case& c : std::vector<Case>{{"/a/b/", "/a"},
                                         {"/a", "/"},
                                         {"/", "/"},
                                         {"", "/"},
                                         {"a", "."},
                                         {"/a/./b/../c", "/a"},
                                         {"a/b", "a"}}) {
    EXPECT_EQ(Backend::parentPath(c.path), c.parent) << c.path;
  }
  struct Join {
    std::string a, b, joined;
  };
  // An absolute second path replaces the first. Going up stops at the root, but a relative path
  // may climb out of itself: x joined with ../.. leaves "..". Two empty parts give ".".
  for (const Join& c : std::vector<Join>{{"/home/u", "..", "/home"},
                                         {"/x", "/etc", "/etc"},
                                         {"/x/", "y", "/x/y"},
                                         {"/", "..", "/"},
                                         {"a//b", "./c/", "a/b/c"},
                                         {"", "", "."},
                                         {"x", "../..", ".."}}) {
    EXPECT_EQ(Backend::joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
  // Containment goes by whole components: /a/bc begins with the text /a/b but isn't inside it. A
  // trailing slash makes no difference, and a path counts as inside itself.
  EXPECT_TRUE(Backend::isSameOrInside("/a/b", "/a/b/c"));
  EXPECT_TRUE(Backend::isSameOrInside("/a/b/", "/a/b"));
  EXPECT_TRUE(Backend::isSameOrInside("/", "/x"));
  EXPECT_FALSE(Backend::isSameOrInside("/a/b", "/a/bc"));
  EXPECT_FALSE(Backend::isSameOrInside("/a/b", "/a"));
}

TEST(FsEntry, Getters) {
  struct Case {
    std::string name;
    bool directory;
    std::string extension;
    bool hidden;
  };
  // The extension is the part after the last dot in lower case, so Archive.TAR.GZ gives gz. A
  // leading dot doesn't start one, a final dot leaves it empty, and directories such as lib.d have
  // none.
  for (const Case& c : std::vector<Case>{{"Archive.TAR.GZ", false, "gz", false},
                                         {".bashrc", false, "", true},
                                         {"name.", false, "", false},
                                         {"lib.d", true, "", false},
                                         {"..", true, "", false},
                                         {".", true, "", true},
                                         {".git", true, "", true}}) {
    FsEntry entry;
    entry.name = c.name;
    entry.isDirectory = c.directory;
    EXPECT_EQ(entry.extension(), c.extension) << c.name;
    EXPECT_EQ(entry.isHidden(), c.hidden) << c.name;
  }
  FsEntry entry;
  entry.mode = 0755;
  EXPECT_EQ(entry.modeString(), "rwxr-xr-x");
  // The file type bits above the permissions are ignored: 0100644 prints the same nine characters
  // as 0644.
  entry.mode = 0100644;
  EXPECT_EQ(entry.modeString(), "rw-r--r--");
  // The name mixes a valid two-byte character with a byte that can't occur in UTF-8. For display
  // only the invalid byte becomes the replacement character.
  entry.name = "caf\xc3\xa9-\xff";
  EXPECT_EQ(entry.displayName(), "caf\xc3\xa9-\xef\xbf\xbd");
}

TEST(FsListing, PermStrings) {
  // A lower-case s includes execute permission and an upper-case T means its absence, so rwsr-x--T
  // reads as 7, 5 and 0. The special bits themselves are not reported.
  EXPECT_EQ(SshFileSystemBackend::parsePermString("rwsr-x--T"), 0750);
  EXPECT_EQ(SshFileSystemBackend::parsePermString("rw-r--r--"), 0644);
  EXPECT_EQ(SshFileSystemBackend::parsePermString("rwxrwxrwt"), 0777);
  // Exactly nine characters are expected; a string that still has its type character gives 0, as
  // does an empty one.
  EXPECT_EQ(SshFileSystemBackend::parsePermString("-rw-r--r--"), 0);
  EXPECT_EQ(SshFileSystemBackend::parsePermString(""), 0);
}

// What a listing should yield for one entry. The path is missing here because the check derives it
// from the name.
struct Expected {
  std::string name;
  bool directory;
  bool link;
  std::optional<std::string> target;
  // Directories and devices are expected with 0, whatever number the listing prints for them.
  std::int64_t size;
  std::uint32_t mode;
  /// Seconds since the epoch (0 for listings that give no time).
  std::int64_t modified = 0;
};

// Compares entries by position, so the parsers have to keep the order of the listing.
void expectEntries(const std::vector<FsEntry>& entries, const std::vector<Expected>& expected,
                   const std::string& what) {
  // Stops this helper before the loop can index past the end of the shorter list.
  ASSERT_EQ(entries.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FsEntry& e = entries[i];
    const Expected& x = expected[i];
    EXPECT_EQ(e.name, x.name) << what;
    // The directory is passed both with and without a trailing slash, and the result must hold
    // exactly one slash either way.
    EXPECT_EQ(e.path, "/srv/d/" + x.name) << what;
    EXPECT_EQ(e.isDirectory, x.directory) << what << ": " << x.name;
    EXPECT_EQ(e.isLink, x.link) << what << ": " << x.name;
    EXPECT_EQ(e.linkTarget, x.target) << what << ": " << x.name;
    EXPECT_EQ(e.size, x.size) << what << ": " << x.name;
    EXPECT_EQ(e.mode, x.mode) << what << ": " << x.name;
    EXPECT_EQ(e.modified, FsEntry::Time(std::chrono::seconds(x.modified))) << what << ": " << x.name;
  }
}

// The same directory as GNU coreutils, BusyBox and BSD print it with `ls -la`.
TEST(FsListing, LsStyles) {
  // One table serves all three styles; the loop below adjusts the modes that differ. The link
  // target is cut at the first arrow, so "latest -> releases/v2 -> old" keeps the second arrow in
  // its target.
  const std::vector<Expected> expected = {
      {"notes.txt", false, false, std::nullopt, 1234, 0644},
      {"bin", true, false, std::nullopt, 0, 0755},
      {"my file", false, false, std::nullopt, 7, 0600},
      {"latest", false, true, "releases/v2 -> old", 18, 0777},
      {"run.sh", false, false, std::nullopt, 88, 04750},
      {"null", false, false, std::nullopt, 0, 0666},
      {"car\rriage", false, false, std::nullopt, 5, 0644},
  };
  struct Style {
    std::string name;
    std::string text;
  };
  // The styles differ in column widths, the total line, a mark after the permissions (a dot, plus
  // or at sign) and the spacing of device numbers. The entries . and .. are dropped. One BSD line
  // ends in a carriage return and newline, where the return must go, while the one inside
  // car\rriage belongs to the name.
  const std::vector<Style> styles = {
      {"GNU",
       "total 24\n"
       "drwxr-xr-x  3 alice users 4096 Dec 17 04:00 .\n"
       "drwxr-xr-x 10 root  root  4096 Jan  2  2025 ..\n"
       "-rw-r--r--  1 alice users 1234 Dec 17 04:00 notes.txt\n"
       "drwxr-xr-x. 2 alice users 4096 Dec 17 04:00 bin\n"
       "-rw-------+ 1 alice users    7 Dec 17 04:00 my file\n"
       "lrwxrwxrwx  1 alice users   18 Dec 17 04:00 latest -> releases/v2 -> old\n"
       "-rwsr-x---  1 alice users   88 Mar  3 11:22 run.sh\n"
       "crw-rw-rw-  1 root  root  1, 3 Dec 17 04:00 null\n"
       "-rw-r--r--  1 alice users    5 Dec 17 04:00 car\rriage\n"},
      {"BusyBox",
       "drwxr-xr-x    3 alice    users         4096 Dec 17 04:00 .\n"
       "drwxr-xr-x   10 root     root          4096 Jan  2  2025 ..\n"
       "-rw-r--r--    1 alice    users         1234 Dec 17 04:00 notes.txt\n"
       "drwxr-xr-x    2 alice    users         4096 Dec 17 04:00 bin\n"
       "-rw-------    1 alice    users            7 Dec 17 04:00 my file\n"
       "lrwxrwxrwx    1 alice    users           18 Dec 17 04:00 latest -> releases/v2 -> old\n"
       "-rwsr-x---    1 alice    users           88 Mar  3 11:22 run.sh\n"
       "crw-rw-rw-    1 root     root        1,   3 Dec 17 04:00 null\n"
       "-rw-r--r--    1 alice    users            5 Dec 17 04:00 car\rriage\n"},
      {"BSD",
       "total 16\n"
       "drwxr-xr-x   5 alice  staff   160 Dec 17 04:00 .\n"
       "drwxr-xr-x+ 10 root   wheel   320 Jan  2  2025 ..\n"
       "-rw-r--r--@  1 alice  staff  1234 Dec 17 04:00 notes.txt\n"
       "drwxr-xr-x   2 alice  staff    64 Dec 17 04:00 bin\n"
       "-rw-------   1 alice  staff     7 Dec 17 04:00 my file\r\n"
       "lrwxr-xr-x   1 alice  staff    18 Dec 17 04:00 latest -> releases/v2 -> old\n"
       "-rwsr-x---   1 alice  staff    88 Mar  3 11:22 run.sh\n"
       "crw-rw-rw-   1 root   wheel    3,   2 Dec 17 04:00 null\n"
       "-rw-r--r--   1 alice  staff     5 Dec 17 04:00 car\rriage\n"},
  };
  for (const Style& style : styles) {
    auto entries = SshFileSystemBackend::parseLsListing("/srv/d/", style.text);
    std::vector<Expected> wanted = expected;
    // In the BSD text the link itself is printed as lrwxr-xr-x, so its mode is 0755 there and 0777
    // in the other two.
    if (style.name == "BSD") wanted[3].mode = 0755;
    wanted[4].mode = 0750;  // setuid is not represented
    expectEntries(entries, wanted, style.name);
  }
}

// Without python3, find or stat each entry comes as its exact name, the `ls
// -ld` output for it and the link target: the name's bytes (a newline, a
// carriage return, a byte that is not UTF-8, a leading dash) are taken from the
// first field, never from ls; devices show numbers where the size would be.
TEST(FsListing, ShellRecordsKeepNamesExactly) {
  using namespace std::string_literals;
  // Each record is three fields closed by NUL bytes, and the s suffix keeps those bytes in the
  // string. When the third field is empty, as for m, the target comes from the arrow in the ls
  // text. A record without ls output, such as gone, and one cut off in the middle, such as half,
  // give no entry.
  std::string text =
      "a\nb\0-rw-r--r-- 1 u g 3 Dec 17 04:00 /srv/d/a\nb\n\0\0"s
      "\xff-x\0-rw-r--r-- 1 u g 5 Dec 17 04:00 /srv/d/?-x\n\0\0"s
      "l\0lrwxrwxrwx 1 u g 4 Dec 17 04:00 /srv/d/l -> a -> b\n\0a -> b\n\0"s
      "m\0lrwxrwxrwx 1 u g 2 Dec 17 04:00 /srv/d/m -> /x\n\0\0"s
      "sub\0drwx------ 2 u g 4096 Dec 17 04:00 /srv/d/sub\n\0\0"s
      "car\rriage\0-rw------- 1 u g 6 Dec 17 04:00 /srv/d/car\rriage\n\0\0"s
      "tty\0crw--w---- 1 root tty 4, 1 Dec 17 04:00 /srv/d/tty\n\0\0"s
      "sda\0brw-rw---- 1 root disk   8,   0 Dec 17 04:00 /srv/d/sda\n\0\0"s
      "sock\0srwxr-xr-x 1 u g 0 Dec 17 04:00 /srv/d/sock\n\0\0"s
      "fifo\0prw-r--r-- 1 u g 0 Dec 17 04:00 /srv/d/fifo\n\0\0"s
      "gone\0\0\0"s
      "half\0-rw-r--r-- 1"s;
  auto entries = SshFileSystemBackend::parseLsRecords("/srv/d", text);
  // The name with the invalid byte comes from the first field, although ls printed a question mark
  // in its place. The link l has the target "a -> b" without the newline that closes the field.
  expectEntries(entries,
                {{"a\nb", false, false, std::nullopt, 3, 0644},
                 {"\xff-x", false, false, std::nullopt, 5, 0644},
                 {"l", false, true, "a -> b", 4, 0777},
                 {"m", false, true, "/x", 2, 0777},
                 {"sub", true, false, std::nullopt, 0, 0700},
                 {"car\rriage", false, false, std::nullopt, 6, 0600},
                 {"tty", false, false, std::nullopt, 0, 0620},
                 {"sda", false, false, std::nullopt, 0, 0660},
                 {"sock", false, false, std::nullopt, 0, 0755},
                 {"fifo", false, false, std::nullopt, 0, 0644}},
                "records");
}

// find and stat's records: every field closed by the listing's token, so a
// name keeps whatever bytes it holds; every file type reads; a link describes
// what it leads to (its own status when that is missing) and keeps its target
// however stat quotes it; broken and unfinished records are left out.
TEST(FsListing, StatRecords) {
  using namespace std::string_literals;
  const std::string t = "@5eed@";
  // Puts the token before each field and after the last one, then a newline, so field contents
  // never need escaping.
  auto record = [&](const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) text += t + field;
    return text + t + "\n";
  };
  // Builds an E record with a fixed time. Without a description the path is repeated, which is
  // what a file that isn't a link shows.
  auto entry = [&](const std::string& mode, const std::string& size, const std::string& name,
                   const std::string& described = "") {
    const std::string path = "/srv/d/" + name;
    return record({"E", mode, size, "1700000000", path, described.empty() ? path : described});
  };
  // Modes are hexadecimal: 81a4 is octal 0100644, a regular file with 0644, and a1ff is 0120777, a
  // link. The later F records describe what the links to-sub and bb lead to. The record with mode
  // zz can't be read as a number, and the last one lacks its closing token, so both are skipped.
  std::string text = entry("81a4", "12", "a.txt") + entry("8180", "3", "new\nline @@TREL-FS1@@ E") +
                     entry("81a4", "5", "car\rriage") + entry("8180", "1", "\xff-x") +
                     entry("21b6", "0", "null") + entry("61b0", "0", "sda") + entry("c1ed", "0", "sock") +
                     entry("11a4", "0", "fifo") + entry("41ed", "4096", "sub") +
                     entry("89ed", "9", "setuid") + entry("a1ff", "3", "to-sub", "/srv/d/to-sub -> sub") +
                     entry("a1ff", "6", "bb", "'/srv/d/bb' -> 'a -> b'") +
                     entry("a1ff", "1", "old", "`/srv/d/old' -> `x'") +
                     entry("a1ff", "1", "odd", "'/srv/d/o'$'\\r''dd' -> 'x'") +
                     record({"E", "zz", "1", "1", "/srv/d/bad", "/srv/d/bad"}) +
                     record({"F", "41ed", "4096", "1600000000", "/srv/d/to-sub"}) +
                     record({"F", "81a4", "7", "1600000000", "/srv/d/bb"}) + t + "E" + t + "81a4" + t + "1" +
                     t + "1" + t + "/srv/d/half";
  // The link to-sub takes type, mode and time from its F record and counts as a directory and a
  // link at once. The links old and odd have no such record and keep their own 0777. For odd, the
  // description quotes the name in a form that doesn't match its path, so the target stays empty.
  const std::vector<Expected> expected = {
      {"a.txt", false, false, std::nullopt, 12, 0644, 1700000000},
      {"new\nline @@TREL-FS1@@ E", false, false, std::nullopt, 3, 0600, 1700000000},
      {"car\rriage", false, false, std::nullopt, 5, 0644, 1700000000},
      {"\xff-x", false, false, std::nullopt, 1, 0600, 1700000000},
      {"null", false, false, std::nullopt, 0, 0666, 1700000000},
      {"sda", false, false, std::nullopt, 0, 0660, 1700000000},
      {"sock", false, false, std::nullopt, 0, 0755, 1700000000},
      {"fifo", false, false, std::nullopt, 0, 0644, 1700000000},
      {"sub", true, false, std::nullopt, 0, 0755, 1700000000},
      {"setuid", false, false, std::nullopt, 9, 04755, 1700000000},
      {"to-sub", true, true, "sub", 0, 0755, 1600000000},
      {"bb", false, true, "a -> b", 7, 0644, 1600000000},
      {"old", false, true, "x", 1, 0777, 1700000000},
      {"odd", false, true, std::nullopt, 1, 0777, 1700000000},
  };
  auto entries = SshFileSystemBackend::parseStatRecords("/srv/d", t, text);
  expectEntries(entries, expected, "stat records");
  // The whole output, as the listing script prints it after its marker.
  EXPECT_EQ(SshFileSystemBackend::parseListing("/srv/d", "STAT " + t + "\n" + text), entries);
  // Text framed with a different token holds no records for this listing, so nothing is returned.
  EXPECT_TRUE(SshFileSystemBackend::parseStatRecords("/srv/d", "@other@", text).empty());
}

// python3's records: names that are not UTF-8 come with their bytes in hex.
TEST(FsListing, JsonRecords) {
  // Permissions arrive as decimal numbers, 420 being octal 0644, and times as milliseconds.
  // Elements named .. or with an empty name are skipped, and so is one that isn't an object.
  std::string text = R"([
    {"n": "a.txt", "d": false, "l": false, "t": null, "s": 12, "m": 1700000000123, "p": 420},
    {"n": "\ufffd", "nx": "ff41", "d": false, "l": true, "t": "x\ufffd", "tx": "78fe", "s": 1, "m": 0, "p": 511},
    {"n": "line\nbreak @@TREL-FS1@@", "d": true, "l": false, "t": null, "s": 0, "m": 5, "p": 493},
    {"n": ".."}, {"n": ""}, 7
  ])";
  auto entries = SshFileSystemBackend::parseJsonListing("/srv/d", text);
  // Six elements go in and three come out; the assertion protects the indexed reads below.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/srv/d/a.txt");
  EXPECT_EQ(entries[0].size, 12);
  EXPECT_EQ(entries[0].mode, 0644u);
  EXPECT_EQ(entries[0].modified, FsEntry::Time(std::chrono::milliseconds(1700000000123)));
  // The hex form wins over the readable one: ff41 decodes to the byte ff followed by the letter A,
  // where the plain name held only a replacement character. The same goes for the link target,
  // where 78fe gives x and the byte fe.
  EXPECT_EQ(entries[1].name, "\xff\x41");
  EXPECT_EQ(entries[1].path, "/srv/d/\xff\x41");
  EXPECT_EQ(entries[1].linkTarget, std::optional<std::string>("x\xfe"));
  EXPECT_EQ(entries[2].name, "line\nbreak @@TREL-FS1@@");
  EXPECT_TRUE(entries[2].isDirectory);
  // A top level that isn't an array yields no entries instead of an error.
  EXPECT_TRUE(SshFileSystemBackend::parseJsonListing("/", "{}").empty());
}

}  // namespace
}  // namespace trel
