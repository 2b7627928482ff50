#include "config/editor_password.h"

#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "config/file_access.h"

#ifndef DIDUVUVIR_DEFAULT_EDITOR_PASSWORD
#define DIDUVUVIR_DEFAULT_EDITOR_PASSWORD "mellowfx"
#endif

namespace diduvuvir {

namespace {

constexpr std::string_view kHashPrefix = "$6$";
constexpr std::size_t kSaltLength = 16;
// The characters crypt accepts in a salt.
constexpr std::string_view kSaltAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

[[noreturn]] void cannotHash() { throw Exception("Cannot hash the password."); }

// `count` bytes from /dev/urandom.
std::string randomBytes(std::size_t count) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) cannotHash();
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannotHash();
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// crypt of `password` with `setting`; none when the library refuses the setting.
std::optional<std::string> cryptWith(const String& password, const char* setting) {
  // crypt_data is large; keep it off the connection thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* result = ::crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  // A refused setting comes back as null or as a text starting with '*'.
  if (result == nullptr || result[0] == '*') return std::nullopt;
  return std::string(result);
}

}  // namespace

String defaultEditorPassword() { return String(DIDUVUVIR_DEFAULT_EDITOR_PASSWORD); }

String editorPasswordFile(const Config& config) {
  return inDirectory(config.configDir, "password");
}

String readEditorPassword(const Config& config) {
  UniqueFile file(std::fopen(editorPasswordFile(config).c_str(), "re"));
  if (!file) return defaultEditorPassword();
  std::string password;
  for (int c = std::fgetc(file.get()); c != EOF && c >= 32; c = std::fgetc(file.get())) {
    password += static_cast<char>(c);
  }
  return String(std::move(password));
}

void writeEditorPassword(const Config& config, const String& password) {
  const String path = editorPasswordFile(config);
  // Written while still root in a directory the run user may be able to write: a new
  // private file renamed over the name, never a link planted there, goes to the run
  // user, who reads it after the daemon gave up root. The editor writes it as the run
  // user, who may own the file but not the directory; the file is then rewritten.
  if (!replaceOrRewriteFile(path, password.view(), 0600, config.uid, config.gid)) {
    throw Exception(String("Cannot write password to ") + path);
  }
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever the first difference.
  const std::size_t length = std::max(a.size(), b.size());
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

String hashEditorPassword(const String& password) {
  if (password.view().find('\0') != std::string_view::npos) cannotHash();
  // 256 is a multiple of the alphabet's 64 characters, so every one is equally likely.
  std::string setting(kHashPrefix);
  for (const char byte : randomBytes(kSaltLength)) {
    setting += kSaltAlphabet[static_cast<unsigned char>(byte) % kSaltAlphabet.size()];
  }
  std::optional<std::string> hash = cryptWith(password, setting.c_str());
  if (!hash || !hash->starts_with(setting)) cannotHash();
  return String(std::move(*hash));
}

bool editorPasswordMatches(const String& stored, const String& typed) {
  if (typed.view().find('\0') != std::string_view::npos) return false;
  if (!stored.startsWith(kHashPrefix)) return constantTimeEquals(stored.view(), typed.view());
  const std::optional<std::string> hash = cryptWith(typed, stored.c_str());
  return hash && constantTimeEquals(*hash, stored.view());
}

}  // namespace diduvuvir
