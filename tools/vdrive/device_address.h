// The ways a command line names a virtual drive: the bus address 0,N,0, the same with the
// ATAPI: transport in front, and the device files /dev/scdN and /dev/srN all name drive N.
#pragma once

#include <optional>
#include <string>

namespace diduvuvir::vdrive {

// How the device argument named the drive; the real tools greet each way differently.
enum class Addressing { kBus, kATAPI, kDeviceFile };

struct Target {
  int drive = -1;
  Addressing addressing = Addressing::kBus;
};

// The drive `dev` names, or nullopt when it is no drive address at all (a bus other than
// 0, a lun other than 0, another device file, a plain path). Whether the drive exists is
// the caller's question.
std::optional<Target> parseDevice(const std::string& dev);

}  // namespace diduvuvir::vdrive
