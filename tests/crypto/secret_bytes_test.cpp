// Secret byte arrays wipe their storage before they give it back.
#include "crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace trel {
namespace {

/// Blocks given back by ObservingAllocator, and how many of them still held
/// non-zero bytes when they were.
struct Releases {
  int total = 0;
  int unwiped = 0;
} releases;

/// Hands out zero-filled blocks and, before freeing a block, notes whether it
/// was wiped (the block is still allocated while it is looked at).
struct ObservingAllocator {
  using value_type = std::uint8_t;
  template <typename>
  struct rebind {
    using other = ObservingAllocator;
  };

  std::uint8_t* allocate(std::size_t size) {
    std::uint8_t* block = std::allocator<std::uint8_t>().allocate(size);
    std::fill_n(block, size, 0);
    return block;
  }
  void deallocate(std::uint8_t* block, std::size_t size) {
    ++releases.total;
    if (std::any_of(block, block + size, [](std::uint8_t b) { return b != 0; })) ++releases.unwiped;
    std::allocator<std::uint8_t>().deallocate(block, size);
  }
  friend bool operator==(const ObservingAllocator&, const ObservingAllocator&) { return true; }
};

using ObservedSecret = BasicSecretBytes<ObservingAllocator>;

TEST(SecretBytesTest, DroppedContentsAreWipedBeforeTheStorageIsGivenBack) {
  const Bytes secret(32, 0xA5);
  const Bytes other(16, 0x5A);
  const Bytes more(1000, 0x11);
  Bytes secretAndMore = secret;
  append(secretAndMore, more);

  struct Case {
    const char* name;
    std::function<void(std::optional<ObservedSecret>&)> drop;
    Bytes remaining;  // what the array holds afterwards
  };
  const ObservedSecret otherSecret(other);
  const Case cases[] = {
      {"destruction", [](auto& s) { s.reset(); }, {}},
      {"copy assignment", [&](auto& s) { *s = otherSecret; }, other},
      {"move assignment", [&](auto& s) { *s = ObservedSecret(other); }, other},
      {"assign", [&](auto& s) { s->assign(other); }, other},
      {"clear", [](auto& s) { s->clear(); }, {}},
      {"append that grows the storage", [&](auto& s) { s->append(more); }, secretAndMore},
  };
  for (const Case& c : cases) {
    std::optional<ObservedSecret> s(std::in_place, secret);
    releases = {};
    c.drop(s);
    EXPECT_GT(releases.total, 0) << c.name;
    EXPECT_EQ(releases.unwiped, 0) << c.name;
    if (s) {
      EXPECT_EQ(toHex(*s), toHex(c.remaining)) << c.name;
    }
  }
}

}  // namespace
}  // namespace trel
