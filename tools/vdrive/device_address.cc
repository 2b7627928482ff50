/*
 * Recognizes the form of a device argument by its prefix and reduces it to a drive number, with
 * parseDevice() leaving the comma form to busTarget().
 */
#include "device_address.h"

#include <string_view>

#include "base/number.h"

namespace diduvuvir::vdrive {

namespace {

// "b,t,l" with bus 0 and lun 0 names drive t.
std::optional<int> busTarget(const std::string& text) {
  size_t first = text.find(',');
  size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return std::nullopt;
  std::optional<int> bus = parseNumber<int>(text.substr(0, first));
  std::optional<int> target = parseNumber<int>(text.substr(first + 1, second - first - 1));
  std::optional<int> lun = parseNumber<int>(text.substr(second + 1));
  // "0,3,0" gives 3, while "1,3,0" and "0,3,1" name no drive.
  if (!bus || !target || !lun || *bus != 0 || *lun != 0) return std::nullopt;
  return *target;
}

}  // namespace

std::optional<Target> parseDevice(const std::string& dev) {
  Target target;
  std::optional<int> n;
  if (dev.rfind("ATAPI:", 0) == 0) {
    target.addressing = Addressing::kATAPI;
    n = busTarget(dev.substr(6));
  } else if (dev.rfind("/dev/scd", 0) == 0 || dev.rfind("/dev/sr", 0) == 0) {
    target.addressing = Addressing::kDeviceFile;
    // The number starts at index 8 in /dev/scd2 and at 7 in /dev/sr2; the character at index 6,
    // 'c' or 'r', tells them apart.
    n = parseNumber<int>(std::string_view(dev).substr(dev[6] == 'c' ? 8 : 7));
  } else {
    n = busTarget(dev);
  }
  if (!n || *n < 0) return std::nullopt;
  target.drive = *n;
  return target;
}

}  // namespace diduvuvir::vdrive
