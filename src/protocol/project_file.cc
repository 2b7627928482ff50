/*
 * Records lines in a hidden temporary file that the constructor creates and append fills through a
 * stdio stream. The destructor syncs, closes and renames it over the project. If one of these last
 * steps fails, it removes the temporary file instead.
 */
#include "protocol/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/exception.h"
#include "base/log.h"

namespace diduvuvir {

namespace {

// Projects are created with the permissions a file made with the usual umask has.
constexpr mode_t kProjectMode = 0644;

}  // namespace

ProjectFile::ProjectFile(const String& path) : path_(path) {
  const std::string& text = path.str();
  const std::size_t slash = text.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : text.substr(0, slash);
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  // "/srv/p" gives "/srv/.p.tmpXXXXXX"; staying in the same directory lets the rename replace the
  // project in one step.
  std::string pattern = dir + "/." + base + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // O_EXCL: a link planted under the name is never followed.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.isOpen()) throw Exception("Cannot open " + path);
  temporary_ = String(name.data());
  ::fchmod(fd.get(), kProjectMode);
  file_.reset(::fdopen(fd.get(), "w"));
  // The destructor does not run when the constructor throws, so the file has to be removed here.
  if (!file_) {
    ::unlink(temporary_.c_str());
    throw Exception("Cannot open " + path);
  }
  // The stream now owns the descriptor; without this it would be closed twice.
  fd.release();
}

ProjectFile::~ProjectFile() {
  bool kept = std::fflush(file_.get()) == 0 && ::fsync(fileno(file_.get())) == 0;
  // fclose stands first so that the stream is closed even after a failed sync.
  kept = std::fclose(file_.release()) == 0 && kept;
  if (kept && ::rename(temporary_.c_str(), path_.c_str()) == 0) return;
  theLog().log(3, "project " + path_ + " not saved");
  ::unlink(temporary_.c_str());
}

void ProjectFile::append(const char* line) {
  std::fputs(line, file_.get());
  std::fputc('\n', file_.get());
}

}  // namespace diduvuvir
