// Small stream and file helpers.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string_view>

namespace diduvuvir {

// Reads and discards `count` bytes in chunks of at most 16384; stops early at end of file.
void skipBytes(std::FILE* stream, long long count);

// Strips blanks and tabs at both ends and compares ignoring case: "1", "on", "true" are
// true, "0", "off", "false" false. Anything else throws Exception "invalid boolean".
bool parseBoolean(const char* text);

// Creates, mode 0700, every directory named by a prefix of `path` that ends just before a
// '/', shortest first; failures (existing directories) are ignored. The last component
// is not created. Paths longer than 1023 characters are cut there.
void mkParentDirs(const char* path);

// Sets close-on-exec on a descriptor so that children never inherit it. Returns fd.
int setCloseOnExec(int fd);

// True when `path` names something that exists (stat succeeds, links followed).
bool fileExists(const char* path);

// Writes all of `text` to `fd`, going on after interrupted and partial writes; false on
// a write error.
bool writeAll(int fd, std::string_view text);

// Blocks SIGPIPE in the calling thread while it lives, and on the way out discards a
// SIGPIPE that a write to a gone reader raised meanwhile, so that feeding a child that
// exits without reading (a mail program, say) never ends the thread, whatever the
// process's disposition of the signal.
class SigpipeBlocker {
 public:
  SigpipeBlocker();
  ~SigpipeBlocker();
  SigpipeBlocker(const SigpipeBlocker&) = delete;
  SigpipeBlocker& operator=(const SigpipeBlocker&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace diduvuvir
