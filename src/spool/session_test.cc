// Sessions: tracks, uploads, limits, links and the info file.
#include "spool/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include "base/exception.h"
#include "spool/spool_test_util.h"
#include "spool/track_converter.h"

namespace diduvuvir {
namespace {

using testing::exists;
using testing::readFile;
using testing::StringSource;

// Stands in for a decoder: hands out 44 header bytes, then the input in capitals, and
// writes "HDR" + the length as its header.
class UpperCaseConverter : public TrackConverter {
 public:
  // Keeps the address and takes no ownership, so the source must outlive the reads that follow.
  void setInput(ByteSource& input) override { input_ = &input; }
  // Adds up, because a track may arrive in several pieces: each piece raises the number of bytes
  // that read() may take from the input.
  void addInput(long long count) override { toRead_ += count; }
  void finishInput() override {}
  // The first call hands out 44 placeholder bytes without touching the input, so that writeHeader
  // can later overwrite them in place. Later calls convert at most 4096 announced bytes each. The
  // chunk points into buffer_, so the next call invalidates it.
  int read(const char*& chunk) override {
    if (!headerGiven_) {
      headerGiven_ = true;
      buffer_.assign(44, '.');
      chunk = buffer_.data();
      return 44;
    }
    // Zero means that the bytes announced so far are used up, not that the track is over: after
    // another addInput the reads go on.
    if (toRead_ == 0) return 0;
    buffer_.resize(static_cast<std::size_t>(std::min<long long>(toRead_, 4096)));
    // The source may give fewer bytes than asked for, so everything below counts with n and not
    // with the buffer's size.
    const std::size_t n = input_->read(buffer_.data(), buffer_.size());
    if (n == 0) throw Exception("unexpected end of inStream");
    toRead_ -= static_cast<long long>(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can hold for bytes above 127.
      buffer_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer_[i])));
    }
    total_ += static_cast<long long>(n);
    chunk = buffer_.data();
    return static_cast<int>(n);
  }
  // Writes at offset 0 exactly as many bytes as the placeholder took, so the converted data behind
  // it stays where it is. The length is known once the input has been read: after "ab", "cd" and
  // "ef" the header is "HDR6" padded with blanks to 44 bytes.
  void writeHeader(int fd) override {
    std::string header = "HDR" + std::to_string(total_);
    header.resize(44, ' ');
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), 44);
  }

 private:
  ByteSource* input_ = nullptr;
  // Bytes announced by addInput and not yet read.
  long long toRead_ = 0;
  // Input bytes converted over all pieces, without the 44 placeholder bytes.
  long long total_ = 0;
  bool headerGiven_ = false;
  std::string buffer_;
};

class FakeAudio : public AudioConversion {
 public:
  std::unique_ptr<TrackConverter> makeConverter(const String&) override {
    return std::make_unique<UpperCaseConverter>();
  }
  // Decides by the end of the path alone, so a test picks linking or conversion by the name it
  // gives its file.
  bool isCDFormatWAV(const String& path) override { return path.endsWith("cd.wav"); }
};

class SessionTest : public testing::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    // Has to be set before makeStore, which each test calls itself after this set-up.
    settings.audio = &audio;
  }
  // Returns the message of an Exception, or "no error" when f returns normally, so a missing throw
  // shows up as a plain mismatch. Exceptions of other types pass through and fail the test.
  std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "no error";
  }
  // The counts a crash would leave: the info file as it is on disk now.
  SessionCounts onDisk(const Session& s) { return readInfo(s.dir().text()); }

  FakeAudio audio;
};

TEST_F(SessionTest, FreshSessionHasAnEmptyInfoFileAndZerosAfterClosing) {
  makeStore();
  const std::string dir = sessionDir("s");
  {
    auto s = openSession("s", true);
    // While the session is open and has stored nothing, the file is still the empty one made with
    // the directory; the zeros below appear when the block ends and the session closes.
    EXPECT_EQ(readFile(dir + "/DIDuvuvir.info"), "");
    EXPECT_EQ(s->tracks(), 0);
  }
  EXPECT_EQ(readFile(dir + "/DIDuvuvir.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
}

TEST_F(SessionTest, TrackNumbersContinueAcrossReopenings) {
  makeStore();
  {
    auto s = openSession("s", true);
    StringSource data("hello");
    s->putFile("a/b/c.txt", data, 5, 0640, 1000000);
    EXPECT_EQ(readFile(sessionDir("s") + "/track001/a/b/c.txt"), "hello");
    struct stat st;
    ASSERT_EQ(::stat((sessionDir("s") + "/track001/a/b/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtime, 1000000);
  }
  auto s = openSession("s", false);
  EXPECT_EQ(s->tracks(), 1);
  StringSource data("again");
  // The number comes from the count read back from the info file, 1, and the reopened session has
  // no current track, so this upload starts track002 instead of joining track001. Mode -1 leaves
  // permission bits and times alone, so the time 0 has no effect.
  s->putFile("d.txt", data, 5, -1, 0);
  EXPECT_EQ(readFile(sessionDir("s") + "/track002/d.txt"), "again");
}

TEST_F(SessionTest, InfoFileFollowsEveryCompletedOperationSoACrashLosesOnlyWhatIsUnderWay) {
  makeStore();
  auto s = openSession("s", true);
  // Shared by two steps, which take 2000 and then 1000 bytes of it, so it has to live outside the
  // lambdas.
  StringSource piece(std::string(3000, 'p'));
  // What of the live counts is still under way (and so not in the info file).
  struct UnderWay {
    int files = 0;
    int tracks = 0;
    long long kb = 0;
  };
  // The steps build on each other in one session, so their order matters. The third member is what
  // the live counts hold beyond the info file after the step.
  const std::vector<std::tuple<const char*, std::function<void()>, UnderWay>> steps = {
      {"putFile",
       [&] {
         StringSource d(std::string(5000, 'x'));
         s->putFile("f", d, 5000, -1, 0);
       },
       {}},
      {"putDummy", [&] { s->putDummy("dummy", "head", 70000, -1, 0); }, {}},
      {"mkdir", [&] { s->mkdir("dir/sub", 0); }, {}},
      {"upload under way",
       [&] {
         // The open file counts as one file and its 2000 bytes as 2 KB at once, but the info file
         // learns of them when putFileEnd has renamed the temporary.
         s->putFileStart("g");
         s->putFileContinue(piece, 2000);
       },
       {1, 0, 2}},
      {"finish it",
       [&] {
         s->putFileContinue(piece, 1000);
         s->putFileEnd(-1, 0);
       },
       {}},
      {"remove", [&] { s->remove("f"); }, {}},
      {"image track",
       [&] {
         // The track keeps its temporary name after storeTrack, since more data could follow;
         // hence one track and 1 KB are still under way until the walk below.
         s->newTrack("iso", false);
         StringSource d("iso");
         s->storeTrack(d, 3);
       },
       {0, 1, 1}},
      {"walking the tracks completes it", [&] { s->firstTrack(); }, {}},
  };
  for (const auto& [what, step, underWay] : steps) {
    step();
    const SessionCounts disk = onDisk(*s);
    EXPECT_EQ(disk.files, s->files() - underWay.files) << what;
    EXPECT_EQ(disk.tracks, s->tracks() - underWay.tracks) << what;
    EXPECT_EQ(disk.sizeInKBytes, s->sizeInKBytes() - underWay.kb) << what;
    // A store rebuilt from the disk now agrees with the live one. (Not while an upload
    // is under way: a store is only ever built with no session open, and would remove
    // the upload's temporary.)
    if (underWay.files == 0 && underWay.tracks == 0) {
      Store restarted(settings);
      EXPECT_EQ(restarted.sizeInKBytes(), store->sizeInKBytes()) << what;
    }
  }
  // f, dummy and g: the directories made by mkdir are not counted, and removing f does not lower
  // the count.
  EXPECT_EQ(s->files(), 3);
  EXPECT_EQ(s->tracks(), 2);
  // Every write is rounded up on its own: the dummy's text, 64 KB and 4460 bytes of zeros.
  EXPECT_EQ(s->sizeInKBytes(), 5 + (1 + 64 + 5) + (2 + 1) + 1);
}

TEST_F(SessionTest, FailedUploadsLeaveTheInputInStep) {
  settings.maxMBytesPerSession = 1;
  makeStore();
  struct Case {
    const char* what;
    std::function<void(Session&, StringSource&)> run;
    const char* error;
  };
  // Exactly the limit of 1024 KB. Four more bytes are rounded up to 1 KB and would make 1025, so
  // the next write is refused.
  const std::string mb(1048576, 'm');
  // In each case the failing call is the one that reads from `in`; uploads that fill the session
  // have their own source, so what is left in `in` shows what the failing call consumed.
  const Case cases[] = {
      {"one byte past the limit",
       [&](Session& s, StringSource& in) {
         StringSource full(mb);
         s.putFile("full", full, 1048576, -1, 0);
         s.putFile("more", in, 4, -1, 0);
       },
       "session to big"},
      {"piece past the limit",
       [&](Session& s, StringSource& in) {
         s.putFileStart("g");
         StringSource big(mb);
         s.putFileContinue(big, 1048576);
         s.putFileContinue(in, 4);
       },
       "session to big"},
      {"no open file", [](Session& s, StringSource& in) { s.putFileContinue(in, 4); },
       "no open file"},
      {"no track", [](Session& s, StringSource& in) { s.storeTrack(in, 4); }, "cannot store track"},
      {"dot dot", [](Session& s, StringSource& in) { s.putFile("a/../../x", in, 4, -1, 0); },
       "file name contains /../"},
      {"track past the limit",
       [&](Session& s, StringSource& in) {
         s.newTrack("iso", false);
         StringSource full(mb);
         s.storeTrack(full, 1048576);
         s.storeTrack(in, 4);
       },
       "session to big"},
  };
  int id = 0;
  for (const Case& c : cases) {
    // A new session for each case, because the limit holds per session and a full one would spoil
    // the next case.
    auto s = openSession(std::to_string(++id).c_str(), true);
    StringSource in("DATANEXT\n");
    EXPECT_EQ(errorOf([&] { c.run(*s, in); }), c.error) << c.what;
    // The four announced bytes "DATA" must be gone although the upload was refused, even where no
    // file was opened. Otherwise they would be taken for the next command.
    EXPECT_EQ(in.rest(), "NEXT\n") << c.what;
    EXPECT_LE(s->sizeInKBytes(), 1024) << c.what;
  }
  // The input ending inside an upload.
  auto s = openSession("eof", true);
  // Three bytes where ten are announced.
  StringSource shortInput("abc");
  EXPECT_EQ(errorOf([&] { s->putFile("f", shortInput, 10, -1, 0); }), "unexpected end of inStream");
}

TEST_F(SessionTest, UploadsReplaceAndDummiesArePadded) {
  makeStore();
  auto s = openSession("s", true);
  s->mkdir("x/y", 0);
  StringSource data("file");
  s->putFile("x", data, 4, -1, 0);  // the directory x is replaced by the file
  const std::string track = sessionDir("s") + "/track001";
  EXPECT_EQ(readFile(track + "/x"), "file");

  // Larger than kDummyPiece, so the padding takes more than one write: 4 bytes of text, then 65536
  // and 34460 zeros.
  s->putDummy("d", "text", 100000, -1, 0);
  const std::string dummy = readFile(track + "/d");
  ASSERT_EQ(dummy.size(), 100000u);
  EXPECT_EQ(dummy.substr(0, 4), "text");
  EXPECT_EQ(dummy.find_first_not_of('\0', 4), std::string::npos);
  // The size is no upper bound for the text: all 16 bytes are written although 3 were asked for,
  // and no padding follows.
  s->putDummy("short", "longer than size", 3, -1, 0);
  EXPECT_EQ(readFile(track + "/short"), "longer than size");
}

TEST_F(SessionTest, MkdirAndRemove) {
  makeStore();
  auto s = openSession("s", true);
  s->mkdir("a/b", 1234567);
  const std::string track = sessionDir("s") + "/track001";
  struct stat st;
  ASSERT_EQ(::stat((track + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtime, 1234567);
  StringSource data("f");
  s->putFile("a/b/f", data, 1, -1, 0);
  // Taken after the upload, so the comparison below shows that removing the directory with its
  // file gives nothing back to the counts.
  const int files = s->files();
  const long long kb = s->sizeInKBytes();
  s->remove("a");
  EXPECT_FALSE(exists(track + "/a"));
  s->remove("never/was");  // nothing, no error
  EXPECT_EQ(s->files(), files);
  EXPECT_EQ(s->sizeInKBytes(), kb);
}

TEST_F(SessionTest, LinksCannotBeWalkedThrough) {
  makeStore();
  const std::string outside = spool + "/outside";
  ASSERT_TRUE(makeDirs(String(outside)));
  { std::ofstream(outside + "/keep") << "keep"; }
  auto s = openSession("s", true);
  s->linkFile("out", String(outside));
  const std::string track = sessionDir("s") + "/track001";
  EXPECT_EQ(readFile(track + "/out/keep"), "keep");  // the link itself is made

  struct Case {
    const char* what;
    std::function<void()> run;
    const char* error;
  };
  StringSource data("evil");
  const Case cases[] = {
      {"upload through", [&] { s->putFile("out/keep", data, 4, -1, 0); },
       "file name contains link"},
      {"upload onto", [&] { s->putFileStart("out"); }, "file name contains link"},
      {"mkdir through", [&] { s->mkdir("out/new", 0); }, "file name contains link"},
      {"remove through", [&] { s->remove("out/keep"); }, "file name contains link"},
      {"link through", [&] { s->linkFile("out/l", "/"); }, "file name contains link"},
      {"parent", [&] { s->mkdir("../escape", 0); }, "file name contains /../"},
      {"deep parent", [&] { s->remove("a/../../../x"); }, "file name contains /../"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.run), c.error) << c.what;
  // The error messages alone would not show that nothing was touched before the throw, so the
  // target directory is checked as well.
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  EXPECT_FALSE(exists(outside + "/new"));
  EXPECT_FALSE(exists(sessionDir("s") + "/../escape"));

  // A track linked to a server directory is never used as a data track.
  s->linkTrack(String(outside), "dir");
  StringSource more("ok");
  s->putFile("f", more, 2, -1, 0);
  EXPECT_FALSE(exists(outside + "/f"));
  EXPECT_EQ(readFile(sessionDir("s") + "/track003/f"), "ok");
}

TEST_F(SessionTest, RefusedNamesUseUpNoTrackNumber) {
  makeStore();
  auto s = openSession("s", true);
  // A name without any component. Both refused calls come while there is no current track, the
  // moment when a data track would otherwise be started.
  EXPECT_EQ(errorOf([&] { s->mkdir("/", 0); }), "invalid file name");
  EXPECT_EQ(errorOf([&] { s->putFileStart("a/../b"); }), "file name contains /../");
  StringSource data("x");
  s->putFile("f", data, 1, -1, 0);
  EXPECT_EQ(s->tracks(), 1);
  // The track walk stops at the first missing number, so a gap would hide the upload.
  const auto first = s->firstTrack();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name(), "track001");
}

TEST_F(SessionTest, AudioTrackInPiecesWithItsInfFileAndTheTrackWalk) {
  makeStore();
  auto s = openSession("s", true);
  // The type is given in capitals, yet the file checked below is track001.wav.
  EXPECT_EQ(s->newTrack("WAV", false), 1);
  // Three uploads feed one converter, so the placeholder is written once and the header finally
  // counts all six bytes.
  for (const char* piece : {"ab", "cd", "ef"}) {
    StringSource in(piece);
    s->storeTrack(in, 2);
  }
  EXPECT_EQ(s->newTrack("inf", false), 1);  // closes the audio track, same number
  StringSource inf("title=x\n");
  s->storeTrack(inf, 8);
  EXPECT_EQ(s->newTrack("iso", false), 2);
  StringSource iso("ISO");
  s->storeTrack(iso, 3);

  const std::string dir = sessionDir("s");
  std::string header = "HDR6";
  header.resize(44, ' ');
  EXPECT_EQ(readFile(dir + "/track001.wav"), header + "ABCDEF");
  EXPECT_EQ(readFile(dir + "/track001.inf"), "title=x\n");
  // The .inf file shares number 1 with its audio track and is not counted as a track.
  EXPECT_EQ(s->tracks(), 2);

  // The last track is complete once the walk begins.
  std::vector<std::string> walked;
  // The walk passes from track001.wav to track002.iso without stopping at track001.inf.
  for (auto t = s->firstTrack(); t; t = s->nextTrack()) walked.push_back(t->name().str());
  EXPECT_EQ(walked, (std::vector<std::string>{"track001.wav", "track002.iso"}));
  EXPECT_EQ(readFile(dir + "/track002.iso"), "ISO");
}

TEST_F(SessionTest, LinkTrackLinksWhatNeedsNoConversion) {
  makeStore();
  const std::string cdWav = spool + "/cd.wav";
  const std::string otherWav = spool + "/other.wav";
  const std::string image = spool + "/image.iso";
  { std::ofstream(cdWav) << "cd audio"; }
  { std::ofstream(otherWav) << "low rate"; }
  { std::ofstream(image) << "image"; }
  auto s = openSession("s", true);
  s->linkTrack(String(image), "iso");
  s->linkTrack(String(cdWav), "wav");
  EXPECT_EQ(s->sizeInKBytes(), 0);  // links are not counted
  // Not in CD format by the fake's rule, so it goes through the converter and is stored as a
  // regular file.
  s->linkTrack(String(otherWav), "wav");
  s->firstTrack();  // completes the converted track

  const std::string dir = sessionDir("s");
  char target[256] = {};
  // readlink does not terminate what it writes; the zeroed array and the size reduced by one leave
  // a terminating zero.
  ASSERT_GT(::readlink((dir + "/track001.iso").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), image);
  struct stat st;
  // lstat looks at the entry itself, whereas stat would follow the link and report a regular file
  // for both tracks.
  ASSERT_EQ(::lstat((dir + "/track002.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dir + "/track003.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Skips the 44 header bytes, leaving the input in capitals.
  EXPECT_EQ(readFile(dir + "/track003.wav").substr(44), "LOW RATE");
  // Each write is rounded up on its own: 44 bytes make 1 KB and 8 bytes another. Rewriting the
  // header in place adds nothing.
  EXPECT_EQ(s->sizeInKBytes(), 2);  // the placeholder chunk and the data

  EXPECT_EQ(errorOf([&] { s->linkTrack(String(spool + "/none.mp3"), "mp3"); }),
            "Cannot open track " + spool + "/none.mp3 on the server");
}

TEST_F(SessionTest, RemoveSessionsDeletesTheDirectoryOnClose) {
  settings.removeSessions = true;
  makeStore();
  {
    auto s = openSession("gone", true);
    s->putDummy("f", "", 2048, -1, 0);
  }
  EXPECT_FALSE(exists(sessionDir("gone")));
  // Closing with removeSessions on also takes the session's size and its entry out of the store's
  // totals, not just the directory off the disk.
  EXPECT_EQ(store->sizeInKBytes(), 0);
  EXPECT_EQ(store->sessionsTotal(), 0);
  EXPECT_EQ(store->openSessions(), 0);
}

}  // namespace
}  // namespace diduvuvir
