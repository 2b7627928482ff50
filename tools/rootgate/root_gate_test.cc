// Runs the built ZLVrootGate as a child process: plainly, as another user, and
// as the set-user-id root copy it is installed as.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_tool.h"

namespace diduvuvir::helper_test {
namespace {

const std::string kGate = ROOTGATE_PATH;

std::string ideOverride(const std::string& dir) { return "ROOTGATE_PROC_IDE=" + dir; }

// A fake /proc/ide: a disk, a drive under ide-cd, one under SCSI emulation, and
// a unit whose driver file is missing.
void makeIdeTree(const std::string& dir) {
  writeFile(dir + "/hda/media", "disk\n");
  writeFile(dir + "/hda/driver", "ide-disk version 1.18\n");
  writeFile(dir + "/hdc/media", "cdrom\n");
  writeFile(dir + "/hdc/driver", "ide-cdrom version 4.61\n");
  writeFile(dir + "/hdd/media", "cdrom\n");
  writeFile(dir + "/hdd/driver", "ide-scsi version 0.93\n");
  writeFile(dir + "/hdg/media", "cdrom\n");
  writeFile(dir + "/ide0/channel", "0\n");  // the kernel's other entries are ignored
}

constexpr const char* kFakeTreeListing =
    "/dev/hda disk ide-disk\n"
    "/dev/hdc cdrom ide-cdrom\n"
    "/dev/hdd cdrom ide-scsi\n"
    "/dev/hdg cdrom unknown\n";

TEST(ListIDEDevicesTest, PrintsDevicePathMediaAndDriverOfEveryUnit) {
  TempDir tmp;
  makeIdeTree(tmp / "ide");
  Outcome result = runTool({kGate, "-listIDEDevices"}, {}, {ideOverride(tmp / "ide")});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, kFakeTreeListing);
  EXPECT_EQ(result.err, "");
}

TEST(ListIDEDevicesTest, KernelWithoutIdeDirectoryGivesNothing) {
  TempDir tmp;
  Outcome result = runTool({kGate, "-listIDEDevices"}, {}, {ideOverride(tmp / "missing")});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(ListIDEDevicesTest, SetuidGateIgnoresTheTestDirectory) {
  TempDir tmp;
  if (std::string why = setuidUnavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(makeSetuidCopy(kGate, tmp / "ZLVrootGate"));
  makeIdeTree(tmp / "ide");
  Outcome result =
      runTool({tmp / "ZLVrootGate", "-listIDEDevices"}, kNobody, {ideOverride(tmp / "ide")});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.find("ide-disk"), std::string::npos) << result.out;
}

TEST(RootGateUsageTest, UnknownOrIncompleteCommandsAreUsageErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"-help"}, {"-listIDEDevices", "extra"}, {"listIDEDevices"}}) {
    args.insert(args.begin(), kGate);
    Outcome result = runTool(args);
    EXPECT_EQ(result.exitCode, 2) << args.size();
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
  }
}

// Device nodes in a temporary directory, with a fake /proc/ide beside them in
// which hdc (22,0) is a CD drive and hda (3,0) a disk.
class PrepareDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    makeIdeTree(tmp_ / "ide");
    node("sr0", S_IFBLK | 0600, ::makedev(11, 0));
    node("hdc", S_IFBLK | 0440, ::makedev(22, 0));
  }

  void node(const std::string& name, mode_t mode, dev_t device) {
    ASSERT_EQ(::mknod((tmp_ / name).c_str(), mode, device), 0) << name;
  }

  Outcome prepare(const std::string& dev, const std::string& uid, std::optional<uid_t> asUser = {},
                  const std::string& gate = kGate) {
    return runTool({gate, "-prepareDevice", "dev=" + dev, "uid=" + uid}, asUser,
                   {ideOverride(tmp_ / "ide")});
  }

  struct stat statOf(const std::string& name) {
    struct stat s {};
    EXPECT_EQ(::lstat((tmp_ / name).c_str(), &s), 0) << name;
    return s;
  }

  TempDir tmp_;
};

TEST_F(PrepareDeviceTest, HandsACdNodeToTheUser) {
  Outcome result = prepare(tmp_ / "sr0", "65534");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  struct stat s = statOf("sr0");
  EXPECT_EQ(s.st_uid, kNobody);
  EXPECT_EQ(s.st_gid, 0u) << "the group stays";
  EXPECT_EQ(s.st_mode & 07777, 0600u);

  // An IDE drive counts when /proc/ide calls it a cdrom; u+rw is added to the
  // bits already there.
  result = prepare(tmp_ / "hdc", "65534");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  s = statOf("hdc");
  EXPECT_EQ(s.st_uid, kNobody);
  EXPECT_EQ(s.st_mode & 07777, 0640u);

  // The second unit of a major: 22,64 is hdd.
  node("hdd", S_IFBLK | 0600, ::makedev(22, 64));
  result = prepare(tmp_ / "hdd", "65534");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(statOf("hdd").st_uid, kNobody);
}

TEST_F(PrepareDeviceTest, FollowsLinksTheSystemMade) {
  // The device manager's /dev/scd0 -> sr0 and chains of such links.
  ASSERT_EQ(::symlink("sr0", (tmp_ / "scd0").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "scd0").c_str(), (tmp_ / "cdrw").c_str()), 0);
  Outcome result = prepare(tmp_ / "cdrw", "65534");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(statOf("sr0").st_uid, kNobody);
  EXPECT_EQ(statOf("scd0").st_uid, 0u) << "the link itself is left alone";
}

TEST_F(PrepareDeviceTest, RefusesAnythingButACdDriveAndChangesNothing) {
  node("loop0", S_IFBLK | 0600, ::makedev(7, 0));
  node("hda", S_IFBLK | 0600, ::makedev(3, 0));
  node("hdc1", S_IFBLK | 0600, ::makedev(22, 1));
  node("hde", S_IFBLK | 0600, ::makedev(33, 0));  // no hde in /proc/ide
  node("sr0char", S_IFCHR | 0600, ::makedev(11, 0));
  writeFile(tmp_ / "plain", "x");
  ::chmod((tmp_ / "plain").c_str(), 0600);
  // A link made by a user, even to a real CD node, is the user's word only.
  ASSERT_EQ(::symlink("sr0", (tmp_ / "mine").c_str()), 0);
  ASSERT_EQ(::lchown((tmp_ / "mine").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::symlink("loop0", (tmp_ / "toloop").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (tmp_ / "loop").c_str()), 0);  // a loop of links

  struct Case {
    std::string dev, uid, expected;
  };
  std::vector<Case> cases = {
      {tmp_ / "plain", "65534", "is not a block device"},
      {tmp_ / "sr0char", "65534", "is not a block device"},
      {tmp_ / "loop0", "65534", "is not a CD or DVD drive (device 7,0)"},
      {tmp_ / "hda", "65534", "is not a CD or DVD drive"},
      {tmp_ / "hdc1", "65534", "is not a CD or DVD drive"},
      {tmp_ / "hde", "65534", "is not a CD or DVD drive"},
      {tmp_ / "mine", "65534", "is a symbolic link not owned by root"},
      {tmp_ / "toloop", "65534", "is not a CD or DVD drive"},
      {tmp_ / "loop", "65534", "too many symbolic links"},
      {tmp_ / "absent", "65534", "cannot open"},
      {"sr0", "65534", "not an absolute path"},
      {tmp_ / "sr0", "", "not a user id"},
      {tmp_ / "sr0", "65534x", "not a user id"},
      {tmp_ / "sr0", "-1", "not a user id"},
      {tmp_ / "sr0", "4294967295", "not a user id"},
      {tmp_ / "sr0", "99999999999999999999", "not a user id"},
  };
  const std::vector<std::string> watched = {"sr0",  "hdc", "loop0",   "hda",
                                            "hdc1", "hde", "sr0char", "plain"};
  std::vector<struct stat> before;
  for (const std::string& name : watched) before.push_back(statOf(name));

  for (const Case& c : cases) {
    Outcome result = prepare(c.dev, c.uid);
    EXPECT_EQ(result.exitCode, 1) << c.dev << " uid=" << c.uid;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.dev << ": " << result.err;
  }
  for (size_t i = 0; i < watched.size(); ++i) {
    struct stat after = statOf(watched[i]);
    EXPECT_EQ(after.st_uid, before[i].st_uid) << watched[i];
    EXPECT_EQ(after.st_mode, before[i].st_mode) << watched[i];
  }
}

TEST_F(PrepareDeviceTest, MalformedRequestsAreRefused) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-prepareDevice"},
           {"-prepareDevice", "dev=" + (tmp_ / "sr0")},
           {"-prepareDevice", "uid=0"},
           {"-prepareDevice", "dev=" + (tmp_ / "sr0"), "uid=0", "uid=1"},
           {"-prepareDevice", "dev=" + (tmp_ / "sr0"), "uid=0", "extra"},
       }) {
    args.insert(args.begin(), kGate);
    Outcome result = runTool(args);
    EXPECT_EQ(result.exitCode, 1) << args.size();
    EXPECT_NE(result.err, "");
  }
  EXPECT_EQ(statOf("sr0").st_uid, 0u);
}

TEST_F(PrepareDeviceTest, CallerMayOnlyAskForItself) {
  // Without the set-user-id bit: the gate's own check answers, not the kernel.
  Outcome result = prepare(tmp_ / "sr0", "0", kNobody);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("uid=0 is not the caller's user id 65534"), std::string::npos)
      << result.err;
  EXPECT_EQ(statOf("sr0").st_uid, 0u);
}

TEST_F(PrepareDeviceTest, SetuidGateServesItsCallerOnly) {
  if (std::string why = setuidUnavailable(tmp_.path()); !why.empty()) GTEST_SKIP() << why;
  std::string gate = tmp_ / "ZLVrootGate";
  ASSERT_TRUE(makeSetuidCopy(kGate, gate));
  node("loop0", S_IFBLK | 0600, ::makedev(7, 0));
  ASSERT_EQ(::mkdir((tmp_ / "private").c_str(), 0700), 0);
  node("private/sr1", S_IFBLK | 0600, ::makedev(11, 1));

  // With root's rights each of these would go through; the gate refuses them.
  Outcome result = prepare(tmp_ / "sr0", "65533", kNobody, gate);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("is not the caller's user id"), std::string::npos) << result.err;
  result = prepare(tmp_ / "loop0", "65534", kNobody, gate);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("is not a CD or DVD drive"), std::string::npos) << result.err;
  // The path is looked up with the caller's rights.
  result = prepare(tmp_ / "private/sr1", "65534", kNobody, gate);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
  EXPECT_EQ(statOf("sr0").st_uid, 0u);
  EXPECT_EQ(statOf("loop0").st_uid, 0u);
  EXPECT_EQ(statOf("private/sr1").st_uid, 0u);

  // Its own uid and a CD node: done, with root's rights.
  result = prepare(tmp_ / "sr0", "65534", kNobody, gate);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(statOf("sr0").st_uid, kNobody);
}

}  // namespace
}  // namespace diduvuvir::helper_test
