// Writer detection: the cdrecord bus scans, the IDE drive list of the root gate, the
// writer records with their speed items, the inquiry names and the raw devices.

#include "config/writer_detection.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/number.h"
#include "base/process.h"
#include "base/string_tokenizer.h"
#include "config/config.h"
#include "config/config_item.h"
#include "config/file_access.h"

namespace diduvuvir {

namespace {

// One line of "ZLVrootGate -listIDEDevices": device path, media, driver.
struct IdeDevice {
  String path;
  String media;
  String driver;
};

// An IDE CD drive that the kernel drives itself (not through SCSI emulation), which
// cdrecord's plain scan does not see.
bool isIdeCdDrive(const IdeDevice& device) {
  return device.media.equals("cdrom") && device.driver.startsWith("ide-cd");
}

// Runs the root gate's IDE listing and returns the lines of three words. Its exit code
// does not matter: a host without IDE drives (or without the gate) simply lists nothing.
std::vector<IdeDevice> listIdeDevices(const String& rootGate) {
  std::vector<IdeDevice> devices;
  Process process(rootGate);
  process.addArg(String("-listIDEDevices"));
  process.logArgs();
  process.start(static_cast<const char*>(nullptr));
  while (const char* line = process.nextLine(0)) {
    theLog().log(5, String(line));
    StringTokenizer words(line, " \t");
    IdeDevice device;
    if (!words.hasMoreTokens()) continue;
    device.path = words.nextToken();
    if (!words.hasMoreTokens()) continue;
    device.media = words.nextToken();
    if (!words.hasMoreTokens()) continue;
    device.driver = words.nextToken();
    devices.push_back(std::move(device));
  }
  process.getResult();
  return devices;
}

// Parses "b,t,l" after leading white space: three decimal numbers separated by commas,
// none above a million (no bus address is that large). What follows the third number
// is the rest of the line.
bool parseBusAddress(const char* line, int& bus, int& target, int& lun) {
  std::string_view text(line);
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  int* fields[3] = {&bus, &target, &lun};
  for (int i = 0; i < 3; ++i) {
    const bool last = i == 2;
    const std::size_t end = last ? text.find_first_not_of("0123456789") : text.find(',');
    if (!last && end == std::string_view::npos) return false;
    const std::optional<int> value = parseNumber<int>(text.substr(0, end));
    if (!value || *value > 1000000) return false;
    *fields[i] = *value;
    if (!last) text.remove_prefix(end + 1);
  }
  return true;
}

// Writes some medium: one of the six writing speeds is not 0.
bool writesSomething(const WriterRecord& record) {
  return record.speedCDR != 0 || record.speedCDRW != 0 || record.speedDVDR != 0 ||
         record.speedDVDRW != 0 || record.speedDVDplusR != 0 || record.speedDVDplusRW != 0;
}

// Drains a child's remaining output, so that collecting it cannot block on a full pipe.
void drain(Process& process) {
  while (process.nextLine(0) != nullptr) {
  }
}

// Creates the Integer item `name` with `value` unless it exists (the configuration file
// or an earlier detection may have made it already; its value is then left alone).
void createSpeedItem(Config& config, const String& name, int value) {
  if (config.find(name) < 0) config.addItem(ConfigItem::makeInteger(name, value));
}

}  // namespace

void WriterDetection::detectWriters() {
  config_.canReadCD = false;
  config_.writerCount = 0;
  for (WriterRecord& record : config_.writers) record.rawDevice = "";
  config_.maxSpeedOfAll = 1;

  const String rootGate = settings::rootGatePath(config_);
  int ideDrives = 0;
  String hints;
  for (const IdeDevice& device : listIdeDevices(rootGate)) {
    if (!isIdeCdDrive(device)) continue;
    ++ideDrives;
    const int slash = device.path.lastIndexOf("/");
    if (!hints.isEmpty()) hints += " ";
    hints += device.path.substring(slash + 1) + "=ide-scsi";
    theLog().log(3,
                 String("Config::detectWriters(): IDE drive ") + device.path + " " + device.driver);
  }

  const String cdrecord = settings::toolPath(config_, settings::Tool::kCdrecord);
  bool scanFailed;
  {
    Process process(cdrecord);
    process.addArg(String("-scanbus"));
    process.logArgs();
    process.start(static_cast<const char*>(nullptr));
    scanDrives(process, "");
    drain(process);
    scanFailed = process.getResult() != 0;
  }

  if (ideDrives > 0) {
    const int firstAtapi = config_.writerCount;
    {
      Process process(cdrecord);
      process.addArg(String("dev=ATAPI"));
      process.addArg(String("-scanbus"));
      process.logArgs();
      process.start(static_cast<const char*>(nullptr));
      scanDrives(process, "ATAPI");
      drain(process);
      process.getResult();  // a failing ATAPI scan only means no ATAPI drives
    }
    if (settings::ATAPIRawDeviceSupport(config_)) {
      // The ATAPI scan lists the IDE drives in the order the kernel lists them, so the
      // k-th IDE CD drive is the k-th record of that scan; address it directly.
      int k = 0;
      for (const IdeDevice& device : listIdeDevices(rootGate)) {
        if (!isIdeCdDrive(device)) continue;
        const int index = firstAtapi + k++;
        if (index >= config_.writerCount) {
          theLog().log(2, String("Config::detectWriters(): IDE drive ") + device.path +
                              " has no ATAPI record, ignored");
          continue;
        }
        config_.writers[index].device = device.path;
        config_.writers[index].rawDevice = device.path;
        theLog().log(3, String("ATAPI: ") + device.path);
      }
    }
  }

  for (int i = 0; i < config_.writerCount; ++i) {
    for (int j = i + 1; j < config_.writerCount; ++j) {
      const bool iWrites = writesSomething(config_.writers[i]);
      const bool jWrites = writesSomething(config_.writers[j]);
      if ((iWrites && !jWrites) ||
          (iWrites == jWrites &&
           settings::writerSpeed(config_, config_.writers[i].key, "CD-R") <
               settings::writerSpeed(config_, config_.writers[j].key, "CD-R"))) {
        std::swap(config_.writers[i], config_.writers[j]);
      }
    }
  }

  theLog().log(2, String("writers = ") + config_.writerCount);

  if (!scanFailed && config_.writerCount > 0) {
    const String spool = withoutTrailingSlashes(settings::spoolDir(config_));
    for (int i = 0; i < config_.writerCount; ++i) {
      WriterRecord& record = config_.writers[i];
      if (record.rawDevice.isEmpty())
        throw Exception(String("Cannot find writer ") + record.device);
      record.imageFile = spool + "/" + "cdimage" + i + ".iso";
      theLog().log(2,
                   String("writer = ") + record.device + ", writerRawDevice = " + record.rawDevice);
    }
    return;
  }

  const String hint =
      hints.isEmpty()
          ? String(
                "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">"
                "simulation mode</a>!")
          : String("Add \"") + hints + "\" to your kernel boot parameters!";
  if (scanFailed) throw Exception(String("Error running \"cdrecord -scanbus\""), hint);
  throw Exception(String("Cannot autodetect a writer."), hint);
}

void WriterDetection::scanDrives(Process& process, const char* prefix) {
  const bool atapi = prefix != nullptr && prefix[0] != '\0';
  int added = 0;
  while (const char* line = process.nextLine(0)) {
    const std::string_view text(line);
    // Drives cdrecord reaches over ATA are found by the ATAPI scan.
    if (!atapi && text.starts_with("devname: ") && text.find("ATA") != std::string_view::npos) {
      return;
    }
    if (text.find("CD-ROM") == std::string_view::npos &&
        text.find("WORM") == std::string_view::npos) {
      continue;
    }
    theLog().log(3, String(text));

    int bus, target, lun;
    if (!parseBusAddress(line, bus, target, lun)) continue;
    String device = atapi ? String(prefix) + ":" : String();
    device += String() + bus + "," + target + "," + lun;

    // Vendor and model: from the first quote up to the fourth quote of the line.
    const std::size_t first = text.find('\'');
    if (first == std::string_view::npos) continue;
    std::size_t end = first;
    for (int quotes = 0; end < text.size(); ++end) {
      if (text[end] == '\'' && ++quotes == 4) {
        ++end;
        break;
      }
    }
    const std::string_view driveText = text.substr(first, end - first);
    String keyBase("device.");
    String displayName;
    for (char c : driveText) {
      if (c == '\'') continue;
      displayName += c;
      if (static_cast<unsigned char>(c) > ' ' && c != '=') keyBase += c;
    }

    // Number identical drives; a drive the ATAPI scan sees again after the plain scan
    // found it through SCSI emulation is the same drive.
    bool seenBefore = false;
    String key;
    for (int number = 1;; ++number) {
      key = keyBase + "-" + number;
      int existing = -1;
      for (int r = 0; r < config_.writerCount; ++r) {
        if (config_.writers[r].key.equals(key)) {
          existing = r;
          break;
        }
      }
      if (existing < 0) break;
      if (atapi && !config_.writers[existing].device.startsWith("ATAPI")) {
        seenBefore = true;
        break;
      }
    }
    if (seenBefore) continue;

    if (config_.writerCount >= Config::kMaxWriters) {
      theLog().log(2, String("Config::scanDrives(): more than ") + Config::kMaxWriters +
                          " drives, ignored: " + String(text));
      continue;
    }

    // Each drive needs its eight speed items; a drive whose items no longer fit into the
    // table is left out like a drive beyond the writer table, instead of turning the
    // whole configuration into an error.
    int missingItems = 0;
    for (const char* type : {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}) {
      if (config_.find(key + "." + type) < 0) ++missingItems;
    }
    if (config_.itemCount() + missingItems > Config::kMaxItems) {
      theLog().log(2, String("Config::scanDrives(): configuration table full, drive ignored: ") +
                          String(text));
      continue;
    }

    createSpeedItem(config_, key + ".CD", 16);
    if (settings::writerSpeed(config_, key, "CD") > 0) config_.canReadCD = true;

    {
      const bool dvdSupport = settings::DVDSupport(config_);
      Process prcap(settings::toolPath(config_, settings::Tool::kCdrecord));
      prcap.addArg(String("dev=") + device);
      prcap.addArg(String("-prcap"));
      prcap.logArgs();
      prcap.start(static_cast<const char*>(nullptr));
      while (const char* capability = prcap.nextLine(0)) {
        const std::string_view c(capability);
        if (c.find("Does write CD-R") != std::string_view::npos) {
          createSpeedItem(config_, key + ".CD-R", 8);
        }
        if (c.find("Does write CD-RW") != std::string_view::npos) {
          createSpeedItem(config_, key + ".CD-RW", 4);
        }
        if (dvdSupport && c.find("Does write DVD-R ") != std::string_view::npos) {
          createSpeedItem(config_, key + ".DVD-R", 2);
          createSpeedItem(config_, key + ".DVD-RW", 2);
        }
        if (dvdSupport && c.find("DVD+") != std::string_view::npos) {
          createSpeedItem(config_, key + ".DVD+R", 2);
          createSpeedItem(config_, key + ".DVD+RW", 2);
        }
      }
      prcap.getResult();
    }

    WriterRecord& record = config_.writers[config_.writerCount];
    record.device = device;
    record.key = key;
    record.name = displayName;
    record.rawDevice = rawDeviceOf(added, prefix);
    const auto speed = [this, &key](const char* type) {
      const String name = key + "." + type;
      createSpeedItem(config_, name, 0);
      return config_.getActiveInt(name);
    };
    record.speedCD = speed("CD");
    record.speedCDR = speed("CD-R");
    record.speedCDRW = speed("CD-RW");
    record.speedDVD = speed("DVD");
    record.speedDVDR = speed("DVD-R");
    record.speedDVDRW = speed("DVD-RW");
    record.speedDVDplusR = speed("DVD+R");
    record.speedDVDplusRW = speed("DVD+RW");

    String media;
    if (record.speedCDR > 0) media += "CD-R, ";
    if (record.speedCDRW > 0) media += "CD-RW, ";
    if (record.speedDVDR > 0) media += "DVD-R, ";
    if (record.speedDVDRW > 0) media += "DVD-RW, ";
    if (record.speedDVDplusR > 0) media += "DVD+R, ";
    if (record.speedDVDplusRW > 0) media += "DVD+RW, ";
    if (media.endsWith(", ")) media = media.substring(0, media.length() - 2);
    record.media = media;

    ++config_.writerCount;
    ++added;
    if (record.speedCDR > config_.maxSpeedOfAll) config_.maxSpeedOfAll = record.speedCDR;
  }
}

String WriterDetection::rawDeviceOf(int index, const char* prefix) const {
  if (prefix != nullptr && std::strcmp(prefix, "ATAPI") == 0) {
    int found = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      const String mediaPath = procIdeDir + "/hd" + letter + "/media";
      const std::optional<std::string> media = readFileText(mediaPath, 1023);
      if (!media || !media->starts_with("cdrom")) continue;
      if (found++ == index) return devDir + "/hd" + letter;
    }
  }
  const String scd = devDir + "/scd" + index;
  if (fileExists(scd.c_str())) return scd;
  const String sr = devDir + "/sr" + index;
  if (fileExists(sr.c_str())) return sr;
  return scd;
}

void WriterDetection::inquire(int index) {
  if (index < 0 || index >= config_.writerCount) {
    throw Exception(String("Config::inquire(): no writer ") + index);
  }
  WriterRecord& record = config_.writers[index];
  Process process(settings::toolPath(config_, settings::Tool::kCdrecord));
  process.addArg(String("dev=") + record.device);
  process.addArg(String("-inq"));
  process.logArgs();
  process.start(static_cast<const char*>(nullptr));
  String result;
  while (const char* line = process.nextLine(0)) {
    const std::string_view text(line);
    // The model's field is "Identifikation" in cdrecord and "Identification" in wodim.
    if (!text.starts_with("Vendor_info") && !text.starts_with("Identifikation") &&
        !text.starts_with("Identification") && !text.starts_with("Revision")) {
      continue;
    }
    const std::size_t first = text.find('\'');
    const std::size_t last = text.rfind('\'');
    if (first == std::string_view::npos || last == first) continue;
    std::string_view field = text.substr(first + 1, last - first - 1);
    while (!field.empty() && static_cast<unsigned char>(field.back()) <= ' ') {
      field.remove_suffix(1);
    }
    if (!result.isEmpty()) result += " ";
    result += field;
  }
  if (process.getResult() != 0) {
    throw Exception(String("Error running cdrecord dev=") + record.device + " -inq");
  }
  if (!result.isEmpty()) record.name = result;
}

void WriterDetection::prepareDevices() {
  if (settings::simulation(config_)) return;
  const String rootGate = settings::rootGatePath(config_);
  for (int i = 0; i < config_.writerCount; ++i) {
    const String& rawDevice = config_.writers[i].rawDevice;
    if (!fileExists(rawDevice.c_str())) {
      throw Exception(String("The raw device ") + rawDevice + " does not exist!");
    }
    {
      Process process(rootGate);
      process.addArg(String("-prepareDevice"));
      process.addArg(String("dev=") + rawDevice);
      process.addArg(String("uid=") + config_.uid);
      process.logArgs();
      process.runToEnd();  // judged by the access check below, not by its exit code
    }
    if (::access(rawDevice.c_str(), R_OK | W_OK) != 0) {
      throw Exception(String("Cannot read and/or write the raw device ") + rawDevice + "!",
                      String("Try\n") +
                          "<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\">"
                          "<tr><td><pre>" +
                          "$ chown " + config_.userName + " " + rawDevice + "\n$ chmod u+rw" + " " +
                          rawDevice + "</pre></td></tr></table>");
    }
  }
}

}  // namespace diduvuvir
