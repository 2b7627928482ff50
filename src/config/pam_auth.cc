#include "config/pam_auth.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/unique_handle.h"

namespace diduvuvir {

namespace {

// What the conversation answers with; handed to PAM for one dialogue.
struct Credentials {
  std::string user;
  std::string password;
};

// The answers array and the texts in it go to PAM, which frees them with free(): they
// are made with malloc and held by owners that free them again if the conversation
// fails half-way.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || responses == nullptr || data == nullptr) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  UniqueMalloc<pam_response> answers(static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response))));
  if (!answers) return PAM_BUF_ERR;
  auto freeAnswers = [&answers, count] {
    for (int i = 0; i < count; ++i) std::free(answers.get()[i].resp);
  };
  for (int i = 0; i < count; ++i) {
    const std::string* text;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        text = &credentials->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        text = &credentials->user;
        break;
      default:
        freeAnswers();
        return PAM_CONV_ERR;
    }
    answers.get()[i].resp = ::strdup(text->c_str());
    answers.get()[i].resp_retcode = 0;
    if (answers.get()[i].resp == nullptr) {
      freeAnswers();
      return PAM_BUF_ERR;
    }
  }
  *responses = answers.release();
  return PAM_SUCCESS;
}

// One PAM dialogue at a time: the conversation data is handed to PAM per transaction,
// and PAM modules are not all safe to run concurrently.
std::mutex pamLock;

// Ends the transaction with the status it holds when it goes out of scope.
class Transaction {
 public:
  explicit Transaction(Credentials& credentials) : conversation_{converse, &credentials} {
    result_ =
        ::pam_start(PAM4DIDuvuvir::kService, credentials.user.c_str(), &conversation_, &handle_);
  }
  ~Transaction() {
    if (handle_ != nullptr) ::pam_end(handle_, status);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool started() const { return result_ == PAM_SUCCESS && handle_ != nullptr; }
  pam_handle_t* handle() const { return handle_; }
  // The status pam_end receives.
  int status = PAM_SUCCESS;

 private:
  pam_conv conversation_;
  pam_handle_t* handle_ = nullptr;
  int result_;
};

}  // namespace

void PAM4DIDuvuvir::check(const String& user, const String& password) {
  Credentials credentials{user.str(), password.str()};
  std::lock_guard<std::mutex> guard(pamLock);
  Transaction transaction(credentials);
  if (!transaction.started()) {
    theLog().log(3, "PAM4DIDuvuvir::check() Error initializing the PAM subsysten !");
    throw Exception("Cannot initialize PAM subsystem !");
  }
  const int result = ::pam_authenticate(transaction.handle(), PAM_DISALLOW_NULL_AUTHTOK);
  if (result == PAM_SUCCESS) return;
  transaction.status = result;
  const char* reason = ::pam_strerror(transaction.handle(), result);
  theLog().logf(4, "PAM4DIDuvuvir::check() PAM Error: %s", reason != nullptr ? reason : "?");
  throw Exception("Could not authenticate with PAM");
}

}  // namespace diduvuvir
