// The two ways a verification ends early.
#pragma once

#include <stdexcept>

namespace diduvuvir::verify {

// The comparison cannot be made at all: bad arguments, a disc or source that cannot be
// opened or read, a disc without an ISO 9660 volume. `what()` is the text shown after
// "error: ".
class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whoever started the verifier asked it to stop (see cancel_file.h).
class Cancelled {};

}  // namespace diduvuvir::verify
