#include "base/mail_program.h"

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"

namespace diduvuvir {

namespace {

bool isAddressCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(".!#$%&'*+=?^_{}~-").find(c) != std::string_view::npos;
}

bool isAddressPart(std::string_view part) {
  if (part.empty() || part.front() == '-' || part.front() == '.') return false;
  for (char c : part) {
    if (!isAddressCharacter(c)) return false;
  }
  return true;
}

}  // namespace

bool isPlainMailAddress(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
    return false;
  return isAddressPart(address.substr(0, at)) && isAddressPart(address.substr(at + 1));
}

int sendMail(const String& address, const String& subject, std::string_view body,
             int timeoutSeconds) {
  if (!isPlainMailAddress(address.view())) throw Exception("invalid e-mail address");
  Process mail("mail");
  mail.addArg("-s");
  mail.addArg(subject);
  // Behind "--" an address cannot pose as an option even if the check above let one by.
  mail.addArg("--");
  mail.addArg(address);
  mail.start(nullptr, false);
  // A program that takes only part of the body (or none) is judged by its exit code.
  mail.writeAllInput(body);
  while (const char* line = mail.nextLine(timeoutSeconds)) {
    theLog().log(4, String("mail: ") + line);
  }
  return mail.getResult();
}

}  // namespace diduvuvir
