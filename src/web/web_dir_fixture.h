// Test helper: a web directory of its own in a temporary directory, removed afterwards,
// with small files written into it by the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "web/accept_language.h"

namespace diduvuvir {

class WebDirFixture {
 public:
  WebDirFixture() {
    char pattern[] = "/tmp/webdirXXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~WebDirFixture() { std::filesystem::remove_all(dir_); }
  WebDirFixture(const WebDirFixture&) = delete;
  WebDirFixture& operator=(const WebDirFixture&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `text` to `name` under the directory, making the directories on the way.
  void write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::string dir_;
};

// Languages as a browser sends them: each element of an Accept-Language value.
inline AcceptLanguage languages(std::initializer_list<const char*> elements) {
  AcceptLanguage result;
  for (const char* element : elements) result.add(element);
  return result;
}

}  // namespace diduvuvir
