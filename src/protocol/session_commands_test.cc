// The MD5 digest behind the digest lines of "linkFile". The session, upload, export and
// project commands themselves are tested over real sockets against the daemon
// (tests/session_daemon_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/md5_digest.h"

namespace diduvuvir {
namespace {

TEST(Md5DigestTest, KnownDigests) {
  // The RFC 1321 test suite, fed in pieces of uneven size.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    Md5Digest digest;
    for (std::size_t i = 0; i < c.input.size(); i += 7) {
      digest.update(c.input.data() + i, std::min<std::size_t>(7, c.input.size() - i));
    }
    EXPECT_EQ(digest.hex().str(), c.digest) << c.input;
  }
}

}  // namespace
}  // namespace diduvuvir
