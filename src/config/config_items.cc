// The built-in configuration items and the host-dependent parts of their defaults.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/helpers.h"
#include "base/unique_handle.h"
#include "config/config.h"

namespace diduvuvir {

// The real host: process environment and disk. Tests put their own functions into these members to
// get the same defaults on every machine. The calls are qualified because the members bear the
// same names as the functions they wrap.
HostEnvironment::HostEnvironment()
    : getenv([](const char* variable) -> std::optional<String> {
        const char* value = std::getenv(variable);
        if (value == nullptr) return std::nullopt;
        // Copied at once, since a later change of the environment may invalidate the pointer. A
        // variable set to nothing gives an empty String, not nullopt.
        return String(value);
      }),
      fileExists([](const char* path) { return ::diduvuvir::fileExists(path); }) {}

// The last character is never removed, so "/" and "//" both give "/", while "/a//" gives "/a" and
// an empty path stays empty.
String withoutTrailingSlashes(const String& path) {
  std::string_view text = path.view();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return String(text);
}

// The root directory keeps its slash, hence the case distinction: "/" and "x" give "/x", not
// "//x". An empty directory gives "/x" too.
String inDirectory(const String& dir, const char* name) {
  const String base = withoutTrailingSlashes(dir);
  return base.endsWith("/") ? base + name : base + "/" + name;
}

// The fallback serves only an unset variable; one that is set but empty counts as set.
String envDefault(const char* variable, const char* fallback, const HostEnvironment& host) {
  if (std::optional<String> value = host.getenv(variable)) return *value;
  return String(fallback);
}

// With BINDIR=/opt/b and sox present only in /usr/local/bin, the result is /usr/local/bin/sox. For
// any variable but BINDIR the disk is not consulted at all.
String toolDefault(const char* variable, const char* fallback, const char* program,
                   const HostEnvironment& host) {
  const String path = inDirectory(envDefault(variable, fallback, host), program);
  // Only BINDIR falls back: the host's own tools normally live in one of the two
  // standard places, wherever the server's companions were installed.
  if (std::strcmp(variable, "BINDIR") != 0 || host.fileExists(path.c_str())) return path;
  // The order decides when both directories have the program: /usr/bin wins.
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const String candidate = inDirectory(dir, program);
    if (host.fileExists(candidate.c_str())) return candidate;
  }
  // Found nowhere: the default still names the place that the variable or its fallback gave, so
  // the item is not empty.
  return path;
}

// Only the first line counts, and a file that is missing or empty means no support. The "e" in the
// mode closes the descriptor in programs started meanwhile.
bool defaultATAPIRawDeviceSupport(const HostEnvironment& host) {
  UniqueFile file(std::fopen(host.procVersionPath.c_str(), "re"));
  if (!file) return false;
  char line[1024];
  if (std::fgets(line, sizeof line, file.get()) == nullptr) return false;
  // 18 is the length of the prefix including its last dot, so "Linux version 2.6.32" matches and
  // "Linux version 2.4.20" does not.
  return std::strncmp(line, "Linux version 2.6.", 18) == 0;
}

// configDir has to be set before the call, because the default of defaultFilesDir is built from it
// once and does not follow later changes. The helpers below hold `host` by reference, which is
// fine as they do not outlive the call.
void Config::createItems(const HostEnvironment& host) {
  const auto boolean = [this](const char* name, bool value) {
    addItem(ConfigItem::makeBoolean(name, value));
  };
  const auto integer = [this](const char* name, int value) {
    addItem(ConfigItem::makeInteger(name, value));
  };
  const auto text = [this](const char* name, const String& value) {
    addItem(ConfigItem::makeString(name, value));
  };
  const auto env = [&host](const char* variable, const char* fallback) {
    return envDefault(variable, fallback, host);
  };
  const auto bin = [&host](const char* program) {
    return toolDefault("BINDIR", "/usr/bin", program, host);
  };
  // TOOLSDIR has no search in the standard places, so these paths are taken as they are, even when
  // no such file exists.
  const auto tools = [&host](const char* program) {
    return toolDefault("TOOLSDIR", DIDUVUVIR_STATE_DIR "/bin", program, host);
  };

  // Features and options.
  boolean("anonymousUse", true);
  boolean("askForProjectInfo", false);
  // The one switch whose default depends on the host; the other booleans are fixed.
  boolean("ATAPIRawDeviceSupport", defaultATAPIRawDeviceSupport(host));
  boolean("audioCDSupport", true);
  boolean("burnProof", false);
  boolean("cdrdao", false);
  boolean("copySupport", true);
  boolean("DVDSupport", true);
  boolean("ejectOnDone", true);
  boolean("ejectOnReservation", true);
  boolean("exportArchive", true);
  boolean("managedAccounts", false);
  boolean("MP3decoding", false);
  boolean("oggDecoding", false);
  boolean("overburnSupport", false);
  boolean("PAM", false);
  boolean("saveImageAs", true);
  boolean("showUsers", true);
  boolean("simulation", false);
  boolean("supportForm", true);
  boolean("tryPatchedCdrecord", false);
  boolean("useBurnFree", true);
  boolean("useUTF8", false);
  boolean("verify", true);
  boolean("writeProtection", true);

  // Numbers.
  integer("defaultSpeed", 8);
  integer("defaultSpeedAudio", 4);
  integer("defaultSpeedCD-RW", 4);
  integer("gracetime", 9);
  integer("historyLength", 10);
  integer("logLevel", 1);
  integer("maxMBytesInSpoolDir", 4000);
  integer("maxMBytesPerSession", 800);
  integer("maxOpenConnections", 10);
  integer("maxOpenSessions", 3);
  integer("portNo", 12411);
  integer("reservedMBytes", 10);
  integer("transferLimitMB", 5000);

  // Directories, files and arguments.
  text("binDir", env("BINDIR", "/usr/bin"));
  text("cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc");
  text("cdrecordArgs", "");
  text("CSSFile", "/default.css");
  text("debug", "");
  text("defaultFilesDir", inDirectory(configDir, "default_files"));
  text("exportDir", env("EXPORTDIR", DIDUVUVIR_STATE_DIR "/export"));
  text("httpDir", env("HTTPDIR", DIDUVUVIR_HTTP_DIR));
  text("KorvexDir", "Korvex");
  text("logDir", env("LOGDIR", "/var/log/DIDuvuvir"));
  text("logoURL", "http://@SERVER@:@PORT@/penguin.png");
  text("mkisofsArgs", "-disable-deep-relocation");
  text("overburnSupportArgs", "-dao -overburn");
  // ConfigItem::commitEditedValue skips exactly this name; under another one an edited password
  // would reach the file value.
  text("password", "");
  text("projectsDir", env("PROJECTSDIR", DIDUVUVIR_STATE_DIR "/projects"));
  text("spoolDir", env("SPOOLDIR", "/var/spool/DIDuvuvir"));

  // External tools.
  text("cdrdaoInternalPath", tools("cdrdao"));
  text("cdrdaoPath", bin("cdrdao"));
  text("cdrdaoSimulationPath", bin("cdrdao-dummy"));
  text("cdrecordInternalPath", tools("cdrecord"));
  text("cdrecordPath", bin("cdrecord"));
  text("cdrecordSimulationPath", bin("cdrecord-dummy"));
  text("dvd+rw-formatPath", bin("dvd+rw-format"));
  text("dvd+rw-formatSimulationPath", bin("dvd+rw-format-dummy"));
  text("dvd+rw-mediainfoPath", bin("dvd+rw-mediainfo"));
  text("growisofsPath", bin("growisofs"));
  text("growisofsSimulationPath", bin("growisofs-dummy"));
  text("mkisofsInternalPath", tools("mkisofs"));
  text("mkisofsPath", bin("mkisofs"));
  text("mpg123Path", bin("mpg123"));
  text("ogg123Path", bin("ogg123"));
  text("readcdInternalPath", tools("readcd"));
  text("readcdPath", bin("readcd"));
  text("rootGatePath", bin("ZLVrootGate"));
  text("setSchedulerPath", bin("setScheduler"));
  text("soxPath", bin("sox"));
  text("verifyPath", bin("DIDazozod"));
  text("verifySimulationPath", bin("DIDazozod-dummy"));

  // The hot paths read plain copies; start them at the defaults.
  logLevel = settings::logLevel(*this);
  // These copies do not follow the items by themselves. They are taken last, once the items they
  // start from exist.
  maxMBytesInSpoolDir_ = settings::maxMBytesInSpoolDir(*this);
  maxMBytesPerSession_ = settings::maxMBytesPerSession(*this);
  reservedMBytes_ = settings::reservedMBytes(*this);
}

}  // namespace diduvuvir
