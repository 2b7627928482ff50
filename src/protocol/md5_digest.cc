#include "protocol/md5_digest.h"

#include <openssl/evp.h>

#include "base/exception.h"

namespace diduvuvir {

struct Md5Digest::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Md5Digest::Md5Digest() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) != 1) {
    throw Exception("MD5 not available");
  }
}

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
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return String(std::move(text));
}

}  // namespace diduvuvir
