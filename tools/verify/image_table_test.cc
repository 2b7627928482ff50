// The verifier against images made by other image makers than ours, with options we do
// not use, and against damaged copies of them: a faithful image passes, a damaged one
// gives the "error:" lines that say what is wrong, and none makes the verifier hang.
// Runs the built DIDazozod as a child process on images that the real xorriso and
// genisoimage make in the test.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "verify_test_files.h"

namespace {

namespace fs = std::filesystem;
using verify_testing::randomBytes;
using verify_testing::readFile;
using verify_testing::writeFile;

const std::string kVerifier = VERIFY_BIN;

struct Result : verify_testing::ToolRun {
  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("error:", 0) == 0) found.push_back(line);
    }
    return found;
  }
};

// Runs `argv` to its end, output and errors in one pipe.
Result run(const std::vector<std::string>& argv) { return Result{verify_testing::runTool(argv)}; }

uint32_t littleEndian32(const std::string& bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void putBothEndian32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    bytes[at + 7 - static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
}

// The offset of the directory record named `name` (its ISO 9660 name, without
// version) in the directory at sector `lsn` of `image`.
size_t recordOffset(const std::string& image, uint32_t lsn, const std::string& name) {
  const size_t start = static_cast<size_t>(lsn) * 2048;
  const size_t end = start + littleEndian32(image, start + 10);  // "." holds the size
  for (size_t at = start; at < end;) {
    const auto length = static_cast<unsigned char>(image[at]);
    if (length == 0) {
      at = (at / 2048 + 1) * 2048;
      continue;
    }
    const auto nameLength = static_cast<unsigned char>(image[at + 32]);
    std::string found = image.substr(at + 33, nameLength);
    if (found == name || found.rfind(name + ";", 0) == 0) return at;
    at += length;
  }
  return std::string::npos;
}

class ImageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/image_table_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Names every image maker keeps as they are, in every naming: short, lower case.
  void makeSource(const std::string& dir) {
    writeFile(path(dir + "/readme.txt"), "hello\n");
    writeFile(path(dir + "/sub/data.bin"), randomBytes(300000, 1));
    writeFile(path(dir + "/sub/deeper/note.txt"), "deep\n");
    writeFile(path(dir + "/zero.bin"), "");
  }

  void make(const std::vector<std::string>& argv) {
    Result made = run(argv);
    ASSERT_EQ(made.code, 0) << made.out;
  }

  Result verify(const std::string& source, const std::string& disc) {
    return run({kVerifier, source, disc});
  }

  std::string root_;
};

// What a run must end with: its exit status and, in order, one text for every "error:"
// line that each must contain.
struct Expected {
  int code;
  std::vector<std::string> errors;
};

void expectResult(const Result& result, const Expected& expected) {
  EXPECT_EQ(result.code, expected.code) << result.out;
  std::vector<std::string> errors = result.errors();
  ASSERT_EQ(errors.size(), expected.errors.size()) << result.out;
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find(expected.errors[i]), std::string::npos) << result.out;
  }
}

TEST_F(ImageTableTest, ImagesOfOtherMakersAndOptions) {
  makeSource("src");
  const std::string src = path("src");
  // A source with Rock Ridge names too long for a directory record's system use area.
  const std::string longName(160, 'n');
  const std::string longSrc = path("long");
  makeSource("long");
  writeFile(longSrc + "/" + longName, "long\n");
  writeFile(longSrc + "/" + std::string(150, 'a') + "x1", "1\n");
  writeFile(longSrc + "/" + std::string(150, 'a') + "x2", "2\n");
  fs::create_directories(longSrc + "/" + std::string(170, 'd') + "/inner");
  writeFile(longSrc + "/" + std::string(170, 'd') + "/inner/f", "f\n");
  // A bootable source: the boot image is one of its files.
  const std::string bootSrc = path("boot");
  makeSource("boot");
  writeFile(bootSrc + "/boot.img", randomBytes(2048, 3));

  struct Case {
    const char* what;
    std::string source;
    std::vector<std::string> maker;  // the image maker's command, writing "out.iso"
    Expected expected;
  };
  const std::string out = path("out.iso");
  const std::vector<Case> cases = {
      {"genisoimage, Rock Ridge and Joliet",
       src,
       {"genisoimage", "-quiet", "-R", "-J", "-o", out, src},
       {0, {}}},
      {"genisoimage, ISO 9660:1999",
       src,
       {"genisoimage", "-quiet", "-iso-level", "4", "-o", out, src},
       {0, {}}},
      {"genisoimage, ISO 9660:1999 with Rock Ridge",
       longSrc,
       {"genisoimage", "-quiet", "-iso-level", "4", "-R", "-o", out, longSrc},
       {0, {}}},
      {"genisoimage, long Rock Ridge names",
       longSrc,
       {"genisoimage", "-quiet", "-R", "-o", out, longSrc},
       {0, {}}},
      {"genisoimage, bootable with the catalog's default name",
       bootSrc,
       {"genisoimage", "-quiet", "-R", "-J", "-eltorito-boot", "boot.img", "-no-emul-boot", "-o",
        out, bootSrc},
       {0, {}}},
      {"genisoimage, bootable with a catalog of another name",
       bootSrc,
       {"genisoimage", "-quiet", "-R", "-eltorito-boot", "boot.img", "-no-emul-boot",
        "-eltorito-catalog", "sub/cat.bin", "-o", out, bootSrc},
       {0, {}}},
      {"xorriso, Rock Ridge and Joliet",
       src,
       {"xorriso", "-outdev", out, "-joliet", "on", "-map", src, "/"},
       {0, {}}},
      {"xorriso, Joliet alone",
       src,
       {"xorriso", "-outdev", out, "-rockridge", "off", "-joliet", "on", "-map", src, "/"},
       {0, {}}},
      {"xorriso, plain ISO 9660",
       src,
       {"xorriso", "-outdev", out, "-rockridge", "off", "-map", src, "/"},
       {0, {}}},
      {"xorriso, long Rock Ridge names",
       longSrc,
       {"xorriso", "-outdev", out, "-map", longSrc, "/"},
       {0, {}}},
      {"xorriso, bootable",
       bootSrc,
       {"xorriso", "-outdev", out, "-map", bootSrc, "/", "-boot_image", "any", "bin_path=/boot.img",
        "-boot_image", "any", "emul_type=no_emulation"},
       {0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    make(c.maker);
    expectResult(verify(c.source, out), c.expected);
  }
}

// xorriso adds a session to an image file as to a DVD+RW: the volume grows, and its
// descriptors at sector 16 are the new session's, with the size counted from sector 0.
// The earlier session's files are carried over; the new one's are compared.
TEST_F(ImageTableTest, SessionAddedByXorrisoToAnImageFile) {
  writeFile(path("first/one.txt"), "one\n");
  writeFile(path("first/keep/kept.bin"), randomBytes(90000, 5));
  writeFile(path("second/two.bin"), randomBytes(120000, 6));
  const std::string image = path("grown.iso");
  make({"xorriso", "-outdev", image, "-joliet", "on", "-map", path("first"), "/"});
  make({"xorriso", "-dev", image, "-joliet", "on", "-map", path("second"), "/", "-commit"});
  expectResult(verify(path("second"), image), {0, {}});

  writeFile(path("second/two.bin"), randomBytes(120000, 7));
  writeFile(path("second/new.txt"), "new\n");
  expectResult(verify(path("second"), image),
               {1, {"missing on the disc: /new.txt", "/two.bin: differs at offset 0"}});
}

// xorriso begins even a single session behind sectors of its own, with a copy of the
// descriptors at sector 16 as on a grown volume: an empty directory or a link only on
// the disc is still extra, as nothing of an earlier session can be.
TEST_F(ImageTableTest, SingleXorrisoSessionReportsExtraEmptyDirectoriesAndLinks) {
  makeSource("src");
  fs::create_directories(path("src/gone"));
  fs::create_symlink("readme.txt", path("src/link"));
  make({"xorriso", "-outdev", path("out.iso"), "-map", path("src"), "/"});
  fs::remove(path("src/gone"));
  fs::remove(path("src/link"));
  expectResult(verify(path("src"), path("out.iso")),
               {1, {"extra on the disc: /gone", "extra on the disc: /link"}});
}

// Rock Ridge moves directories nested too deep into "rr_moved", and the stand-in left at
// their place links to them. A damaged disc whose links are swapped has the stand-in
// inside the second moved directory link to the first, which holds it: that directory
// stays where it is rather than being put inside itself.
TEST_F(ImageTableTest, MovedDirectoryLinkedFromInsideItself) {
  std::string deep = "src";
  for (char c = 'a'; c <= 'q'; ++c) deep += std::string("/") + c;
  writeFile(path(deep + "/file"), "deep\n");
  make({"genisoimage", "-quiet", "-R", "-o", path("out.iso"), path("src")});
  expectResult(verify(path("src"), path("out.iso")), {0, {}});

  std::string image = readFile(path("out.iso"));
  std::vector<size_t> links;
  const std::string entry("CL\x0c\x01", 4);
  for (size_t at = image.find(entry); at != std::string::npos; at = image.find(entry, at + 1)) {
    links.push_back(at + 4);
  }
  // The links of g/h and, inside rr_moved/h, of m/n.
  ASSERT_EQ(links.size(), 2u);
  const uint32_t first = littleEndian32(image, links[0]);
  putBothEndian32(image, links[0], littleEndian32(image, links[1]));
  putBothEndian32(image, links[1], first);
  writeFile(path("swapped.iso"), image);
  expectResult(verify(path("src"), path("swapped.iso")),
               {1,
                {"missing on the disc: /a/b/c/d/e/f/g/h/i", "extra on the disc: /a/b/c/d/e/f/g/h/o",
                 "extra on the disc: /rr_moved"}});
}

// A file only on the disc is still extra when the disc is bootable: only the catalog the
// image maker adds is no difference.
TEST_F(ImageTableTest, BootableDiscStillShowsExtraFiles) {
  makeSource("boot");
  writeFile(path("boot/boot.img"), randomBytes(2048, 3));
  writeFile(path("boot/extra.txt"), "extra\n");
  make({"genisoimage", "-quiet", "-R", "-eltorito-boot", "boot.img", "-no-emul-boot", "-o",
        path("out.iso"), path("boot")});
  fs::remove(path("boot/extra.txt"));
  expectResult(verify(path("boot"), path("out.iso")), {1, {"extra on the disc: /extra.txt"}});
}

// A name holding a line break stays on its line: the rest of it is no progress line and
// no difference of its own. Bytes above 127 pass as they are.
TEST_F(ImageTableTest, NamesWithLineBreaksStayOnOneLine) {
  makeSource("src");
  const std::string odd = "odd\n7 MB, 70 %\rerror: fake \xFF\xC3\xA9";
  writeFile(path("src/" + odd), "odd\n");
  make({"xorriso", "-outdev", path("out.iso"), "-map", path("src"), "/"});
  fs::remove(path("src/" + odd));
  Result result = verify(path("src"), path("out.iso"));
  expectResult(result, {1, {"extra on the disc: /odd?7 MB, 70 %?error: fake \xFF\xC3\xA9"}});
  EXPECT_EQ(result.out.find("\n7 MB, 70"), std::string::npos) << result.out;
}

// An ISO 9660:1999 volume keeps its key where every other volume does.
TEST_F(ImageTableTest, HeaderOfAnIso9660_1999Volume) {
  makeSource("src");
  make({"genisoimage", "-quiet", "-iso-level", "4", "-p", "Key: k1, preparer", "-o",
        path("out.iso"), path("src")});
  Result result = run({kVerifier, "-readISOHeader", "0", path("out.iso")});
  EXPECT_NE(result.out.find("preparer ID = Key: k1, preparer\n"), std::string::npos) << result.out;
}

TEST_F(ImageTableTest, DamagedCopies) {
  makeSource("src");
  const std::string image = path("good.iso");
  make({"xorriso", "-outdev", image, "-joliet", "on", "-map", path("src"), "/"});
  const std::string good = readFile(image);
  const std::string data = readFile(path("src/sub/data.bin"));

  std::string flipped = good;
  const size_t dataAt = good.find(data.substr(0, 4096));
  ASSERT_NE(dataAt, std::string::npos);
  flipped[dataAt + 5000] ^= 0x20;

  // The image cut inside the file's data, as a disc that was not written to its end.
  std::string truncated = good.substr(0, (dataAt + 100000) / 2048 * 2048);

  // "sub/deeper" made to point back at the root: a tree without end.
  std::string looped = good;
  const uint32_t rootLsn = littleEndian32(good, 16 * 2048 + 156 + 2);
  const size_t sub = recordOffset(good, rootLsn, "SUB");
  ASSERT_NE(sub, std::string::npos);
  const size_t deeper = recordOffset(good, littleEndian32(good, sub + 2), "DEEPER");
  ASSERT_NE(deeper, std::string::npos);
  putBothEndian32(looped, deeper + 2, rootLsn);
  putBothEndian32(looped, deeper + 10, littleEndian32(good, 16 * 2048 + 156 + 10));
  // Pointing at itself.
  std::string selfLooped = good;
  putBothEndian32(selfLooped, sub + 2, rootLsn);
  putBothEndian32(selfLooped, sub + 10, littleEndian32(good, 16 * 2048 + 156 + 10));

  writeFile(path("missing/readme.txt"), "hello\n");
  fs::copy(path("src"), path("more"), fs::copy_options::recursive);
  writeFile(path("more/new.txt"), "not on the disc\n");

  struct Case {
    const char* what;
    std::string disc;
    std::string source;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, path("src"), {1, {"/sub/data.bin: differs at offset 5000"}}},
      {"a missing file", good, path("more"), {1, {"missing on the disc: /new.txt"}}},
      {"a truncated image",
       truncated,
       path("src"),
       {1,
        {"/sub/data.bin: the disc ends at offset 98304 of the file",
         "/sub/deeper/note.txt: the disc ends at offset 0 of the file"}}},
      {"a directory pointing at the root",
       looped,
       path("src"),
       {2, {"points at a directory listed before"}}},
      {"the root's child pointing at the root",
       selfLooped,
       path("src"),
       {2, {"points at a directory listed before"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("disc.iso"), c.disc);
    expectResult(verify(c.source, path("disc.iso")), c.expected);
  }
}

}  // namespace
