// Which of several servers takes a job: the one with a free writer for the medium and
// the shortest queue, read from each server's /status.json. A pure function of the
// status documents, so the rules are tested as a table.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace diduvuvir::client {

struct ServerStatus {
  std::string server;                    // as the user named it
  std::optional<nlohmann::json> status;  // nothing when it could not be read
  std::string problem;                   // why not, for the message
};

struct ServerChoice {
  std::size_t index = 0;
  std::string reason;  // "a free writer", "2 jobs waiting", for the user
};

// No server can take the job; the message lists why for each.
class NoServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a writer whose "media" text is `media` ("CD-R, CD-RW, DVD+R") writes `medium`
// ("" means CD-R; "CD" and "DVD" any medium of the kind).
bool writesMedium(const std::string& media, const std::string& medium);

// The server for a job on `medium`: among those with a writer for it, the one with a
// free writer with an empty queue, else the one whose best writer has the fewest jobs
// before this one (the running one counted); ties go to the earlier in the list.
// Throws NoServer.
ServerChoice chooseServer(const std::vector<ServerStatus>& servers, const std::string& medium);

}  // namespace diduvuvir::client
