// Md5Digest: the MD5 message digest (RFC 1321) of a byte sequence, through OpenSSL's EVP
// interface.
#pragma once

#include <cstddef>
#include <memory>

#include "base/string_class.h"

namespace diduvuvir {

class Md5Digest {
 public:
  // Starts an empty digest. Throws Exception "MD5 not available" when the library
  // cannot provide one.
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // Adds `length` bytes.
  void update(const void* data, std::size_t length);
  // Ends the digest and returns it as 32 lower-case hexadecimal digits. REQUIRES: called
  // once; no update after it.
  String hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace diduvuvir
