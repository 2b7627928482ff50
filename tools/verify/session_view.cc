/*
 * Prepares what libiso9660 opens for one session and fills it in while the tree is read. The
 * constructor reads the session's descriptor set first and throws if there is none; at sector 0 it
 * then passes on the disc's own path, otherwise it builds a sparse temporary file holding only the
 * descriptors. addDirectory later copies directory extents into that file at unchanged addresses
 * and raises the generation, the sign that an open handle is out of date.
 */
#include "session_view.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

constexpr long kCopySectors = 512;

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A result of 0
// throws as well, or the loop might never end.
void writeAll(int fd, const char* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t put = ::pwrite(fd, data, length, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      throw VerifyError(std::string("cannot write the session's stand-in: ") +
                        std::strerror(errno));
    }
    data += put;
    length -= static_cast<size_t>(put);
    offset += put;
  }
}

}  // namespace

SessionView::SessionView(const Disc& disc, long sessionStart)
    : disc_(disc), sessionStart_(sessionStart) {
  std::optional<VolumeDescriptors> set = readDescriptors(disc, sessionStart);
  if (!set) {
    throw VerifyError("no ISO 9660 volume at sector " + std::to_string(sessionStart) + " of " +
                      disc.name());
  }
  descriptors_ = std::move(*set);
  if (sessionStart == 0) {
    path_ = disc.path();
    return;
  }

  std::string name = temporaryDirectory() + "/DIDazozod-session.XXXXXX";
  standIn_ = ::mkstemp(name.data());
  if (standIn_ < 0) {
    throw VerifyError("cannot make a stand-in for the session in " + temporaryDirectory() + ": " +
                      std::strerror(errno));
  }
  ::unlink(name.c_str());
  ::fcntl(standIn_, F_SETFD, FD_CLOEXEC);
  // The name is gone after the unlink, so the file is reached through its descriptor; the path
  // works only as long as standIn_ stays open.
  path_ = "/proc/self/fd/" + std::to_string(standIn_);
  // Sets the length without writing data: sectors not copied yet read as zeros, and directories
  // can be added in any order.
  if (::ftruncate(standIn_, static_cast<off_t>(disc.size())) != 0) {
    throw VerifyError(std::string("cannot size the session's stand-in: ") + std::strerror(errno));
  }
  for (size_t i = 0; i < descriptors_.sectors.size(); ++i) {
    const std::string& sector = descriptors_.sectors[i];
    writeAll(standIn_, sector.data(), sector.size(),
             static_cast<off_t>(kDescriptorOffset + static_cast<long>(i)) * kSectorSize);
  }
}

SessionView::~SessionView() {
  if (standIn_ >= 0) ::close(standIn_);
}

void SessionView::addDirectory(const Extent& extent) {
  // The disc itself already holds its directories, so nothing is copied and the unchanged
  // generation asks for no reopening.
  if (standIn_ < 0) return;
  copySectors(extent.lsn, extent.sectors);
  ++generation_;
}

void SessionView::copySectors(long first, long count) {
  // The buffer is no larger than the request needs: 3 sectors take room for 3, while 1200 go
  // through as 512, 512 and 176.
  std::vector<char> block(static_cast<size_t>(std::min(count, kCopySectors) * kSectorSize));
  while (count > 0) {
    long now = std::min(count, kCopySectors);
    long long offset = static_cast<long long>(first) * kSectorSize;
    size_t got = disc_.readAt(block.data(), static_cast<size_t>(now * kSectorSize), offset);
    // What lies beyond the end of the disc stays empty; the library then finds no
    // directory there and says so.
    if (got == 0) return;
    writeAll(standIn_, block.data(), got, static_cast<off_t>(offset));
    first += now;
    count -= now;
  }
}

}  // namespace diduvuvir::verify
