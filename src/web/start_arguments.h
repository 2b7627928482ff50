// StartArguments: the slot that carries the arguments of a start file of the browser
// client from the request that names them to the launcher's own request for the file.
//
// The client page links to name.jnlp?a&b; the launcher then fetches name.jnlp again
// without the arguments. take() parks "a&b" (as <argument> elements) for the client
// that sent them, and the start files served to that client within kValidSeconds get
// them in front of their first <argument>. Serving does not empty the slot: a launcher
// may fetch the file more than once.
//
// One slot serves the process (processSlot()); it is shared by all connection threads
// and guarded by its own mutex, held only while the slot is read or written, never while
// waiting.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>

#include "base/string_buffer.h"
#include "base/string_class.h"

namespace diduvuvir {

class StartArguments {
 public:
  // A filled slot is overwritten by the next take() once it is older than this.
  static constexpr int kTakeOverSeconds = 10;
  // Start files served this long after the filling still receive the arguments.
  static constexpr int kValidSeconds = 19;

  using Clock = std::function<std::time_t()>;
  using Sleep = std::function<void()>;

  // A free slot; the defaults are the system's monotonic seconds and a sleep of one
  // second. Tests pass their own.
  StartArguments();
  StartArguments(Clock clock, Sleep sleepOneSecond);
  StartArguments(const StartArguments&) = delete;
  StartArguments& operator=(const StartArguments&) = delete;

  // When `uri` contains ".jnlp?", cuts it just after ".jnlp" and parks the text after
  // the '?', split at each '&', as "<argument>" + part + "</argument>\n\t\t" elements for
  // `client`. A slot that is still filled and not older than kTakeOverSeconds is waited
  // for in one-second steps. Otherwise nothing happens.
  void take(const String& client, String& uri);

  // Inserts the parked arguments in front of the first "<argument>" of `page` when they
  // were parked by `client` at most kValidSeconds ago, and logs "Insert args: " and the
  // arguments at level 1; returns whether it did. A page without "<argument>" receives
  // nothing.
  bool insertInto(StringBuffer& page, const String& client);

  // The slot of the process.
  static StartArguments& processSlot();

 private:
  Clock clock_;
  Sleep sleep_;
  std::mutex lock_;
  String pendingArguments_;
  String pendingClient_;
  std::time_t pendingTime_ = 0;
};

}  // namespace diduvuvir
