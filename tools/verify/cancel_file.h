// The stop request a caller that cannot signal us leaves behind: a file named
// "/tmp/ZLVcancel-" followed by our process id. The server creates it when its kill
// fails, which happens when the verifier runs under another user id.
//
// Only a regular file counts, and the name is examined with lstat, never followed: /tmp
// is everybody's, and a link planted there must neither stop the verifier nor make it
// touch what the link points to.
#pragma once

#include <chrono>
#include <string>

namespace diduvuvir::verify {

class CancelFile {
 public:
  // Watches "/tmp/ZLVcancel-<pid>" of this process.
  CancelFile();
  // Watches `path` instead (tests).
  explicit CancelFile(std::string path);

  // Whether the stop request is there now. A request found is removed (best effort:
  // the caller may own it) so that a later process given the same id is not stopped.
  bool requested();
  // Throws Cancelled when the request is there. Looks at the file at most every 50 ms,
  // so it may be called for every block read; the first call always looks.
  void poll();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::chrono::steady_clock::time_point nextLook_{};
};

}  // namespace diduvuvir::verify
