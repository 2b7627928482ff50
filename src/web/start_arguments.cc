/*
 * Keeps one client's start-file arguments between two requests. take() cuts them from the URI and
 * stores them with client and time; insertInto() later copies them into a page for the same
 * client. Reading leaves the slot filled, so a following take() has to wait until the content is
 * old enough to be replaced.
 */
#include "web/start_arguments.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/html.h"

namespace diduvuvir {

namespace {

// A steady clock, so setting the system time does not change the age of the slot.
std::time_t monotonicSeconds() {
  return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

}  // namespace

StartArguments::StartArguments()
    : StartArguments(&monotonicSeconds,
                     [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

StartArguments::StartArguments(Clock clock, Sleep sleepOneSecond)
    : clock_(std::move(clock)), sleep_(std::move(sleepOneSecond)) {}

void StartArguments::take(const String& client, String& uri) {
  const int at = uri.indexOf(".jnlp?");
  if (at < 0) return;
  const String list = uri.substring(at + 6);
  uri = uri.substring(0, at + 5);

  String arguments;
  // Empty parts count too: "a&&b" gives three elements.
  for (int start = 0;;) {
    const int amp = list.indexOf("&", start);
    const int end = amp < 0 ? list.length() : amp;
    // Escaped: the start file is XML, and the text is the client's.
    arguments +=
        String("<argument>") + htmlEscape(list.substring(start, end)) + "</argument>\n\t\t";
    if (amp < 0) break;
    start = amp + 1;
  }

  std::unique_lock<std::mutex> guard(lock_);
  while (!pendingArguments_.isEmpty()) {
    if (clock_() - pendingTime_ > kTakeOverSeconds) {
      pendingArguments_ = "";
      break;
    }
    // Released while sleeping, so pages can still be served. Another take() may fill the slot
    // meanwhile, hence the new check after locking.
    guard.unlock();
    sleep_();
    guard.lock();
  }
  pendingArguments_ = arguments;
  pendingClient_ = client;
  pendingTime_ = clock_();
}

bool StartArguments::insertInto(StringBuffer& page, const String& client) {
  String arguments;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pendingArguments_.isEmpty() || !pendingClient_.equals(client) ||
        clock_() - pendingTime_ > kValidSeconds) {
      return false;
    }
    // Copied under the lock, so the page and the log are handled without it.
    arguments = pendingArguments_;
  }
  const int at = page.indexOf("<argument>");
  if (at < 0) return false;
  page.insert(at, arguments.view());
  // One log line: the separators between the elements become blanks.
  std::string line = arguments.str();
  for (char& c : line) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  theLog().log(1, String("Insert args: ") + line);
  return true;
}

StartArguments& StartArguments::processSlot() {
  static StartArguments slot;
  return slot;
}

}  // namespace diduvuvir
