// The options of a write as the user gives them, and the option commands that set them
// on the server. The server resets its options whenever a session is opened, so these
// are sent after "newSession"/"openSession" and right before the job.
#pragma once

#include <string>
#include <vector>

namespace diduvuvir::client {

struct DiscOptions {
  std::string medium;  // "" leaves the server's default (a CD-R)
  int speed = 0;       // 0: the server's default speed
  int copies = 0;      // 0: one
  bool verify = false;
  std::string volumeId;
  bool joliet = false;
  bool rockRidge = false;
  bool hfs = false;
  std::string bootImage;  // a path inside the session
  bool multi = false;     // leave the disc open for another session
  bool dao = false;
  bool close = false;     // close the disc
  bool dummy = false;     // a write with the laser off
  std::string key;        // the key written into the image
  std::string acceptKey;  // the key a written disc must carry to be written again
  bool offline = false;   // the server goes on without the client once the disc is in
};

// The option commands for `options`, in the order they must be sent (the accepted key
// before the written key: "setAcceptKey" sets both). Arguments are encoded; throws
// EncodingError for a text that cannot be sent.
std::vector<std::string> optionCommands(const DiscOptions& options);

// The job command that writes the session.
std::string burnCommand(const DiscOptions& options);

}  // namespace diduvuvir::client
