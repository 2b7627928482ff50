#include "recording/image_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/process.h"
#include "base/unique_handle.h"
#include "recording/job_channel.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTool = "/usr/bin/genisoimage";
constexpr const char* kReader = "/usr/bin/isoinfo";
constexpr std::size_t kSector = 2048;

// Records what the job says, as the client would see it; the sectors by their number, so
// the image can be put together again. Can fail like a connection whose client left.
class SectorRecorder : public JobChannel {
 public:
  struct Line {
    std::string tag;  // "HINT", "MKISOFS", "701", "702", "OK"
    std::string text;
  };

  void sendLine(const char* tag, const String& text) override {
    noteThread();
    lines.push_back({tag, text.str()});
  }
  void sendCode(int code, const String& text) override {
    noteThread();
    lines.push_back({std::to_string(code), text.str()});
  }
  void sendCodeWithData(int code, const String& text, const char* data, std::size_t size) override {
    noteThread();
    if (failAfterSectors >= 0 && static_cast<long long>(sectors.size()) >= failAfterSectors) {
      throw Exception("Unexpected end of outStream");
    }
    lines.push_back({std::to_string(code), text.str()});
    EXPECT_EQ(size, kSector);
    EXPECT_TRUE(text.startsWith("sector ")) << text.str();
    const long long number = std::atoll(text.c_str() + 7);
    EXPECT_EQ(sectors.count(number), 0u) << "sector " << number << " sent twice";
    sectors[number].assign(data, size);
  }
  // Runs go through the default, one sector at a time; only their sizes are kept.
  void sendCodesWithData(std::span<const CodeWithData> run) override {
    runs.push_back(run.size());
    JobChannel::sendCodesWithData(run);
  }
  void sendOK(const String& text) override {
    noteThread();
    lines.push_back({"OK", text.str()});
  }
  void goOffline() override {}
  bool isOffline() const override { return false; }
  int waitForService(Queue&, int, int) override { return 0; }
  bool waitForCancel(int) override { return false; }
  String nextToolLogName() override { return String(); }
  void writeSessionsLog(const String&, const String&) override {}

  std::vector<std::string> textsOf(const std::string& tag) const {
    std::vector<std::string> out;
    for (const Line& line : lines) {
      if (line.tag == tag) out.push_back(line.text);
    }
    return out;
  }
  bool sentOK() const { return !textsOf("OK").empty(); }

  std::vector<Line> lines;
  std::map<long long, std::string> sectors;  // by the number in "sector <n>", from 1
  std::vector<std::size_t> runs;             // the sizes of the runs handed over
  long long failAfterSectors = -1;           // the send after this many sectors throws
  // A connection drops what any thread but the job's own sends.
  std::thread::id owner = std::this_thread::get_id();
  bool offThread = false;

 private:
  void noteThread() {
    if (std::this_thread::get_id() != owner) offThread = true;
  }
};

// Random bytes: every sector of a file differs, so a sector out of place shows.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// The leading text a dummy file of `size` bytes named `name` carries, zeros after it.
std::string dummyFile(long long size, const std::string& name) {
  std::string out = "///... " + std::to_string(size) + " " + name + " *";
  out.resize(static_cast<std::size_t>(size), '\0');
  return out;
}

void writeScript(const std::string& path, const std::string& body) {
  testing::writeFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ImageStreamJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTool, X_OK) != 0 || access(kReader, X_OK) != 0) {
      GTEST_SKIP() << "genisoimage or isoinfo is not installed";
    }
    fs::create_directories(dir_.file("session"));
    request_.sessionDirectory = dir_.file("session");
    request_.now = 1057309533;
    request_.preparer = Mkisofs::kPreparer;
    request_.rockRidge = true;
    // The real tool behind a script that leaves its pid, so a test can see it is gone.
    tool_ = dir_.file("mkisofs");
    writeScript(tool_, "echo $$ > '" + dir_.file("pid") + "'\nexec " + kTool + " \"$@\"\n");
  }

  void put(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(dir_.file("session/" + name)).parent_path());
    testing::writeFile(dir_.file("session/" + name), content);
    files_[name] = content;
  }

  // Every stream, however it ends (the image whole, a failure, a time-out, a client that
  // left), leaves no thread of its own behind and sends from the job's thread only.
  String stream(long long limitMB = 1000, int timeout = ImageStream::kTimeout.count()) {
    struct NoThreadLeft {
      const std::size_t before = threadCount();
      const SectorRecorder& channel;
      ~NoThreadLeft() {
        EXPECT_EQ(threadCount(), before) << "a thread of the stream is left";
        EXPECT_FALSE(channel.offThread) << "sent from another thread";
      }
    } check{.channel = channel_};
    return ImageStream::createISOImage(String(tool_), request_, limitMB, channel_,
                                       std::chrono::seconds(timeout));
  }

  static std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
  }

  int toolPid() const { return std::atoi(testing::readFile(dir_.file("pid")).c_str()); }

  // The sectors put together into dir_/image.iso; sectors that were not sent are filled
  // from `fill` (index from 0), zeros otherwise.
  void writeImage(const std::map<long long, std::string>& fill = {}) {
    ASSERT_FALSE(channel_.sectors.empty());
    const long long count = channel_.sectors.rbegin()->first;
    std::string image;
    for (long long n = 1; n <= count; ++n) {
      auto sent = channel_.sectors.find(n);
      auto filled = fill.find(n - 1);
      if (sent != channel_.sectors.end()) {
        image += sent->second;
      } else if (filled != fill.end()) {
        image += filled->second;
      } else {
        image += std::string(kSector, '\0');
      }
    }
    testing::writeFile(dir_.file("image.iso"), image);
  }

  // The standard output of isoinfo with `args`, byte for byte.
  static std::string isoinfo(const std::vector<std::string>& args) {
    Process reader(kReader);
    for (const std::string& arg : args) reader.addArg(String(arg));
    reader.start(nullptr, true);
    std::string out;
    char buffer[65536];
    for (;;) {
      pollfd ready{reader.getOutFd(), POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) {
        ADD_FAILURE() << "isoinfo hangs";
        break;
      }
      const ssize_t got = reader.readOutput(buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    while (reader.nextLine(60) != nullptr) {
    }
    EXPECT_EQ(reader.getResult(), 0) << "isoinfo " << args.back();
    return out;
  }

  // Every file put into the session reads back equal from the image.
  void expectFilesInImage() {
    const std::string image = dir_.file("image.iso");
    const std::string listing = isoinfo({"-R", "-l", "-i", image});
    for (const auto& [name, content] : files_) {
      EXPECT_NE(listing.find("]  " + fs::path(name).filename().string() + " \n"), std::string::npos)
          << name << " not listed in\n"
          << listing;
      EXPECT_TRUE(isoinfo({"-R", "-i", image, "-x", "/" + name}) == content)
          << name << " differs in the image";
    }
  }

  testing::TempDir dir_;
  MkisofsRequest request_;
  SectorRecorder channel_;
  std::string tool_;
  std::map<std::string, std::string> files_;
};

TEST_F(ImageStreamJob, TheStreamedSectorsAreTheWholeImage) {
  const std::size_t sizes[] = {0, 1, kSector - 1, kSector, kSector + 1, 100000};
  unsigned seed = 1;
  for (std::size_t size : sizes) put("f" + std::to_string(size), randomBytes(size, seed++));
  put("sub/dir/deep.txt", "deep\n");
  // Zeros read fast; this many make the tool report its progress.
  put("zeros", std::string(16 * 1024 * 1024, '\0'));

  String volumeID = stream();

  ASSERT_GE(channel_.lines.size(), 3u);
  EXPECT_EQ(channel_.lines[0].text, "writer reserved");
  EXPECT_EQ(channel_.lines[1].text, "CD detected");
  EXPECT_EQ(channel_.lines[2].text, "making image");
  EXPECT_EQ(channel_.lines.back().tag, "OK");
  EXPECT_EQ(channel_.lines.back().text, "cdrecord success");
  EXPECT_EQ(volumeID.length(), 16);

  // Numbered from 1 without a gap, and as many as the tool says it wrote: its summary,
  // which comes after the last sector, reached the client too.
  ASSERT_FALSE(channel_.sectors.empty());
  const long long count = channel_.sectors.rbegin()->first;
  EXPECT_EQ(static_cast<long long>(channel_.sectors.size()), count);
  std::vector<std::string> messages = channel_.textsOf("MKISOFS");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      std::to_string(count) + " extents written (" +
                          std::to_string(count * 2 / 1024) + " MB)"),
            messages.end());
  std::size_t percents = 0;
  for (const std::string& hint : channel_.textsOf("HINT")) {
    if (hint.starts_with("percentDone ")) ++percents;
  }
  EXPECT_GE(percents, 1u);

  // The sectors of one read leave together, so a connection can send them at once.
  EXPECT_GT(*std::max_element(channel_.runs.begin(), channel_.runs.end()), 1u);

  writeImage();
  expectFilesInImage();
  EXPECT_TRUE(processGone(toolPid()));
}

TEST_F(ImageStreamJob, ADummyFileIsAnnouncedOnceAndItsSectorsStayBehind) {
  put("a.txt", randomBytes(3000, 7));
  const std::string dummy = dummyFile(5000, "big.bin");
  put("big.bin", dummy);
  put("c.txt", randomBytes(7000, 8));

  stream();

  EXPECT_EQ(channel_.textsOf("702"), std::vector<std::string>{"5000 big.bin"});
  EXPECT_TRUE(channel_.sentOK());

  // Exactly the dummy's three sectors are missing, and the notice stands where they
  // would have gone.
  std::vector<long long> missing;
  for (long long n = 1; n <= channel_.sectors.rbegin()->first; ++n) {
    if (channel_.sectors.count(n) == 0) missing.push_back(n);
  }
  ASSERT_EQ(missing.size(), 3u);
  const long long first = missing[0];
  EXPECT_EQ(missing, (std::vector<long long>{first, first + 1, first + 2}));
  auto at = std::find_if(channel_.lines.begin(), channel_.lines.end(),
                         [](const SectorRecorder::Line& line) { return line.tag == "702"; });
  ASSERT_NE(at, channel_.lines.begin());
  ASSERT_NE(at + 1, channel_.lines.end());
  EXPECT_EQ((at - 1)->text, "sector " + std::to_string(first - 1));
  EXPECT_EQ((at + 1)->text, "sector " + std::to_string(first + 3));

  // A client puts its own bytes where the notice stood and has the image.
  std::map<long long, std::string> own;
  for (long long i = 0; i < 3; ++i) {
    std::string piece = dummy.substr(static_cast<std::size_t>(i) * kSector, kSector);
    piece.resize(kSector, '\0');
    own[first - 1 + i] = piece;
  }
  writeImage(own);
  expectFilesInImage();
}

// However the tool cuts its writes, the client gets the same lines and sector bytes: the
// pieces of the pipe do not line up with sectors nor with the reads, and a dummy file's
// placeholder may straddle two reads. A trailing partial sector is not sent. The tool here
// is a stand-in that writes a prepared image with dd in pieces of the given size.
TEST_F(ImageStreamJob, AToolWritingInOddPiecesGivesTheSameStream) {
  // Past a few reads' worth; the placeholder lies around the end of the first read.
  const std::size_t sectorsPerRead = ImageStream::kReadSize / kSector;
  const std::size_t sectorCount = 3 * sectorsPerRead + 5;
  const std::size_t dummyAt = sectorsPerRead - 1;  // index from 0
  std::string image = randomBytes(sectorCount * kSector + 777, 42);
  const std::string placeholder = dummyFile(5000, "big.bin").substr(0, 30);
  image.replace(dummyAt * kSector, placeholder.size(), placeholder);
  testing::writeFile(dir_.file("image.src"), image);

  for (const char* piece : {"1", "3001", "131071", "1000003"}) {
    SCOPED_TRACE(std::string("pieces of ") + piece);
    channel_ = SectorRecorder();
    writeScript(tool_, std::string("exec dd if='") + dir_.file("image.src") + "' bs=" + piece +
                           " status=none\n");
    stream();

    // The lines in order: the hints, one 701 per sector but the dummy's three, the 702 in
    // the dummy's place, the OK.
    std::vector<std::string> expected = {"HINT writer reserved", "HINT CD detected",
                                         "HINT making image"};
    for (std::size_t n = 0; n < sectorCount; ++n) {
      if (n == dummyAt) expected.push_back("702 5000 big.bin");
      if (n >= dummyAt && n < dummyAt + 3) continue;
      expected.push_back("701 sector " + std::to_string(n + 1));
    }
    expected.push_back("OK cdrecord success");
    std::vector<std::string> seen;
    for (const SectorRecorder::Line& line : channel_.lines)
      seen.push_back(line.tag + " " + line.text);
    EXPECT_EQ(seen, expected);

    for (const auto& [number, bytes] : channel_.sectors) {
      const std::size_t at = static_cast<std::size_t>(number - 1) * kSector;
      ASSERT_TRUE(bytes == image.substr(at, kSector)) << "sector " << number << " differs";
    }
    // No run is larger than one read of the pipe holds.
    EXPECT_LE(*std::max_element(channel_.runs.begin(), channel_.runs.end()), sectorsPerRead);
  }
}

// The line after a dummy's 702 is the 701 of the sector after the dummy, also when the
// tool says something while the image is between the two, and when the image ends with
// the dummy: the message then comes after the notice.
TEST_F(ImageStreamJob, AMessageWaitsUntilTheSectorAfterADummy) {
  testing::Watchdog watchdog(60, "an image tool that pauses after a dummy");
  std::string head = dummyFile(5000, "big.bin");
  head.resize(3 * kSector, '\0');
  testing::writeFile(dir_.file("head"), randomBytes(kSector, 1) + head);
  testing::writeFile(dir_.file("tail"), randomBytes(2 * kSector, 2));
  struct Case {
    const char* what;
    std::string after;  // what the tool writes after its message
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"sectors follow",
       "cat '" + dir_.file("tail") + "'\n",
       {"701 sector 1", "702 5000 big.bin", "701 sector 5", "701 sector 6", "MKISOFS said",
        "OK cdrecord success"}},
      {"the image ends",
       "",
       {"701 sector 1", "702 5000 big.bin", "MKISOFS said", "OK cdrecord success"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel_ = SectorRecorder();
    // The pause lets the notice go out before the message arrives.
    writeScript(tool_,
                "cat '" + dir_.file("head") + "'\nsleep 0.3\necho said >&2\nsleep 0.3\n" + c.after);
    stream();
    std::vector<std::string> seen;
    for (const SectorRecorder::Line& line : channel_.lines) {
      if (line.tag != "HINT") seen.push_back(line.tag + " " + line.text);
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(ImageStreamJob, TheTransferLimitStopsTheStream) {
  put("data", randomBytes(3 * 1024 * 1024, 3));
  struct Case {
    long long limitMB;
    std::size_t sectors;
  };
  for (const Case& c : {Case{1, 512}, Case{0, 0}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limitMB) + " MB");
    channel_ = SectorRecorder();
    EXPECT_THROW_MESSAGE(stream(c.limitMB),
                         "The transfer of image files is currently limited by the owner of the "
                         "server to " +
                             std::to_string(c.limitMB) + " MB!");
    EXPECT_EQ(channel_.textsOf("701").size(), c.sectors);
    if (c.sectors > 0) {
      EXPECT_EQ(channel_.sectors.rbegin()->first, 512);
    }
    EXPECT_FALSE(channel_.sentOK());
    EXPECT_TRUE(processGone(toolPid()));
  }
}

// A tool that falls silent is ended, wherever it stopped: before anything, in the middle
// of the image, or in the middle of a message line (waiting for the rest of that line
// would leave the image pipe unread for ever).
TEST_F(ImageStreamJob, ASilentToolIsEndedAsHung) {
  testing::Watchdog watchdog(60, "a hung image tool");
  struct Case {
    const char* what;
    std::string before;
    std::size_t sectors;
  };
  const Case cases[] = {
      {"silent from the start", "", 0},
      {"silent in the image", "head -c 5000 /dev/zero\n", 2},
      {"silent in a message line", "printf ' 12.5%% done, est' >&2\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel_ = SectorRecorder();
    writeScript(tool_, "echo $$ > '" + dir_.file("pid") + "'\n" + c.before + "exec sleep 600\n");
    EXPECT_THROW_MESSAGE(stream(1000, 1), "mkisofs timeout");
    EXPECT_EQ(channel_.sectors.size(), c.sectors);
    EXPECT_FALSE(channel_.sentOK());
    EXPECT_TRUE(processGone(toolPid()));
  }
}

// A tool that gives up is a failure even when its image looked whole from the pipe.
TEST_F(ImageStreamJob, AFailingToolMeansNoImage) {
  put("a.txt", "a\n");
  request_.bootImage = "no/such/boot.img";
  EXPECT_THROW_MESSAGE(stream(), "can't make CD-image");
  EXPECT_FALSE(channel_.textsOf("MKISOFS").empty());
  EXPECT_FALSE(channel_.sentOK());

  channel_ = SectorRecorder();
  request_.bootImage = "";
  writeScript(tool_, "head -c 8192 /dev/zero\necho 'cannot read ./a.txt' >&2\nexit 3\n");
  EXPECT_THROW_MESSAGE(stream(), "can't make CD-image");
  EXPECT_EQ(channel_.sectors.size(), 4u);
  // Its last words came after the image, and the client still got them.
  EXPECT_EQ(channel_.textsOf("MKISOFS"), std::vector<std::string>{"cannot read ./a.txt"});
  EXPECT_FALSE(channel_.sentOK());
}

TEST_F(ImageStreamJob, AClientThatLeavesEndsTheJobAndTheTool) {
  testing::Watchdog watchdog(60, "a stream to a lost client");
  put("zeros", std::string(16 * 1024 * 1024, '\0'));
  channel_.failAfterSectors = 2;
  EXPECT_THROW_MESSAGE(stream(), "Unexpected end of outStream");
  EXPECT_EQ(channel_.sectors.size(), 2u);
  EXPECT_FALSE(channel_.sentOK());
  EXPECT_TRUE(processGone(toolPid()));
}

TEST_F(ImageStreamJob, WorksWithDescriptorsAbove1023) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1100) {
    GTEST_SKIP() << "the descriptor limit cannot be raised above 1100";
  }
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1100);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  {
    // Every number below 1024 taken, so the tool's pipes get higher ones.
    std::vector<UniqueFd> fillers;
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.isOpen());
      if (fd.get() >= 1024) break;
      fillers.push_back(std::move(fd));
    }
    put("a.txt", randomBytes(10000, 5));
    stream();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(channel_.sentOK());
  writeImage();
  expectFilesInImage();
}

TEST_F(ImageStreamJob, NeedsNoWriter) {
  request_.writer = MkisofsWriter{};
  EXPECT_THROW_MESSAGE(stream(), "Internal error: createImage holds no writer");
  EXPECT_TRUE(channel_.lines.empty());
}

}  // namespace
}  // namespace diduvuvir
