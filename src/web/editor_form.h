// The body of a form post to an editor page: reading it within the request's limits,
// and decoding it into the form text the editor's form processing takes.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

class Config;
class InputStream;

// Longest form body read; a longer Content-Length is refused before any of it is read.
constexpr long long kMaxFormBytes = 1024 * 1024;
// Messages of the exceptions that refuse a body.
constexpr const char* kFormTooLarge = "form too large";
constexpr const char* kFormIncomplete = "form incomplete";

// Reads exactly `length` bytes of form body from `in`, and at most until `timeLeft` has
// passed, so a client that trickles its body loses the connection like one that
// trickles its header. Throws Exception kFormTooLarge for a length beyond kMaxFormBytes
// or below 0 (reading nothing), RequestBudget::kTimeOut when the time is up, and
// kFormIncomplete when the input ends first.
String readFormBody(InputStream& in, long long length, std::chrono::milliseconds timeLeft);

// The form text of a body, one "name=value" line per field: '&' becomes a line feed,
// '+' a blank, "%XY" the byte XY denotes (or '_' for a byte of 128 or more; a '%'
// without two hexadecimal digits after it stays). CR LF becomes LF; a CR followed by
// any other byte becomes LF and that byte, undecoded; a CR at the end becomes LF.
String decodeForm(std::string_view body);

// Drops what a form post staged: every item's edited value goes back to its file value
// and every error message is cleared.
void resetEditedValues(Config& config);

// Serializes the editor's form posts: held from the decoding of a form until its staged
// values have been reset, so one post never sees another's edits.
std::mutex& formMutex();

}  // namespace diduvuvir
