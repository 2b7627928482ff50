#include "client/disc_options.h"

#include "client/argument_encoding.h"

namespace diduvuvir::client {

std::vector<std::string> optionCommands(const DiscOptions& o) {
  std::vector<std::string> lines;
  if (!o.medium.empty()) lines.push_back(commandLine("setMedium", {o.medium}));
  if (o.speed > 0) lines.push_back("setSpeed " + std::to_string(o.speed));
  if (o.copies > 0) lines.push_back("setCopies " + std::to_string(o.copies));
  if (o.verify) lines.push_back("setVerify");
  if (!o.volumeId.empty()) lines.push_back(commandLine("setVolumeID", {o.volumeId}));
  if (o.joliet) lines.push_back("setJoliet");
  if (o.rockRidge) lines.push_back("setRockRidge");
  if (o.hfs) lines.push_back("setHFS");
  if (!o.bootImage.empty()) lines.push_back(commandLine("setBootImage", {o.bootImage}));
  if (o.dao) lines.push_back("setDAO");
  if (o.close) lines.push_back("setCloseCD");
  if (o.dummy) lines.push_back("setLaserOff");
  if (!o.acceptKey.empty()) lines.push_back(commandLine("setAcceptKey", {o.acceptKey}));
  if (!o.key.empty()) lines.push_back(commandLine("setWriteProtection", {o.key}));
  if (o.offline) lines.push_back("setBurnOffline");
  return lines;
}

std::string burnCommand(const DiscOptions& o) {
  // The server looks for the word anywhere in the line.
  return o.multi ? "burnSession multi" : "burnSession";
}

}  // namespace diduvuvir::client
