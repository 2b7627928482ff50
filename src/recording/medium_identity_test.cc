// The medium identity checks with stand-in scripts for cdrecord and the verifier that
// answer from files the test writes (the TOC, the preparer identifier) and note their
// command lines, so that each decision can be set up exactly; the DVD inquiry asks the
// virtual drive's DVD side about a disc really inserted there.
#include "recording/medium_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "recording/recording_channel_fake.h"
#include "recording/session_options.h"
#include "testing/test_support.h"
#include "testing/virtual_drives.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::readFile;
using ::diduvuvir::testing::RecordingChannel;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::VirtualDrives;
using ::diduvuvir::testing::writeFile;
using Strings = std::vector<std::string>;

const std::string kBin = VirtualDrives::binDir();

// The TOC of a disc with two sessions, as cdrecord prints it.
const std::string kTwoSessions =
    "first: 1 last 2\n"
    "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
    "track:   2 lba:     31456 (   125824) 07:01:31 adr: 1 control: 4 mode: 1\n"
    "track:lout lba:     40000 (   160000) 08:55:25 adr: 1 control: 4 mode: -1\n";

class MediumIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script("cdrecord",
           "case \" $* \" in *\" -toc \"*) cat '" + files_.file("toc") + "' 2>/dev/null;; esac\n");
    // The verifier's exit status means nothing to the checks: a failing one is played.
    script("verify", "cat '" + files_.file("header") + "' 2>/dev/null\nexit 3\n");
    config_.createItems();
    // Out of simulation the tools are the configured ones, here the stand-ins.
    set("simulation", "off");
    set("cdrecordInternalPath", files_.file("cdrecord"));
    set("verifyPath", files_.file("verify"));
    set("dvd+rw-mediainfoPath", kBin + "/dvd+rw-mediainfo-dummy");
    set("DVDSupport", "off");
    set("writeProtection", "on");
    config_.writerCount = 1;
    config_.writers[0].device = "0,0,0";
    config_.writers[0].rawDevice = "/dev/sr0";
    writer_.resetMedium();
  }

  // A stand-in tool `name` that notes its arguments in the file "<name>.runs".
  void script(const std::string& name, const std::string& body) {
    const std::string path = files_.file(name);
    writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + path + ".runs'\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  void set(const char* name, const std::string& value) {
    ConfigItem& item = config_.item(String(name));
    item.setFileValue(value.c_str());
    item.activate();
  }
  void vdrive(const Strings& args) { drives_.vdrive(args); }

  // The command lines the stand-in `name` ran with so far, forgotten afterwards.
  Strings takeRuns(const std::string& name) {
    const std::string file = files_.file(name) + ".runs";
    Strings runs;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    ::unlink(file.c_str());
    return runs;
  }
  bool ejected() {
    for (const std::string& run : takeRuns("cdrecord")) {
      if (run == "dev=0,0,0 -eject") return true;
    }
    return false;
  }
  // The codes sent, as "code text".
  Strings codes() const {
    Strings out;
    for (const RecordingChannel::Sent& s : channel_.sent()) {
      if (s.kind == RecordingChannel::Sent::kCode)
        out.push_back(std::to_string(s.code) + " " + s.text);
    }
    return out;
  }

  VirtualDrives drives_;
  TempDir files_;
  Config config_;
  WriterStates states_;
  WriterState& writer_ = states_.at(0);
  RecordingChannel channel_;
  SessionOptions options_;
  MediumIdentity identity_{config_, 0, writer_, channel_, options_, nullptr};
};

TEST_F(MediumIdentityTest, DecidesByBlankStateAndKey) {
  struct Case {
    const char* name;
    std::string toc;
    std::string header;  // what the verifier prints
    const char* acceptKey;
    bool rejectEmptyCD;
    bool rejectWithoutUserID;
    bool accepted;
    Strings codes;
  } cases[] = {
      {"blank", "", "", "", false, false, true, {}},
      {"blank, rejectEmptyCD", "", "", "", true, false, false, {"902 medium is blank -> eject"}},
      // Only a blank disc is looked at for rejectEmptyCD; a written one for its key.
      {"written, rejectEmptyCD",
       kTwoSessions,
       "preparer ID = Key: k, x\n",
       "k",
       true,
       false,
       true,
       {"903 k"}},
      {"no key", kTwoSessions, "preparer ID = DIDuvuvir Pro 2.6.7\n", "", false, false, true, {}},
      {"no key, rejectWithoutUserID",
       kTwoSessions,
       "preparer ID = DIDuvuvir Pro 2.6.7\n",
       "",
       false,
       true,
       false,
       {"904 no user ID -> eject"}},
      // A header the verifier could not read counts as a disc without a key.
      {"no header", kTwoSessions, "cannot read\n", "", false, false, true, {}},
      {"no header, rejectWithoutUserID",
       kTwoSessions,
       "",
       "",
       false,
       true,
       false,
       {"904 no user ID -> eject"}},
      {"key equal but for case",
       kTwoSessions,
       "volume ID = V\npreparer ID = Key: AbC, x\n",
       "aBc",
       false,
       true,
       true,
       {"903 AbC"}},
      {"prefix in other letters",
       kTwoSessions,
       "preparer ID = KEY: AbC, x\n",
       "abc",
       false,
       false,
       true,
       {"903 AbC"}},
      {"other key",
       kTwoSessions,
       "preparer ID = Key: AbC, x\n",
       "AbCd",
       false,
       false,
       false,
       {"903 AbC", "905 invalid user ID \"AbC\" -> eject"}},
      {"key without end, nothing accepted",
       kTwoSessions,
       "preparer ID = Key: lonely\n",
       "",
       false,
       false,
       true,
       {}},
      {"key without end, a key accepted",
       kTwoSessions,
       "preparer ID = Key: lonely\n",
       "lonely",
       false,
       false,
       false,
       {"905 invalid user ID \"\" -> eject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(files_.file("toc"), c.toc);
    writeFile(files_.file("header"), c.header);
    writer_.resetMedium();
    channel_.clear();
    options_.acceptKey = c.acceptKey;
    options_.rejectEmptyCD = c.rejectEmptyCD;
    options_.rejectWithoutUserID = c.rejectWithoutUserID;

    // The argument is the base check's; the connection's current option counts here.
    EXPECT_EQ(identity_.isMediumOK(!c.rejectWithoutUserID), c.accepted);
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(ejected(), !c.accepted);
    const Strings reads = takeRuns("verify");
    if (c.toc.empty()) {
      EXPECT_EQ(reads, Strings{});
      EXPECT_EQ(channel_.lines("HINT"), Strings{"Medium detected. Reading TOC..."});
    } else {
      // The header of the last session, where its track starts.
      EXPECT_EQ(reads, Strings{"-readISOHeader 31456 /dev/sr0"});
      EXPECT_EQ(channel_.lines("HINT"), (Strings{"Medium detected. Reading TOC...",
                                                 "Medium not empty. Reading user ID..."}));
    }
  }
}

TEST_F(MediumIdentityTest, WithoutWriteProtectionOnlyTheBaseCheckDecides) {
  set("writeProtection", "off");
  struct Case {
    const char* name;
    std::string toc;
    bool rejectWithoutUserID;
    bool accepted;
    Strings hints;
  } cases[] = {
      {"written", kTwoSessions, false, true, {}},
      {"written, rejectWithoutUserID", kTwoSessions, true, false, {"not empty -> eject"}},
      {"blank, rejectWithoutUserID", "", true, true, {}},
  };
  // A foreign key that the identity checks would refuse.
  writeFile(files_.file("header"), "preparer ID = Key: foreign, x\n");
  options_.acceptKey = "mine";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(files_.file("toc"), c.toc);
    channel_.clear();
    options_.rejectWithoutUserID = c.rejectWithoutUserID;
    EXPECT_EQ(identity_.isMediumOK(!c.rejectWithoutUserID), c.accepted);
    EXPECT_EQ(channel_.lines("HINT"), c.hints);
    EXPECT_EQ(codes(), Strings{});
    EXPECT_EQ(ejected(), !c.accepted);
    EXPECT_EQ(takeRuns("verify"), Strings{});
  }
}

TEST_F(MediumIdentityTest, AnotherMediumTypeThanAskedForIsEjected) {
  set("DVDSupport", "on");
  vdrive({"add", "--writes", "DVD-RW,DVD+R", "--medium", "none"});
  vdrive({"insert", "0", "DVD-RW"});
  options_.medium = "DVD+R";
  EXPECT_FALSE(identity_.isMediumOK(false));
  EXPECT_EQ(codes(), (Strings{"901 DVD-RW", "901 DVD+R expected, DVD-RW found -> eject"}));
  EXPECT_TRUE(ejected());
  EXPECT_EQ(takeRuns("verify"), Strings{});

  // Told to take the medium found, the next look accepts the blank disc.
  channel_.clear();
  options_.medium = writer_.mediumType();
  EXPECT_TRUE(identity_.isMediumOK(false));
  EXPECT_EQ(codes(), Strings{});
  EXPECT_EQ(writer_.blank, 1);
}

TEST_F(MediumIdentityTest, ADvdIsWrittenWhenTheDvdInquirySaysSoWhateverItsToc) {
  set("DVDSupport", "on");
  vdrive({"add", "--writes", "DVD+RW", "--medium", "none"});
  const std::string image = files_.file("session.iso");
  writeFile(image, std::string(2048 * 32, 'd'));
  vdrive({"insert", "0", "DVD+RW", "--image", image});
  writeFile(files_.file("toc"), "");  // no track lines
  writeFile(files_.file("header"), "preparer ID = Key: dvd, x\n");
  options_.acceptKey = "DVD";
  options_.rejectEmptyCD = true;
  EXPECT_TRUE(identity_.isMediumOK(false));
  EXPECT_EQ(writer_.mediumType(), "DVD+RW");
  EXPECT_EQ(writer_.blank, 0);
  EXPECT_EQ(codes(), Strings{"903 dvd"});
  // Without track lines the session start is not known: the verifier finds it itself.
  EXPECT_EQ(takeRuns("verify"), Strings{"-readISOHeader -1 /dev/sr0"});
}

TEST_F(MediumIdentityTest, ReadTOCFindsTheLastSessionAndTheBlankState) {
  struct Case {
    const char* name;
    std::string medium;
    int blankBefore;
    std::string toc;
    int lastSessionStart;
    int blank;
    bool burnFree;
  } cases[] = {
      {"two sessions", "CD-R", -1, kTwoSessions + "Driver flags   : MMC-3 SWABAUDIO BURNFREE\n",
       31456, 0, true},
      {"blank", "CD-R", -1, "Driver flags   : MMC-3 SWABAUDIO\ncdrecord: Cannot read TOC header\n",
       -1, 1, false},
      {"only a lead-out", "CD-RW", -1, "track:lout lba:     40000\n", -1, 0, true},
      // A DVD's blank state is the DVD inquiry's, when it gave one.
      {"DVD", "DVD+R", 1, kTwoSessions, 31456, 1, true},
      {"DVD not asked, written", "DVD+R", -1, kTwoSessions, 31456, 0, true},
      {"DVD not asked, blank", "DVD+R", -1, "", -1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(files_.file("toc"), c.toc);
    writer_.resetMedium();
    writer_.burnFree = true;
    writer_.setMediumType(String(c.medium));
    writer_.blank = c.blankBefore;
    writer_.lastSessionStart = 7;
    identity_.readTOC();
    EXPECT_EQ(writer_.lastSessionStart, c.lastSessionStart);
    EXPECT_EQ(writer_.blank, c.blank);
    EXPECT_EQ(writer_.burnFree, c.burnFree);
    EXPECT_EQ(takeRuns("cdrecord"), Strings{"dev=0,0,0 -toc"});
  }
}

TEST_F(MediumIdentityTest, ReadISOHeaderKeepsTheLastPreparerFound) {
  writer_.lastSessionStart = 31456;
  writer_.setMediumKey("earlier");
  writeFile(files_.file("header"), "no ISO 9660 volume at sector 31456 of /dev/sr0\n");
  identity_.readISOHeader();
  EXPECT_EQ(writer_.mediumKey(), "earlier");

  writeFile(files_.file("header"),
            "volume ID = DISC\npreparer ID = Key: K123, DIDuvuvir Pro 2.6.7\nxpreparer ID = no\n");
  identity_.readISOHeader();
  EXPECT_EQ(writer_.mediumKey(), "Key: K123, DIDuvuvir Pro 2.6.7");
  EXPECT_EQ(takeRuns("verify"), Strings(2, "-readISOHeader 31456 /dev/sr0"));
}

TEST(MediumIdentityKey, IsTheTextBetweenTheFirstColonAndTheFirstComma) {
  struct Case {
    const char* preparer;
    const char* key;
  } cases[] = {
      {"Key: K123, DIDuvuvir Pro 2.6.7", "K123"},
      {"Key: a, x", "a"},
      {"Key: , x", ""},     // nothing between the two
      {"Key: lonely", ""},  // no end
      {"Key: a,b, c", "a,b"},
      {"Key: a: b, c", "a: b"},
      {"x, Key: a", ""},  // the comma before the colon
      {"Key:a, b", ""},   // no ": "
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediumIdentity::keyOf(c.preparer), c.key) << c.preparer;
  }
}

}  // namespace
}  // namespace diduvuvir
