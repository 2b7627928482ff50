// Small stream and file helpers.
#pragma once

#include <cstdio>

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

// Waits until the stream's descriptor is readable or `seconds` have passed; an
// interrupted wait goes on with the time left. Returns the select result: positive
// when readable, 0 on time-out, -1 on error.
int waitReadable(std::FILE* stream, int seconds);

// Sets close-on-exec on a descriptor so that children never inherit it. Returns fd.
int setCloseOnExec(int fd);

}  // namespace diduvuvir
