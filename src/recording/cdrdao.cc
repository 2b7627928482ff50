/*
 * Parses each output line before handing it on; the final null is skipped.
 */
#include "recording/cdrdao.h"

namespace diduvuvir {

const char* Cdrdao::nextLine(int timeout) {
  const char* line = Process::nextLine(timeout);
  if (line != nullptr) parser_.onLine(line);
  return line;
}

}  // namespace diduvuvir
