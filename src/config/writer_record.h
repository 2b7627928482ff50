// WriterRecord: one detected CD/DVD drive, as writer detection fills it in.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

// A plain record of one drive. Other modules refer to a writer by its index in
// Config::writers (0 to Config::kMaxWriters - 1; the first Config::writerCount are in use).
// A speed of 0 or less means the drive cannot handle that medium type. The speeds are
// copies of the Integer items key + ".CD", ".CD-R", ".CD-RW", ".DVD", ".DVD-R",
// ".DVD-RW", ".DVD+R" and ".DVD+RW".
struct WriterRecord {
  // Device argument for cdrecord's "dev=": b,t,l from the SCSI scan, ATAPI:b,t,l from
  // the ATAPI scan, or an IDE device path such as /dev/hdc with raw ATAPI access.
  String device;
  // Item-name prefix of the drive, e.g. device.ACMERW9000-1.
  String key;
  // Device file of the drive: /dev/hdX, /dev/scdN or /dev/srN.
  String rawDevice;
  // The drive's image file in the spool directory: spoolDir/cdimageN.iso.
  String imageFile;
  // Vendor, model and revision as the drive reports them.
  String name;
  // Writable media among CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, in that order,
  // separated by ", ".
  String media;

  int speedCD = 0;  // reading speed
  int speedCDR = 0;
  int speedCDRW = 0;
  int speedDVD = 0;
  int speedDVDR = 0;
  int speedDVDRW = 0;
  int speedDVDplusR = 0;
  int speedDVDplusRW = 0;
};

}  // namespace diduvuvir
