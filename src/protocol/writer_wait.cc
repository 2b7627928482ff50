#include "protocol/writer_wait.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "base/split_words.h"
#include "protocol/command_connection.h"
#include "protocol/option_set.h"
#include "recording/mkisofs.h"
#include "writers/queue.h"

namespace diduvuvir {

namespace {

// A writer number after the "W" of a forwarded command: decimal digits, a leading '-'
// allowed (no writer has such a number, so the line stays with this connection).
// Throws "invalid integer <" + rest + ">" for anything else, a number beyond int too.
int parseWriterNumber(const std::string& rest) {
  if (const auto n = parseNumber<int>(rest, Minus::kAllowed)) return *n;
  throw Exception("invalid integer <" + String(rest) + ">");
}

}  // namespace

bool WriterWait::filterCancel(bool lineReady) {
  WriterState& own = writers_.requireHeld();
  CommandInput& input = connection_.input();
  String text = own.takeForwardedCommand();
  const bool fromRecord = !text.isEmpty();
  if (!fromRecord && input.pending() && connection_.onOwnThread() && !connection_.isOffline()) {
    // A line the job read between its steps (a write looks for the client's cancel) is
    // the wait's to serve before any line after it; reading on would lose it.
    text = input.line();
  } else if (!fromRecord) {
    if (!lineReady || !connection_.onOwnThread()) return false;
    switch (input.readLineNow()) {
      case CommandInput::LineNow::kEnd:
        return true;  // the client is gone: the wait ends
      case CommandInput::LineNow::kNotYet:
        return false;  // the rest of the line comes at a later look
      case CommandInput::LineNow::kLine:
        break;
    }
    input.setPending(true);
    text = input.line();
  }
  return filterLine(&own, std::move(text), fromRecord);
}

bool WriterWait::filterLine(WriterState* own, String text, bool fromRecord) {
  CommandInput& input = connection_.input();
  const std::vector<std::string> words = splitWords(text.view(), " \t\r\n");
  std::size_t first = 0;
  if (!words.empty() && words[0].size() >= 2 && words[0][0] == 'W') {
    int n;
    try {
      n = parseWriterNumber(words[0].substr(1));
    } catch (const Exception&) {
      // The error ends the waiting job and is the reply to this line.
      if (!fromRecord) input.setPending(false);
      throw;
    }
    if ((own != nullptr && n == own->index()) || n < 0 || n >= WriterState::kRecords) {
      first = 1;
    } else {
      // Another writer of this connection (one of its workers holds it) serves the text;
      // a writer held for anyone else is not this client's to steer. The refusal ends
      // the waiting job, as a bad writer number does, and keeps the replies in order.
      const bool forwarded = writers_.at(n).forwardFrom(holder_, text);
      if (!fromRecord) input.setPending(false);
      if (!forwarded) {
        theLog().log(3, "Server::filterCancel: not forwarded to writer " + String() + n);
        if (!fromRecord) throw Exception("Has no writer W" + String() + n);
      }
      return false;
    }
  }
  const String word = first < words.size() ? String(words[first]) : String();
  // A forwarded text must not drop a line of this connection's own client.
  const auto served = [&input, fromRecord] {
    if (!fromRecord) input.setPending(false);
  };

  // The jobs of a parallel burn read the options on their own threads meanwhile.
  SessionOptions& options = options_.values();
  std::unique_lock guard(options_.lock());
  if (word.equalsIgnoreCase("setBurnOffline")) {
    theLog().log(3, "Server::filterCancel: setBurnOffline");
    connection_.goOfflineSilently();
    options.burnOffline = true;
    return false;  // the line stays pending and is dispatched, silently, later
  }
  if (word.equalsIgnoreCase("setAcceptEmptyCD")) {
    theLog().log(3, "Server::filterCancel: setAcceptEmptyCD");
    options.rejectEmptyCD = false;
  } else if (word.equalsIgnoreCase("setAcceptKey") || word.equalsIgnoreCase("setAcceptKey2")) {
    // Cut as "setAcceptKey" cuts it, before a whole character: as the key was written.
    const String key =
        Mkisofs::cut(first + 1 < words.size() ? String(words[first + 1]) : String("default"),
                     OptionSet::kMaxKeyLength);
    theLog().log(3, "Server::filterCancel: setAcceptKey2 <" + key + ">");
    options.acceptKey = key;
  } else if (word.equalsIgnoreCase("setAcceptMedium")) {
    theLog().log(3, "Server::filterCancel: setAcceptMedium");
    // Without a writer there is no medium type to take over.
    if (own != nullptr) options.medium = own->mediumType();
  } else if (word.equalsIgnoreCase("setAcceptWithoutUserID")) {
    theLog().log(3, "Server::filterCancel: setAcceptWithoutUserID");
    options.rejectWithoutUserID = false;
  } else {
    return true;  // anything else ends the wait; a client line stays pending
  }
  guard.unlock();
  served();
  if (own != nullptr) hooks_.loadTray(*own);
  return false;
}

int WriterWait::waitForService(Queue& queue, int limit, int job) {
  return waitForService(queue, limit, job, nullptr);
}

int WriterWait::waitForService(Queue& queue, int limit, int job,
                               const std::function<bool()>& stop) {
  theLog().log(2, "Server::waitForService " + String() + limit);
  CommandInput& input = connection_.input();
  int rank = queue.getRank(job);
  int best = rank + 1;
  bool cancelled = false;
  while (rank > limit) {
    if (rank < best) {
      theLog().log(3,
                   "Server::waitForService until " + String() + (limit + 1) + " now " + (rank + 1));
      connection_.sendLine("HINT", "rank %d", rank - limit);
    }
    if (connection_.isOffline() || !connection_.onOwnThread()) {
      // A worker cannot read the client: only the connection's thread serves its lines.
      connection_.flushReplies();
      if (stop && stop()) {
        cancelled = true;
      } else {
        ::sleep(1);
      }
    } else {
      hooks_.reportWriters();
      const bool ready = input.lineReadable(1);
      WriterState* own = writers_.held();
      if (own != nullptr) {
        cancelled = filterCancel(ready);
      } else if (ready && connection_.onOwnThread()) {
        // Waiting for a place among the sessions: no writer is held, so only the
        // client's own lines count.
        if (!input.readLine()) {
          cancelled = true;  // the client is gone
        } else {
          input.setPending(true);
          cancelled = filterLine(nullptr, String(input.line()), false);
        }
      }
    }
    best = rank;
    rank = queue.getRank(job);
    if (rank > limit && cancelled) {
      theLog().log(2, "Server::waitForService cancelled");
      return 1;
    }
  }
  if (cancelled) {
    theLog().log(2, "Server::waitForService cancelled");
    return 1;
  }
  theLog().log(2, "Server::waitForService " + String() + rank + " <= " + limit);
  return 0;
}

}  // namespace diduvuvir
