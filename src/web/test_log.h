// Test helper: points the process-wide log at a fresh directory and reads back what was
// written, without the time and thread prefix.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace diduvuvir {

class LogCapture {
 public:
  explicit LogCapture(const char* debugCategories = "") {
    char pattern[] = "/tmp/webtestlogXXXXXX";
    dir_ = ::mkdtemp(pattern);
    theLog().setLogDir(String(dir_));
    theLog().setSupportForm(false);
    theLog().setLogLevel(1);
    theLog().setDebug(debugCategories);
    theLog().open(false);
    // Earlier tests in the same process may leave a pending "repeated" line; it is
    // written before this mark, and lines() starts after it.
    theLog().log(1, kMark);
  }
  ~LogCapture() {
    theLog().setDebug("");
    std::filesystem::remove_all(dir_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line written since the capture started, as "L<level> <text>".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/log");
    for (std::string line; std::getline(in, line);) {
      std::size_t level = line.find(" L");
      out.push_back(level == std::string::npos ? line : line.substr(level + 1));
      if (out.back() == std::string("L1 ") + kMark) out.clear();
    }
    return out;
  }

 private:
  static constexpr const char* kMark = "--- log capture ---";

  std::string dir_;
};

}  // namespace diduvuvir
