/*
 * Picks the server for a job from status documents that are already in hand, so nothing here
 * touches the network. chooseServer goes through the servers in order, has jobsAhead find the
 * shortest wait among the writers that take the medium, and keeps the lowest. Each server that
 * cannot serve leaves a line of explanation, which is used only when no server is left to choose.
 */
#include "client/server_choice.h"

#include <limits>

namespace diduvuvir::client {

using nlohmann::json;

bool writesMedium(const std::string& media, const std::string& medium) {
  const std::string wanted = medium.empty() ? "CD-R" : medium;
  std::size_t from = 0;
  // The bound includes media.size(), so an empty list gets one pass with an empty item. That
  // matches nothing, because `wanted` is never empty.
  while (from <= media.size()) {
    std::size_t end = media.find(',', from);
    if (end == std::string::npos) end = media.size();
    std::string item = media.substr(from, end - from);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item == wanted) return true;
    // Searching back from position 0 tests the start only. The hyphen keeps "CD" to names such as
    // "CD-R" and "CD-RW"; the plus forms of DVD need the test below.
    if ((wanted == "CD" || wanted == "DVD") && item.rfind(wanted + "-", 0) == 0) return true;
    if (wanted == "DVD" && item.rfind("DVD+", 0) == 0) return true;
    from = end + 1;
  }
  return false;
}

namespace {

// Jobs ahead of a new one on the server's best writer for the medium, or nothing when
// it has none.
std::optional<long> jobsAhead(const json& status, const std::string& medium) {
  if (!status.is_object() || !status.contains("writers") || !status["writers"].is_array()) {
    return std::nullopt;
  }
  std::optional<long> best;
  for (const json& w : status["writers"]) {
    if (!w.is_object() || !w.contains("media") || !w["media"].is_string()) continue;
    if (!writesMedium(w["media"].get<std::string>(), medium)) continue;
    long ahead = 0;
    // A writer without a queue array counts as 0 here, and the activity check below may still
    // raise it to 1.
    if (w.contains("queue") && w["queue"].is_array()) ahead = static_cast<long>(w["queue"].size());
    const bool free = w.contains("activityCode") && w["activityCode"].is_number() &&
                      w["activityCode"].get<int>() == 0;
    // A busy writer's own job is in its queue; count the job itself when it is not.
    if (!free && ahead == 0) ahead = 1;
    if (!best || ahead < *best) best = ahead;
  }
  return best;
}

}  // namespace

ServerChoice chooseServer(const std::vector<ServerStatus>& servers, const std::string& medium) {
  std::optional<ServerChoice> choice;
  long bestAhead = std::numeric_limits<long>::max();
  std::string problems;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const ServerStatus& s = servers[i];
    if (!s.status) {
      problems += "\n  " + s.server + ": " + s.problem;
      continue;
    }
    const std::optional<long> ahead = jobsAhead(*s.status, medium);
    if (!ahead) {
      problems += "\n  " + s.server + ": no writer for " + (medium.empty() ? "CD-R" : medium);
      continue;
    }
    // The strict comparison settles ties: with waits of 1, 0 and 0 the second server is taken and
    // the third cannot replace it.
    if (*ahead < bestAhead) {
      bestAhead = *ahead;
      choice = ServerChoice{i, *ahead == 0   ? "a free writer"
                               : *ahead == 1 ? "1 job ahead"
                                             : std::to_string(*ahead) + " jobs ahead"};
    }
  }
  if (!choice) throw NoServer("no server can take the job:" + problems);
  return *choice;
}

}  // namespace diduvuvir::client
