// The subcommands of zelvar, each a function from its options to an exit status. They
// put the library's parts together: plan, choose a server, connect and log in, upload,
// set the options, run the job, report. Everything the user sees goes through the
// event sink of the chosen output form.
#pragma once

#include <string>
#include <vector>

#include "client/disc_options.h"

namespace diduvuvir::client {

// Exit statuses besides the job outcomes' (0, 1, 3, 4, 130).
constexpr int kUsageError = 2;

struct GlobalOptions {
  std::string servers;  // "host[:port]" or a comma-separated list
  std::string user;     // empty: anonymous
  std::string passwordFile;
  bool quiet = false;
  bool json = false;
  bool verbose = false;
};

struct BurnRequest {
  std::vector<std::string> paths;
  bool audio = false;
  bool image = false;  // the one path is an ISO image
  bool localLink = false;
  std::string title;  // CD-TEXT album title
  std::string performer;
  std::string session;  // reopen or create this named session
  DiscOptions disc;
  bool acceptMedium = false;
  bool acceptBlank = false;
  bool acceptAnyKey = false;
};

int runBurn(const GlobalOptions& global, const BurnRequest& request);
int runImage(const GlobalOptions& global, const BurnRequest& request, const std::string& output);
int runBlank(const GlobalOptions& global, const std::string& mode, const std::string& medium);
int runCopy(const GlobalOptions& global, int copies, bool verify, const std::string& medium);
int runSessions(const GlobalOptions& global);
int runProjectSave(const GlobalOptions& global, const std::string& name, const std::string& file);
int runProjectLoad(const GlobalOptions& global, const std::string& name);
int runProjectList(const GlobalOptions& global);
int runAccountNew(const GlobalOptions& global, const std::string& id, const std::string& email);
int runAccountPassword(const GlobalOptions& global, const std::string& newPasswordFile);
int runStatus(const GlobalOptions& global);

}  // namespace diduvuvir::client
