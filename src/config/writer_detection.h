// WriterDetection: finding the host's CD and DVD drives and checking the external tools
// that a configuration relies on.
#pragma once

#include "base/string_class.h"
#include "config/config.h"

namespace diduvuvir {

class Process;

// The host checks of a reload, working on one configuration: the writer table with its
// speed items, the raw devices, and the presence, rights and versions of the tools.
//
// The object borrows `config` for its whole life and owns nothing else; the results go
// into the configuration (writers, writerCount, canReadCD, maxSpeedOfAll, the version
// texts, mkisofsUTF8, the writer-speed items and the file value of gracetime), where
// the rest of the server reads them. Tools are found through Config::getToolPath and the
// path items; external programs run through Process with an argument vector, never
// through a shell.
//
// Every operation throws Exception with the message (and, where one exists, the help
// page path or HTML hint in `help`) that the reload turns into the configuration
// problem; the getters' errors for a missing item pass through. Only detectWriters may
// leave the writer table changed when it throws.
//
// Sharing: like the reload that uses it, one thread at a time; the caller serialises.
class WriterDetection {
 public:
  explicit WriterDetection(Config& config) : config_(config) {}
  WriterDetection(const WriterDetection&) = delete;
  WriterDetection& operator=(const WriterDetection&) = delete;

  // ---- Writers (writer_detection.cc) ----

  // Rebuilds the writer table: lists the IDE drives through rootGatePath, runs the
  // cdrecord scans, sorts the records (writers of nothing first, then the faster CD-R
  // writer first) and names each writer's image file in spoolDir. Throws "Error running
  // \"cdrecord -scanbus\"" or "Cannot autodetect a writer." (with a hint) when no writer
  // was found, "Cannot find writer " + device for a record without a raw device. A throw
  // may leave a partly built table.
  void detectWriters();
  // Reads the lines of one started cdrecord scan and appends a record per new drive;
  // `prefix` is "" for the plain scan and "ATAPI" for the ATAPI scan. Creates the
  // drive's speed items when missing (runs "-prcap" for the media). Drives beyond
  // Config::kMaxWriters, or whose speed items no longer fit into the item table, are
  // logged as ignored. Does not collect the exit code.
  // REQUIRES: `process` is started and its output not yet read.
  void scanDrives(Process& process, const char* prefix);
  // Device file of the index-th drive of a scan: with the prefix "ATAPI" the matching
  // IDE CD drive under procIdeDir (devDir + "/hd" + letter); otherwise, or when there is
  // none, devDir + "/scd" + index, devDir + "/sr" + index when only that exists.
  String rawDeviceOf(int index, const char* prefix) const;
  // Replaces writers[index].name by vendor, model and revision from "-inq". A non-zero
  // exit code throws "Error running cdrecord dev=" + device + " -inq", an index outside
  // the table in use "Config::inquire(): no writer " + index.
  void inquire(int index);
  // Outside simulation: hands every writer's raw device to the run user through
  // rootGatePath and checks that the process can read and write it. Throws "The raw
  // device ... does not exist!" or "Cannot read and/or write the raw device ...!" (with
  // the commands that fix it as the hint).
  void prepareDevices();

  // ---- Tools (tool_checks.cc) ----

  // Checks one tool by `flags`: 1 its internal copy (tool + "InternalPath") must be
  // readable outside simulation, 4 it must be able to run as root (also checked for 1,
  // except for a simulation dummy); the path getToolPath(tool) must exist in any case.
  void checkTool(const char* tool, int flags);
  // Accepts `path` when the daemon runs as root (uid 0), or when the file is owned by
  // root, set-user-id, and executable by the group gid or by others. Throws "Cannot find
  // " + path or "Cannot run " + path + " as root" (with the fix as the hint).
  void checkRunAsRoot(const String& path) const;
  // Runs mkisofs -version; sets the mkisofs version and mkisofsUTF8. genisoimage is read by
  // its own line ("genisoimage 1.1.11"), not by the compatibility line it prints first
  // when started as mkisofs, and takes UTF-8 names (mkisofsUTF8 on).
  void testMkisofs();
  // Runs cdrecord -version; sets the cdrecord version ("Wodim 1.1.11" for wodim, from its own
  // line); outside simulation looks for the resmgr patch; rejects modified cdrecords
  // other than wodim unless tryPatchedCdrecord is on.
  void checkCdrecordVersion();
  // Runs cdrdao version and sets the cdrdao version ("1.2.4"), "" when it names none. Never
  // throws for the tool's output: the version is only shown.
  void checkCdrdaoVersion();
  // Throws when the file of getToolPath(tool) contains "resmgr" or cannot be read.
  void checkForResMgrPatch(const char* tool);
  // Stages gracetime 2 (the file value; in force after the next activation) when
  // cdrecord -help mentions the option.
  void checkGracetime();
  // Runs growisofs -version; sets the growisofs version; versions before 5.10 throw.
  void checkGrowisofsVersion();
  // Run the audio tools of mpg123Path, ogg123Path and soxPath; set their version texts.
  // A tool that prints nothing at all throws "Cannot run <tool> (" + path + ")".
  void checkMpg123();
  void checkOgg123();
  void checkSox();

  // Directory that holds the IDE drive entries (tests point it elsewhere).
  String procIdeDir = "/proc/ide";
  // Directory of the device files that rawDeviceOf names (tests point it elsewhere).
  String devDir = "/dev";

 private:
  Config& config_;
};

}  // namespace diduvuvir
