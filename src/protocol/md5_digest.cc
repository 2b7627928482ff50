/*
 * Feeds bytes into an OpenSSL digest context that the constructor sets up, update extends and hex
 * finishes as text. ofFile runs that whole sequence over one file and reports each piece after
 * adding it to the digest. The context sits behind a pointer, which keeps OpenSSL's types out of
 * the header.
 */
#include "protocol/md5_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/exception.h"
#include "base/unique_handle.h"

namespace diduvuvir {

struct Md5Digest::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Md5Digest::Md5Digest() : context_(std::make_unique<Context>()) {
  // A null context ends the test before OpenSSL is asked to use it.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) != 1) {
    throw Exception("MD5 not available");
  }
}

// Defined here because destroying the pointer needs the complete Context.
Md5Digest::~Md5Digest() = default;

void Md5Digest::update(const void* data, std::size_t length) {
  EVP_DigestUpdate(context_->ctx.get(), data, length);
}

String Md5Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest, &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: byte 0xA7 gives "a7".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return String(std::move(text));
}

String Md5Digest::ofFile(const String& path, const std::function<void(std::size_t)>& piece) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // Testing the open descriptor rather than the path makes the file checked the same one that is
  // read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Exception("Cannot read " + path + " on the server");
  }
  Md5Digest digest;
  std::vector<char> buffer(kPieceSize);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception("Cannot read " + path + " on the server");
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    piece(static_cast<std::size_t>(n));
  }
  return digest.hex();
}

}  // namespace diduvuvir
