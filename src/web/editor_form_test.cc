// The form body of an editor post: its decoding, and reading it within the request's
// limits over a real connection.
#include "web/editor_form.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "net/input_stream.h"
#include "web/http_io.h"

namespace diduvuvir {
namespace {

using namespace std::chrono_literals;

TEST(DecodeFormTest, DecodesEachByteByItsRule) {
  struct Case {
    // A std::string rather than a C string, so that the last row can hold a NUL among its 3 bytes
    // and the comparison covers it.
    std::string body;
    std::string form;
  };
  const Case cases[] = {
      {"a=1&b=2", "a=1\nb=2"},
      {"name=two+words", "name=two words"},
      {"x=%41%62%3d%26", "x=Ab=&"},
      {"x=%e4%C3", "x=__"},  // bytes of 128 or more
      {"x=%4", "x=%4"},      // fewer than two bytes left
      {"x=%", "x=%"},
      {"x=%zz", "x=%zz"},  // not hexadecimal
      {"a\r\nb", "a\nb"},
      {"a\r%41", "a\n%41"},  // the byte after a CR is taken undecoded
      {"a\r+", "a\n+"},
      {"a\r", "a\n"},
      {"a\r\r", "a\n\r"},
      {"", ""},
      {std::string("n\0v", 3), std::string("n\0v", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeForm(c.body).str(), c.form) << c.body;
  }
}

// One item has a staged value and a message, the other only a value. Both are compared with their
// file values, so the test does not depend on what the defaults are.
TEST(ResetEditedValuesTest, DropsStagedValuesAndMessages) {
  Config config;
  config.createItems();
  config.item("portNo").setEditedValue("1");
  config.item("portNo").errorMessage = "bad";
  config.item("httpDir").setEditedValue("/elsewhere");
  resetEditedValues(config);
  for (const char* name : {"portNo", "httpDir"}) {
    EXPECT_EQ(config.item(name).editedValue().toString(), config.item(name).fileValue().toString());
    EXPECT_EQ(config.item(name).errorMessage, "");
  }
}

// The reading end in an InputStream, the writing end as a bare descriptor.
struct Pipe {
  // A socket pair rather than pipe(), because send() and its flag below work on sockets only.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
    in = std::make_unique<InputStream>(reader.get());
  }
  void send(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; SIGPIPE would end the
    // whole test process.
    ASSERT_EQ(::send(writer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reduces the outcome to a text that can be compared: the exception's message, or "" when the
  // body was read without one.
  std::string thrown(long long length, std::chrono::milliseconds time) const {
    try {
      readFormBody(*in, length, time);
    } catch (const Exception& e) {
      return e.message.c_str();
    }
    return "";
  }

  // Members are destroyed in reverse order, so the stream declared last goes before the handle
  // whose descriptor it uses.
  UniqueFd reader;
  UniqueFd writer;
  std::unique_ptr<InputStream> in;
};

TEST(ReadFormBodyTest, ReadsExactlyTheLengthAndLeavesTheRest) {
  Pipe pipe;
  pipe.send("a=1&b=2NEXT");
  // 7 is the length of "a=1&b=2". Reading 'N' next proves that the bytes behind the body stay
  // available to the following reader, and length 0 returns at once although "EXT" is still
  // waiting.
  EXPECT_EQ(readFormBody(*pipe.in, 7, 1000ms), "a=1&b=2");
  EXPECT_EQ(pipe.in->read(), 'N');
  EXPECT_EQ(readFormBody(*pipe.in, 0, 1000ms), "");
}

TEST(ReadFormBodyTest, RefusesBodiesBeyondTheLimitWithoutReadingThem) {
  Pipe pipe;
  pipe.send("x");
  // One above the limit, a negative length, and a value that would become 0 if it were cut to 32
  // bits.
  for (long long length : {kMaxFormBytes + 1, -1LL, 1LL << 40}) {
    EXPECT_EQ(pipe.thrown(length, 1000ms), kFormTooLarge) << length;
  }
  // The byte sent before the refusals is still there, so none of them consumed input.
  EXPECT_EQ(pipe.in->read(), 'x');
  // The limit itself is read.
  const std::string body(static_cast<std::size_t>(kMaxFormBytes), 'b');
  // Sends from its own thread: the socket's buffer may hold less than the full body, and send()
  // would then block with nobody reading.
  std::thread sender([&] { pipe.send(body); });
  EXPECT_EQ(readFormBody(*pipe.in, kMaxFormBytes, 10000ms).length(), kMaxFormBytes);
  sender.join();
}

TEST(ReadFormBodyTest, ATricklingClientIsCutOffAndAShortBodyFails) {
  Pipe pipe;
  std::atomic<bool> stop{false};
  // At most 300 bytes come, 10 ms or more apart, so the 1000 asked for below cannot arrive. Each
  // pause is normally far below 200 ms, so a limit that started afresh with every byte would not
  // fire here; one deadline for the whole body does.
  std::thread client([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      pipe.send("a");
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(pipe.thrown(1000, 200ms), RequestBudget::kTimeOut);
  // Lets the client stop after its current pause instead of running through all 300 rounds; the
  // join comes while `pipe` still exists.
  stop = true;
  client.join();

  Pipe shortBody;
  shortBody.send("abc");
  // Closing the writing end gives end of input after 3 of 10 bytes, which must be told apart from
  // running out of time.
  shortBody.writer.reset();
  EXPECT_EQ(shortBody.thrown(10, 1000ms), kFormIncomplete);
}

}  // namespace
}  // namespace diduvuvir
