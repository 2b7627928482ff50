// ConfigPrinter: the text form of a configuration and the default files of a new
// configuration directory.
#pragma once

#include "base/string_class.h"
#include "config/config.h"

namespace diduvuvir {

// Renders one configuration as configuration-file text or as HTML, and writes the three
// files that a configuration read finds missing or empty: the configuration file, the
// greeting and the reservation message.
//
// The printer borrows `config` (read only) for its whole life and owns its output,
// printBuffer; each printer builds its own text, so pages printed in several threads at
// once never see each other's text.
//
// The files are written while the daemon may still be root, in a directory the run user
// may be able to write. Each is replaced whole (see replaceFile in file_access.h): a new
// file beside the name is renamed over it, so a link planted at the name is replaced,
// never followed, and a crash leaves the old content or the new one. A failed write
// leaves the old file as it was.
class ConfigPrinter {
 public:
  explicit ConfigPrinter(const Config& config) : config_(config) {}
  ConfigPrinter(const ConfigPrinter&) = delete;
  ConfigPrinter& operator=(const ConfigPrinter&) = delete;

  // Appends the configuration to printBuffer as sections of entries: in file text
  // (printHTML false) "\n" + title + "\n\n" and name=value lines, in HTML "<h2>" titles
  // and "name = value<br>" lines, the values escaped. Items print their active values (booleans as on/off),
  // some entries the plain fields or the paths of the tools really run. The run user and
  // group appear in file text only. Throws the getters' errors for a missing item.
  void printConfig();

  // Writes a new configuration file at configFile: a two-line header and the file text
  // of printConfig, mode 0644. Called only for a missing or empty file. Running as root,
  // the file goes to the run user and group: the editor rewrites it after the daemon
  // gave up root. Replaces printBuffer and printHTML. Throws printConfig's errors before
  // anything is written, and "Cannot create configFile " + path when the file cannot be
  // written.
  void createConfigFile();

  // Writes the default greeting that command clients see at connect into greetingFile,
  // mode 0644. Throws "Cannot create " + path.
  void createGreetingFile();

  // Writes the default message sent when a writer was reserved into waitForCDFile, mode
  // 0644; the $ placeholders are filled in when it is sent. Throws "Cannot create " +
  // path.
  void createWaitForCDFile();

  // Output and mode of printConfig (false: configuration-file text, true: HTML).
  String printBuffer;
  bool printHTML = false;

 private:
  const Config& config_;
};

}  // namespace diduvuvir
