// A mail client that keeps the window alive while the hand-off runs: the wrapped client's
// SendMail runs on a worker thread while the caller's thread keeps painting (a local event
// loop that leaves out user input), and its result comes back as the wrapped one's.
#pragma once

#include "platform/mail/mail_client.h"

namespace ostrevia::ui {

class BackgroundMailClient : public platform::MailClient {
 public:
  // `inner` must outlive this object.
  explicit BackgroundMailClient(platform::MailClient& inner) : inner_(inner) {}
  platform::MailSendResult SendMail(const platform::TMailMessage& message) override;

 private:
  platform::MailClient& inner_;
};

}  // namespace ostrevia::ui
