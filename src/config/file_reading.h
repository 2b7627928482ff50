// Reading host files and directories for the configuration checks.
//
// Every file and directory is opened close-on-exec, so that a child another thread
// starts meanwhile never inherits it, and is closed before the call returns. None of
// these throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

// The bytes of `path` from its start, at most `limit` of them (all of them by default);
// none when the file cannot be opened or a read fails.
std::optional<std::string> readFileText(const String& path,
                                        std::size_t limit = static_cast<std::size_t>(-1));

// True when `path` opens for reading with the process's effective rights.
bool opensForReading(const String& path);

// The names in the directory `path` except "." and ".."; none when it cannot be opened.
// The directory is closed before the caller goes on, so a walk down a deep tree never
// holds many descriptors at once.
std::optional<std::vector<std::string>> directoryEntries(const String& path);

}  // namespace diduvuvir
