// DIDazozod: compares a written disc with its source.
//
//   DIDazozod [maxSpeed=N] [defaults=DIR] SOURCE DEVICE
//   DIDazozod -readISOHeader SECTOR DEVICE
//
// "defaults=DIR" names the directory whose contents the image maker added to the root of
// a data session beside the session's own files (the server's default files); they are
// compared against DIR instead of being reported as extra on the disc.
//
// The same program is installed as DIDazozod-dummy for simulated setups: the virtual
// drive's discs are files that it reads as it reads any disc. What it prints and the
// exit statuses are described in report.h and verify_modes.h.
#include <cstdio>
#include <string>
#include <vector>

#include "base/number.h"
#include "cancel_file.h"
#include "report.h"
#include "verify_error.h"
#include "verify_modes.h"

namespace diduvuvir::verify {

namespace {

constexpr const char* kUsage =
    "usage: DIDazozod [maxSpeed=N] [defaults=DIR] SOURCE DEVICE | "
    "DIDazozod -readISOHeader SECTOR DEVICE";

int run(const std::vector<std::string>& args, Report& report) {
  if (!args.empty() && args[0] == "-readISOHeader") {
    if (args.size() != 3) throw VerifyError(kUsage);
    std::optional<long> sector = parseNumber<long>(args[1], Minus::kAllowed);
    if (!sector) throw VerifyError("the sector " + args[1] + " is no number");
    return printISOHeader(*sector, args[2], report);
  }
  size_t at = 0;
  int maxSpeed = 0;
  const std::string kSpeed = "maxSpeed=";
  if (at < args.size() && args[at].compare(0, kSpeed.size(), kSpeed) == 0) {
    std::optional<int> speed = parseNumber<int>(args[at].substr(kSpeed.size()));
    if (!speed) throw VerifyError("the speed in " + args[at] + " is no number");
    maxSpeed = *speed;
    ++at;
  }
  std::string defaults;
  const std::string kDefaults = "defaults=";
  if (at < args.size() && args[at].compare(0, kDefaults.size(), kDefaults) == 0) {
    defaults = args[at].substr(kDefaults.size());
    if (defaults.empty()) throw VerifyError("defaults= names no directory");
    ++at;
  }
  if (args.size() - at != 2) throw VerifyError(kUsage);
  CancelFile cancel;
  return verifySource(args[at], args[at + 1], maxSpeed, defaults, report, cancel);
}

}  // namespace

}  // namespace diduvuvir::verify

int main(int argc, char** argv) {
  using namespace diduvuvir::verify;
  std::vector<std::string> args(argv + 1, argv + argc);
  Report report;
  try {
    return run(args, report);
  } catch (const VerifyError& e) {
    report.difference(e.what());
    return kTrouble;
  } catch (const Cancelled&) {
    // Not an "error:" line: a stop on request is no difference.
    report.note("cancelled");
    return kCancelled;
  } catch (const std::exception& e) {
    report.difference(e.what());
    return kTrouble;
  }
}
