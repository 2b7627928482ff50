// Tests of how the command handler reads its commands' arguments and what the option
// and identity commands leave in the session.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "protocol/server.h"
#include "protocol/server_test_fixture.h"

namespace diduvuvir::servertest {
namespace {

// ---- Arguments ----

TEST_F(ServerTest, DecodeArgument) {
  // At protocol 1 the backslash escapes: `\_` gives a space, a doubled backslash gives one, and
  // any other backslash is dropped, even at the end of the word. At protocol 4 the percent sign
  // escapes instead, so `a\_b` stays as it is; at protocol 3 `100%20` is still plain text.
  struct Case {
    int protocol;
    // Selects the bytes a decoded character becomes: `%E9` gives C3 A9 with true and the single
    // byte E9 with false. Without UTF-8 a character beyond one byte, such as `%u20AC`, becomes an
    // underscore.
    bool utf8;
    // A malformed escape costs one underscore and the rest of the word is kept. The underscore
    // replaces the percent sign, a following u and one more character if there is one: `%zz` gives
    // `_z`, `%uzzzz` gives `_zzz`. `%00x` gives `_0x`, so an escape cannot put a zero byte into
    // the word.
    std::string in, out;
  } cases[] = {
      {1, false, "My\\_Disc", "My Disc"},
      {1, false, "a\\\\b\\c\\", "a\\bc"},
      {1, false, "\\_-5", " -5"},
      {4, false, "%20-5", " -5"},
      {3, false, "100%20", "100%20"},
      {4, false, "My%20Disc", "My Disc"},
      {4, false, "a\\_b", "a\\_b"},
      {4, true, "%u00E9", "\xC3\xA9"},
      {4, false, "%u00e9", "\xE9"},
      {4, false, "%E9", "\xE9"},
      {4, true, "%E9", "\xC3\xA9"},
      {4, true, "%u20AC", "\xE2\x82\xAC"},
      {4, false, "%u20AC", "_"},
      {4, true, "%u07FF", "\xDF\xBF"},
      {4, false, "%zz", "_z"},
      {4, false, "%uzzzz", "_zzz"},
      {4, false, "%00x", "_0x"},
      {4, false, "end%", "end_"},
      {4, false, "end%4", "end_"},
      {4, false, "%41%u0042", "AB"},
  };
  for (const Case& c : cases) {
    // Decoding changes the word in place, so it works on a copy and c.in stays intact for the
    // failure message.
    String word(c.in);
    decodeArgument(word, c.protocol, c.utf8);
    EXPECT_EQ(word.str(), c.out) << c.in << " at protocol " << c.protocol << " utf8 " << c.utf8;
  }
}

// The order of the commands matters: the volume ID is sent while backslash escapes still apply,
// the writer after the switch to protocol 4. Sent after the switch, `Old\_Disc` would keep its
// backslash.
TEST_F(ServerTest, ArgumentsAreDecodedBeforeTheHandler) {
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("setVolumeID Old\\_Disc"), "OK ");
  EXPECT_EQ(client.command("setProtocol 4"), "OK ");
  EXPECT_EQ(client.command("setWriter My%20Writer"), "OK ");
  EXPECT_EQ(client.command("quit"), "OK ");
  const Outcome& o = client.finish();
  EXPECT_EQ(o.options.volumeID.str(), "Old Disc");
  EXPECT_EQ(o.options.writer.str(), "My Writer");
}

TEST_F(ServerTest, EncodeText) {
  // Input is read as UTF-8 and characters up to FF get two hex digits, higher ones `%u` and four.
  // A lone E9 byte, which is not valid UTF-8, is encoded by its own value, so it gives the same
  // `%E9` as the proper two-byte form.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-Name_1.txt", "plain-Name_1.txt"},
      {"My Disc", "My%20Disc"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%E9"},
      {"\xE2\x82\xAC", "%u20AC"},
      {"\xE9", "%E9"},
      {"tab\there", "tab%09here"},
      {"\x7f", "%7F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encodeText(in.c_str()).str(), out) << in;
}

TEST_F(ServerTest, CheckName) {
  // Two dots are refused only as a whole path component; as part of a longer name, or as three
  // dots, they pass.
  for (const char* good : {"a/b", "/a//b/", "..a/b..", "a/.../b", "."}) {
    EXPECT_NO_THROW(checkName(good)) << good;
  }
  // The component is found at the start, at the end, alone and behind a doubled slash.
  for (const char* bad : {"..", "../a", "a/..", "a//../b", "/.."}) {
    // Caught by hand because the message is checked too; a name that passes wrongly is recorded
    // and the loop goes on.
    try {
      checkName(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, "file name contains /../");
    }
  }
}

// ---- Option commands ----

TEST_F(ServerTest, OptionCommands) {
  // The two limits act differently: copies outside 1 to 3 are refused, while speed 99 is accepted
  // and lowered to 24.
  config().maxCopies = 3;
  config().maxSpeedOfAll = 24;
  // The single writer has only its DVD-R speed set, so `setMedium DVD-R` succeeds while `DVD+R`
  // and plain `DVD` find no writer.
  config().writerCount = 1;
  config().writers[0] = WriterRecord{};
  config().writers[0].speedDVDR = 4;
  // Volume IDs and write protection keys longer than 32 characters are cut without an error.
  const std::string key40(40, 'k');
  const std::string key32(32, 'k');
  using Check = std::function<bool(const SessionOptions&)>;
  // Rows with an ERR reply mostly check as well that the option kept its default, such as copies 1
  // or speed 0. Numbers must fill the whole word: a decoded leading space, a plus sign or a
  // trailing letter is refused. 4294967304 is 2^32 + 8 and must not wrap round to a valid 8.
  struct Case {
    std::string line, reply;
    Check check;
  } cases[] = {
      {"setBlankTOC", "OK ", [](auto& o) { return o.blankTOC; }},
      {"setBurnOffline", "OK ", [](auto& o) { return o.burnOffline; }},
      {"setDAO x y", "OK ", [](auto& o) { return o.DAO; }},
      {"setDVDVideo", "OK ", [](auto& o) { return o.DVDVideo; }},
      {"setFormat", "OK ", [](auto& o) { return o.format; }},
      {"setHFS", "OK ", [](auto& o) { return o.HFS; }},
      {"setHideContents", "OK ", [](auto& o) { return o.hideContents; }},
      {"setLaserOff", "OK ", [](auto& o) { return o.laserOff; }},
      {"setRejectEmptyCD", "OK ", [](auto& o) { return o.rejectEmptyCD; }},
      {"setRejectWithoutUserID", "OK ", [](auto& o) { return o.rejectWithoutUserID; }},
      {"setWaitForEmptyCD", "OK ",
       [](auto& o) { return o.rejectWithoutUserID && o.acceptKey.isEmpty(); }},
      {"setOverburn", "OK ", [](auto& o) { return !o.overburn; }},  // overburnSupport off
      {"setVerify", "OK ", [](auto& o) { return o.verify; }},
      {"setWriter", "OK ", [](auto& o) { return o.writer.isEmpty(); }},
      {"setWriter 0,1,0 more", "OK ", [](auto& o) { return o.writer == "0,1,0"; }},
      {"setCopies 3", "OK ", [](auto& o) { return o.copies == 3; }},
      {"setCopies 0", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies 4", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies x", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies \\_2", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setSpeed 99", "OK ", [](auto& o) { return o.speed == 24; }},
      {"setSpeed -2", "OK ", [](auto& o) { return o.speed == -2; }},
      {"setSpeed 8x", "ERR missing or invalid argument", [](auto& o) { return o.speed == 0; }},
      {"setSpeed +8", "ERR missing or invalid argument", [](auto& o) { return o.speed == 0; }},
      {"setSpeed \\_-2", "ERR missing or invalid argument", [](auto& o) { return o.speed == 0; }},
      {"setSpeed 4294967304", "ERR missing or invalid argument",
       [](auto& o) { return o.speed == 0; }},
      {"setMedium CD-RW", "OK ", [](auto& o) { return o.medium == "CD-RW"; }},
      {"setMedium DVD-R", "OK ", [](auto& o) { return o.medium == "DVD-R"; }},
      {"setMedium DVD+R", "ERR No DVD+R writer available!",
       [](auto& o) { return o.medium.isEmpty(); }},
      {"setMedium DVD", "ERR No DVD writer available!", [](auto& o) { return o.medium.isEmpty(); }},
      {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]",
       [](auto&) { return true; }},
      {"setVolumeID " + key40, "OK ", [&](auto& o) { return o.volumeID == key32; }},
      {"setVolumeID", "ERR setVolumeID <ID>", [](auto&) { return true; }},
      {"setWriteProtection " + key40, "OK ", [&](auto& o) { return o.writeProtection == key32; }},
      {"setWriteProtection a b", "ERR setWriteProtection <key>", [](auto&) { return true; }},
      {"setAcceptKey K1", "OK ",
       [](auto& o) { return o.acceptKey == "K1" && o.writeProtection == "K1"; }},
      {"setAcceptKey", "ERR setAcceptKey <key>", [](auto&) { return true; }},
      {"setBootImage //boot/img.bin", "OK ", [](auto& o) { return o.bootImage == "boot/img.bin"; }},
      {"setBootImage a/../b", "ERR file name contains /../",
       [](auto& o) { return o.bootImage.isEmpty(); }},
      {"setBootImage", "ERR setBootImage <filename>", [](auto&) { return true; }},
      {"setProjectInfo me you label stuff", "OK ",
       [](auto& o) {
         // Four words are needed to store anything: in the next row two words are refused and the
         // first slot still holds its "-".
         return o.projectInfo == std::array<String, 4>{"me", "you", "label", "stuff"};
       }},
      {"setProjectInfo me you", "ERR setProjectInfo <from> <to> <label> <contents>",
       [](auto& o) { return o.projectInfo[0] == "-"; }},
  };
  for (const Case& c : cases) {
    // Each row gets its own connection, since options last as long as the session: a copies value
    // of 3 from one row would break the next row's check for 1.
    Client client;
    client.greetingReply();
    EXPECT_EQ(client.command(c.line), c.reply) << c.line;
    client.closeSending();
    EXPECT_TRUE(c.check(client.finish().options)) << c.line;
  }
}

// Counterpart to the table above, where setVerify is accepted and setOverburn answers OK but
// leaves the option off. The configuration turns both results round.
TEST_F(ServerTest, OptionsThatDependOnTheConfiguration) {
  set("verify", "off");
  set("overburnSupport", "on");
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("setVerify"), "ERR not supported");
  EXPECT_EQ(client.command("setOverburn"), "OK ");
  client.closeSending();
  EXPECT_TRUE(client.finish().options.overburn);
}

TEST_F(ServerTest, ResetOptionsFollowsTheProtocol) {
  Client client([](TestServer& s, Outcome&) {
    // Returns when the command loop has ended, so the two lines below go out after every command
    // reply.
    s.run();
    // Above protocol 1 the client sees the tools' output without asking for it.
    s.connection().sendLine("CDRECORD", String("shown"));
    s.connection().sendLine("MKISOFS", String("shown"));
  });
  client.greetingReply();
  EXPECT_EQ(client.command("setCopies 2"), "OK ");
  EXPECT_EQ(client.command("setProtocol 3"), "OK ");
  // The three invalid forms must leave the protocol at 3, which is checked at the end.
  EXPECT_EQ(client.command("setProtocol x"), "ERR invalid");
  EXPECT_EQ(client.command("setProtocol \\_4"), "ERR invalid");
  EXPECT_EQ(client.command("setProtocol"), "ERR invalid");
  EXPECT_EQ(client.command("resetOptions"), "OK ");
  // Has to come before the next two reads, because the handler sends those lines only once its
  // loop is over.
  client.closeSending();
  EXPECT_EQ(client.line(), "CDRECORD shown");
  EXPECT_EQ(client.line(), "MKISOFS shown");
  const Outcome& o = client.finish();
  // The reset puts copies back from 2 to 1 but keeps the negotiated protocol.
  EXPECT_EQ(o.options.protocol, 3);
  EXPECT_EQ(o.options.copies, 1);
  EXPECT_FALSE(o.options.closeCD || o.options.Joliet || o.options.rockRidge);
}

// ---- Identity ----

TEST_F(ServerTest, IdentityCommands) {
  struct Case {
    std::vector<std::string> lines;
    // The user text joins system, ID and name with hyphens; `noID` drops the middle part and
    // leaves userID "unknown". Only the first word after `system` counts. A second `user` command
    // replaces the ID and name but not the joined text, which stays "unknown-7-first".
    std::string user, system, userID, userName;
  } cases[] = {
      {{"system Linux 6.1", "user 1000 anna"}, "Linux-1000-anna", "Linux", "1000", "anna"},
      {{"system Mac", "user noID bob"}, "Mac-bob", "Mac", "unknown", "bob"},
      {{"user 7 first", "user 8 second"}, "unknown-7-first", "unknown", "8", "second"},
      {{"client x", "vm", "noop"}, "unknown", "unknown", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    Client client;
    client.greetingReply();
    // The lines of a row share one connection, so later ones act on what earlier ones stored.
    for (const std::string& line : c.lines) EXPECT_EQ(client.command(line), "OK ") << line;
    client.closeSending();
    const Outcome& o = client.finish();
    EXPECT_EQ(o.user, c.user);
    EXPECT_EQ(o.clientSystem, c.system);
    EXPECT_EQ(o.clientUserID, c.userID);
    EXPECT_EQ(o.clientUserName, c.userName);
  }
}

}  // namespace
}  // namespace diduvuvir::servertest
