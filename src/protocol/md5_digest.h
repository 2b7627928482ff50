// Md5Digest: the MD5 message digest (RFC 1321) of a byte sequence, through OpenSSL's EVP
// interface.
#pragma once

#include <cstddef>
#include <functional>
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

  // Bytes read at a time by ofFile.
  static constexpr std::size_t kPieceSize = 65536;
  // The digest (as hex gives it) of the regular file at `path`, read in pieces of at most
  // kPieceSize bytes; `piece` is told the size of each piece as it is read. REQUIRES:
  // `path` resolved; a link in its last component is not followed, so a file swapped for
  // a link after the caller resolved it is not read. The file is opened without waiting
  // for a writer, so a FIFO planted under the name cannot stall the caller. Throws
  // Exception "Cannot read <path> on the server" when the file cannot be opened or read
  // or is not a regular file; passes on what `piece` throws.
  static String ofFile(const String& path, const std::function<void(std::size_t)>& piece);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace diduvuvir
