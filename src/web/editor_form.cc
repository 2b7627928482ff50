/*
 * Brings the body of an editor post from raw bytes to form text, and clears afterwards what the
 * post staged. readFormBody() collects the bytes under a size limit and one overall deadline,
 * decodeForm() rewrites them in a single pass, and resetEditedValues() takes the staged edits
 * back. Locking formMutex() around the later steps is the caller's part; none of these functions
 * takes it.
 */
#include "web/editor_form.h"

#include <algorithm>
#include <climits>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "net/input_stream.h"
#include "web/http_io.h"

namespace diduvuvir {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

String readFormBody(InputStream& in, long long length, std::chrono::milliseconds timeLeft) {
  // Comes before the allocation below, so a client's Content-Length cannot ask for more than
  // kMaxFormBytes of memory.
  if (length < 0 || length > kMaxFormBytes) throw Exception(String(kFormTooLarge));
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeLeft;
  std::string body(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    // Only an empty buffer needs a wait; bytes already buffered are taken without looking at the
    // clock. Rounding up keeps a remainder of 0.4 ms from becoming 0 and ending the read early.
    if (in.buffered() == 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 ||
          !in.available(static_cast<int>(std::min<long long>(left.count(), INT_MAX)))) {
        throw Exception(String(RequestBudget::kTimeOut));
      }
    }
    const std::size_t n = in.read(body.data() + filled, body.size() - filled);
    if (n == 0) throw Exception(String(kFormIncomplete));
    filled += n;
  }
  return String(std::move(body));
}

String decodeForm(std::string_view body) {
  std::string form;
  form.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    switch (c) {
      case '\r':
        form += '\n';
        // The byte after a CR is taken along as it is.
        if (i + 1 < body.size()) {
          ++i;
          if (body[i] != '\n') form += body[i];
        }
        break;
      case '&':
        form += '\n';
        break;
      case '+':
        form += ' ';
        break;
      case '%': {
        // Both digits must lie inside the body: in "%41" 0 + 2 < 3 holds, and 4 * 16 + 1 = 65
        // gives 'A'.
        const int high = i + 2 < body.size() ? hexValue(body[i + 1]) : -1;
        const int low = i + 2 < body.size() ? hexValue(body[i + 2]) : -1;
        if (high < 0 || low < 0) {
          // Only the '%' is consumed; the bytes after it are decoded by their own rules, so "%+1"
          // becomes "% 1".
          form += c;
          break;
        }
        const int code = high * 16 + low;
        form += code >= 128 ? '_' : static_cast<char>(code);
        i += 2;
        break;
      }
      default:
        form += c;
    }
  }
  return String(std::move(form));
}

void resetEditedValues(Config& config) {
  for (int i = 0; i < config.itemCount(); ++i) {
    ConfigItem& item = config.item(i);
    item.resetEditedValue();
    item.errorMessage = "";
  }
}

std::mutex& formMutex() {
  // Constructed at the first call, which C++ makes safe even when several threads arrive at once.
  static std::mutex mutex;
  return mutex;
}

}  // namespace diduvuvir
