// The fast "is this host known?" check answers as known_hosts' own lookup does.
#include "core/known_host_matcher.h"

#include <gtest/gtest.h>

#include <string>

namespace ternova {
namespace {

// The file's own lookup serves as the reference: isKnown must be true exactly when lookup returns
// something, also for revoked, authority, wildcard, negated and malformed lines.
TEST(KnownHostMatcherTest, AnswersAsTheFilesLookupDoes) {
  // The leading space and the final line feed let each name + key below form a complete line.
  const std::string key =
      " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKl6wK4KxvPFG3sS2yQqXK2b2oJXbEoUP8m0m1hK1x0r\n";
  const std::string text = "plain.example,alias.example" + key + "[port.example]:2222" + key +
                           "@revoked revoked.example" + key + "@cert-authority ca.example" + key +
                           "*.wild.example" + key + "!bad.example" + key + "|1|bad|entry" + key;
  trel::KnownHostsFile plain = trel::KnownHostsFile::parse(text);
  trel::KnownHostsFile hashed = trel::KnownHostsFile::parse(text);
  hashed.hashAllHosts();
  trel::KnownHostsFile hashedPorts =
      trel::KnownHostsFile::parse("hashed-any-port.example" + key + "[hashed-port.example]:2200" + key);
  hashedPorts.hashAllHosts();

  const char* hosts[] = {"plain.example",       "alias.example", "port.example",
                         "revoked.example",     "ca.example",    "x.wild.example",
                         "bad.example",         "good.example",  "hashed-any-port.example",
                         "hashed-port.example", "PLAIN.example"};
  for (const trel::KnownHostsFile* file : {&plain, &hashed, &hashedPorts}) {
    KnownHostMatcher matcher(*file);
    for (const char* host : hosts) {
      // 22 is the SSH default port, whose entries carry no brackets; the other two appear in the
      // bracketed entries.
      for (int port : {22, 2222, 2200}) {
        EXPECT_EQ(matcher.isKnown(host, port), !file->lookup(host, port).empty()) << host << ":" << port;
      }
    }
  }
  KnownHostMatcher fromHashed(hashedPorts);
  // Fixed answers, since the loop would also pass if both sides were wrong alike. A hashed bare
  // name answers for port 2222 too, while a hashed name with port 2200 does not answer for 22.
  EXPECT_TRUE(fromHashed.isKnown("hashed-any-port.example", 2222));
  EXPECT_TRUE(fromHashed.isKnown("hashed-port.example", 2200));
  EXPECT_FALSE(fromHashed.isKnown("hashed-port.example", 22));
}

}  // namespace
}  // namespace ternova
