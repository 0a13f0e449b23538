// Where the app finds the daemon's executables, and what it refuses to run.
#include "core/backend_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using trel::testing::TempDir;
using trel::testing::writeFile;

std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

TEST(BackendPaths, CandidatesWalkUpToTheRootOrTwelveDirectories) {
  EXPECT_EQ(strings(backendCandidates("trel-vare", "/a/b", nullptr)),
            (std::vector<std::string>{"/a/b/../Resources/trel-vare", "/a/b/trel/build/trel-vare",
                                      "/a/trel/build/trel-vare", "/trel/build/trel-vare"}));
  // The override counts for the local daemon only, and only when not empty.
  EXPECT_EQ(backendCandidates("trel-vare", "/a", "/opt/vare").front(), fs::path("/opt/vare"));
  EXPECT_EQ(backendCandidates("trel-vare", "/a", "").front(), fs::path("/a/../Resources/trel-vare"));
  EXPECT_EQ(backendCandidates("trel-vare-linux-x64", "/a", "/opt/vare").front(),
            fs::path("/a/../Resources/trel-vare-linux-x64"));
  const auto deep = backendCandidates("x", "/1/2/3/4/5/6/7/8/9/10/11/12/13/14", nullptr);
  ASSERT_EQ(deep.size(), 13u);  // Resources, then 12 directories
  EXPECT_EQ(deep.back(), fs::path("/1/2/3/trel/build/x"));
}

TEST(BackendPaths, OnlyFilesNoOtherUserCouldHavePutThereOrChangedAreTaken) {
  TempDir dir("trel-backend");
  const fs::path app = dir / "app" / "bin";
  fs::create_directories(app);
  const fs::path resources = dir / "app" / "Resources" / "trel-vare";
  const fs::path walked = dir / "trel" / "build" / "trel-vare";
  fs::create_directories(resources.parent_path());
  fs::create_directories(walked.parent_path());

  EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), std::nullopt);
  writeFile(walked, "#!/bin/sh\n", 0755);
  EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), walked);

  // Writable by the group or by others: someone else could change what is run.
  writeFile(resources, "#!/bin/sh\n", 0775);
  EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), walked);
  fs::permissions(resources, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec | fs::perms::others_write);
  EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), walked);
  fs::permissions(resources, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), fs::absolute(resources).lexically_normal());

  // A directory of that name is no executable.
  fs::remove(resources);
  fs::create_directory(resources);
  EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), walked);

  // A daemon planted by another user in a world-writable directory on the walk.
  if (::geteuid() == 0) {
    fs::permissions(walked.parent_path(), fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown(walked.c_str(), 65534, 65534), 0);
    EXPECT_EQ(resolveBackendPath("trel-vare", app, nullptr), std::nullopt);
  }
}

// A daemon that is there but refused is named with the reason, so that the
// user looks at that file instead of for a missing one.
TEST(BackendPaths, RefusedCandidatesAreKeptWithTheirReason) {
  TempDir dir("trel-backend");
  const fs::path app = dir / "app" / "bin";
  fs::create_directories(app);
  EXPECT_EQ(describeMissingBackend("trel-vare", searchBackend("trel-vare", app, nullptr)),
            "trel-vare backend not found");

  const fs::path vare = dir / "vare";
  writeFile(vare, "#!/bin/sh\n", 0775);
  const fs::path shown = fs::absolute(vare).lexically_normal();
  BackendSearch search = searchBackend("trel-vare", app, vare.c_str());
  EXPECT_EQ(search.found, std::nullopt);
  ASSERT_EQ(search.refused.size(), 1u);
  EXPECT_EQ(search.refused[0].path, shown);
  EXPECT_EQ(search.refused[0].reason, "writable by group or others");
  EXPECT_EQ(describeMissingBackend("trel-vare", search),
            "trel-vare at " + shown.string() + " refused: writable by group or others");

  // A sound daemon further on is taken; the refusal on the way is still told.
  const fs::path walked = dir / "app" / "trel" / "build" / "trel-vare";
  fs::create_directories(walked.parent_path());
  writeFile(walked, "#!/bin/sh\n", 0755);
  search = searchBackend("trel-vare", app, vare.c_str());
  EXPECT_EQ(search.found, fs::absolute(walked).lexically_normal());
  ASSERT_EQ(search.refused.size(), 1u);
  EXPECT_EQ(search.refused[0].path, shown);

  // A directory of the name is no file, and no refusal either.
  fs::remove(vare);
  fs::create_directory(vare);
  EXPECT_TRUE(searchBackend("trel-vare", app, vare.c_str()).refused.empty());
}

TEST(BackendPaths, ADaemonOfAnotherUserIsNamedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir("trel-backend");
  const fs::path app = dir / "app";
  fs::create_directories(app);
  const fs::path vare = dir / "vare";
  writeFile(vare, "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown(vare.c_str(), 65534, 65534), 0);
  const std::string shown = fs::absolute(vare).lexically_normal().string();
  EXPECT_EQ(describeMissingBackend("trel-vare", searchBackend("trel-vare", app, vare.c_str())),
            "trel-vare at " + shown + " refused: owned by another user");
  fs::permissions(vare, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(describeMissingBackend("trel-vare", searchBackend("trel-vare", app, vare.c_str())),
            "trel-vare at " + shown + " refused: owned by another user and writable by group or others");
}

TEST(BackendPaths, RemoteBuildsFallBackToTheLocalDaemonForLinuxX64) {
  TempDir dir("trel-backend");
  const fs::path app = dir / "host";
  fs::create_directories(app);
  fs::create_directories(dir / "Resources");
  writeFile(dir / "Resources" / "trel-vare", "local", 0755);
  auto agents = resolveRemoteAgents(app, nullptr);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].first, "linux-x64");
  EXPECT_EQ(agents[0].second.filename(), "trel-vare");

  writeFile(dir / "Resources" / "trel-vare-linux-x64", "x64", 0755);
  writeFile(dir / "Resources" / "trel-vare-linux-arm64", "arm64", 0755);
  agents = resolveRemoteAgents(app, nullptr);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].first, "linux-x64");
  EXPECT_EQ(agents[0].second.filename(), "trel-vare-linux-x64");
  EXPECT_EQ(agents[1].first, "linux-arm64");
  EXPECT_EQ(agents[1].second.filename(), "trel-vare-linux-arm64");
}

}  // namespace
}  // namespace ternova
