// A disc to read: a disc image file, a device node, or a drive of the virtual drive.
//
// The device names of the virtual drive (/dev/scdN and /dev/srN, and its bus addresses)
// name drive N when VDRIVE_DIR is set and holds that drive; the disc is then the drive's
// medium.img, read exactly like a device, and the drive's state file says where its
// sessions begin. Any other name is opened as it is. With root's rights only real
// drives are opened (see privilege.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace diduvuvir::verify {

constexpr long kSectorSize = 2048;

class Disc {
 public:
  // Opens the disc `name` names for reading. Throws VerifyError when it cannot be
  // opened, when a virtual drive holds no disc or a blank one, and with root's rights
  // when `name` is no CD or DVD drive.
  static Disc open(const std::string& name);
  // Whether `name` names a disc in a drive (a device node or a drive of the virtual
  // drive) rather than a file.
  static bool namesDrive(const std::string& name);

  Disc(Disc&& other) noexcept;
  Disc& operator=(Disc&&) = delete;
  Disc(const Disc&) = delete;
  ~Disc();

  const std::string& name() const { return name_; }
  // The file that is read: the name itself, or the medium.img of a virtual drive.
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Bytes the disc holds: the file's size, the device's capacity.
  long long size() const { return size_; }

  // Reads up to `length` bytes at `offset`; fewer only where the disc ends. Throws
  // VerifyError naming the sector on a read error.
  std::size_t readAt(void* buffer, std::size_t length, long long offset) const;

  // The sector where the disc's last session begins: from the virtual drive's state,
  // from the drive's table of contents for a device, and for an image file by following
  // the chain of sessions (see session_chain.h). Throws VerifyError when the disc holds
  // no ISO 9660 volume there is to find.
  long lastSessionStart() const;
  // The same, or nullopt for an image file without an ISO 9660 volume.
  std::optional<long> findLastSessionStart() const;
  // Bytes up to the end of the disc's last session, for comparing a whole disc.
  long long dataEnd() const;

  // Asks a drive to read no faster than `speed` (a CD speed factor); files and the
  // virtual drive have nothing to slow down.
  void limitSpeed(int speed) const;

 private:
  Disc(std::string name, std::string path, int fd, long long size, bool device);

  std::string name_;
  std::string path_;
  int fd_ = -1;
  long long size_ = 0;
  bool device_ = false;
  // Session starts and the end of the data, when the virtual drive's state told them.
  std::vector<long> sessionStarts_;
  std::optional<long long> dataEnd_;
};

}  // namespace diduvuvir::verify
