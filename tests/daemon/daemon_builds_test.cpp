// The daemon builds for other hosts, made beside trel-vare in Resources/: each is a
// static executable for its machine (no dynamic loader, so it runs on hosts with an
// older C library), and answers "version" with the SHA-256 of its own file, the build
// id by which the app recognises a daemon it uploaded.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace trel::testing {
namespace {

namespace fs = std::filesystem;

constexpr bool kDaemonBuilds = TREL_DAEMON_BUILDS;

struct DaemonBuild {
  const char* platform;  // the file is Resources/trel-vare-<platform>
  Elf64_Half machine;    // its ELF machine
  const char* emulator;  // what runs it on this host, or nullptr to run it directly
};

void PrintTo(const DaemonBuild& build, std::ostream* out) {
  *out << build.platform;
}

// What the checks need of an ELF file's headers.
struct ElfImage {
  Elf64_Half machine = EM_NONE;
  std::vector<Elf64_Word> segmentTypes;
};

ElfImage readElf64(const fs::path& path) {
  const std::string bytes = readFile(path);
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) throw std::runtime_error(path.string() + ": too short for an ELF header");
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr)) {
    throw std::runtime_error(path.string() + ": not a little-endian 64-bit ELF file");
  }
  ElfImage image;
  image.machine = header.e_machine;
  for (Elf64_Half i = 0; i < header.e_phnum; ++i) {
    const std::size_t offset = header.e_phoff + std::size_t{i} * sizeof(Elf64_Phdr);
    if (offset + sizeof(Elf64_Phdr) > bytes.size()) throw std::runtime_error(path.string() + ": truncated");
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + offset, sizeof segment);
    image.segmentTypes.push_back(segment.p_type);
  }
  return image;
}

class DaemonBuildTest : public ::testing::TestWithParam<DaemonBuild> {};

TEST_P(DaemonBuildTest, IsStaticForItsMachineAndReportsTheDigestOfItsFile) {
  const DaemonBuild& build = GetParam();
  if (!kDaemonBuilds) GTEST_SKIP() << "this tree is configured without the daemon builds";
  const fs::path path = fs::path(TREL_DAEMON_RESOURCES_DIR) / (std::string("trel-vare-") + build.platform);
  ASSERT_TRUE(fs::exists(path)) << path;

  const ElfImage image = readElf64(path);
  EXPECT_EQ(image.machine, build.machine);
  const auto has = [&](Elf64_Word type) {
    return std::find(image.segmentTypes.begin(), image.segmentTypes.end(), type) != image.segmentTypes.end();
  };
  EXPECT_FALSE(has(PT_INTERP)) << path << " asks for a dynamic loader";
  EXPECT_FALSE(has(PT_DYNAMIC)) << path << " is dynamically linked";

  if (build.emulator && !haveProgram(build.emulator)) {
    GTEST_SKIP() << build.emulator << " is not installed (Debian package qemu-user), so " << path
                 << " cannot run here";
  }
  const std::string digest = runChecked({"sha256sum", path.string()}).substr(0, 64);
  std::vector<std::string> argv;
  if (build.emulator) argv.push_back(build.emulator);
  argv.insert(argv.end(), {path.string(), "version"});
  TempDir home;
  const ProcessResult result = runProcess(argv, {}, {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, "@@TREL-MUX1@@\n{\"build\":\"" + digest + "\",\"configVersion\":2}\n");
}

INSTANTIATE_TEST_SUITE_P(Platforms, DaemonBuildTest,
                         ::testing::Values(DaemonBuild{"linux-x64", EM_X86_64, nullptr},
                                           DaemonBuild{"linux-arm64", EM_AARCH64, "qemu-aarch64"}),
                         [](const ::testing::TestParamInfo<DaemonBuild>& info) {
                           std::string name = info.param.platform;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace trel::testing
