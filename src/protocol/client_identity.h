// ClientIdentity: who is at the other end of one command connection, as the logs, the
// sessions history and the store name it.
//
// The connection's number, start and holder token are fixed when it is made. The client
// describes itself with "system" and "user"; until it does, and for a client that never
// logs in, the texts are "unknown". A connection is logged in once "login" recorded the
// account's password hash. Owned by the connection's Server; read by its thread, and by
// its job's workers only after the texts were set.
#pragma once

#include <ctime>

#include "base/string_class.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class ClientIdentity {
 public:
  static constexpr const char* kUnknown = "unknown";

  ClientIdentity(int connectionNumber, std::time_t startTime)
      : connectionNumber_(connectionNumber), startTime_(startTime) {}

  int connectionNumber() const { return connectionNumber_; }
  std::time_t startTime() const { return startTime_; }
  // How the writers this connection reserves name it.
  HolderToken holderToken() const { return holderToken_; }

  const String& peerName() const { return peerName_; }
  void setPeerName(const String& name) { peerName_ = name; }

  // "system <name> <version>": kept for the user formed from them (formUser).
  void setClientSystem(const String& name) { clientSystem_ = name; }
  void setClientSystemVersion(const String& version) { clientSystemVersion_ = version; }

  // "user <id> <name>": the client's own user ID and name.
  const String& clientUserName() const { return clientUserName_; }
  void setClientUserID(const String& id) { clientUserID_ = id; }
  void setClientUserName(const String& name) { clientUserName_ = name; }
  // While no user is known, forms one from the client's texts:
  // system-name or system-id-name, cut to `maxLength` characters.
  void formUser(int maxLength);

  // The account ("login"), or the user formed from the client's texts, or "unknown".
  const String& user() const { return user_; }
  bool isLoggedIn() const { return !passwordHash_.equals(kUnknown); }
  // Records a passed login.
  void login(const String& user, const String& passwordHash) {
    user_ = user;
    passwordHash_ = passwordHash;
  }

 private:
  // Reads the texts the client gave that no log or reply shows but through the user.
  friend struct ClientIdentityTestAccess;

  int connectionNumber_;
  std::time_t startTime_;
  const HolderToken holderToken_ = HolderToken::fresh();
  String peerName_{kUnknown};
  String clientSystem_{kUnknown};
  String clientSystemVersion_{kUnknown};
  String clientUserID_{kUnknown};
  String clientUserName_{kUnknown};
  String user_{kUnknown};
  String passwordHash_{kUnknown};
};

inline void ClientIdentity::formUser(int maxLength) {
  if (!user_.equals(kUnknown)) return;
  String formed = clientUserID_.equals(kUnknown)
                      ? clientSystem_ + "-" + clientUserName_
                      : clientSystem_ + "-" + clientUserID_ + "-" + clientUserName_;
  if (formed.length() > maxLength) formed = formed.substring(0, maxLength);
  user_ = formed;
}

}  // namespace diduvuvir
