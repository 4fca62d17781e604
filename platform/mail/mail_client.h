// Handing a prepared message with one attachment to the desktop's mail client, whose compose
// window then shows it for the user to review and send.
//
// MailClient is the interface (tests replace it); XdgEmailClient hands the message over through
// xdg-email. Results are numbers in the style of the platform's Simple MAPI (0 success, -1 no
// mail client, 1 cancelled, 2 general failure, 11 attachment not found ...: TMapiStatus), which
// the application shows in its error box.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// The Simple MAPI result numbers the hand-off answers with.
namespace TMapiStatus {
inline constexpr int kSuccess = 0;                 // handed over; the compose window was requested
inline constexpr int kNoMailClient = -1;           // no mail client (or no hand-off program) at all
inline constexpr int kUserAbort = 1;               // the user cancelled
inline constexpr int kFailure = 2;                 // general failure
inline constexpr int kInsufficientMemory = 5;      // no process could be started
inline constexpr int kAttachmentNotFound = 11;     // the attachment does not exist
inline constexpr int kAttachmentOpenFailure = 12;  // the attachment may not be read
inline constexpr int kAttachmentWriteFailure = 13;  // the attachment's plain copy failed
}  // namespace TMapiStatus

// One message. An empty text means the item is not given. Texts are Windows-1252 bytes; the
// attachment path is a file-system path, taken as it is.
struct TMailMessage {
  std::string Subject;
  std::string Body;
  std::string AttachmentPath;
  std::string RecipientAddress;  // the one "to" recipient
  std::string RecipientName;
  std::string OriginatorAddress;
  std::string OriginatorName;
};

struct MailSendResult {
  int status = TMapiStatus::kFailure;  // a TMapiStatus number
  // The hand-off program's exit code when it ended within the grace period, else -1.
  int exitCode = -1;
  // The attachment path actually handed over (the original, or its plain-named copy); empty
  // without attachment or when the hand-off failed (a copy made for it is then removed).
  std::string attachmentHandedOver;
  // A short English description of what happened, for diagnostics.
  std::string detail;
};

class MailClient {
 public:
  virtual ~MailClient() = default;

  // Hands `message` to the mail client for review. Returns the result; never throws for a
  // failure to hand over. Blocks at most about the implementation's grace period.
  virtual MailSendResult SendMail(const TMailMessage& message) = 0;
};

// Hands over through xdg-email, started without a shell, with the arguments
//   --utf8 [--subject S] [--body B] [--attach FILE] [ADDRESS]
// (--utf8 always first; subject and body converted from Windows-1252 to UTF-8, each left out
// when empty, since xdg-email refuses an empty one; line ends in the body, CR LF or CR, are
// handed over as LF, which xdg-email encodes as the message's line end). An attachment whose path
// contains a quote or a comma (which some clients' own quoting breaks on) is first copied, under
// its name with those characters replaced by "_", into a new private folder below the temporary
// directory; the copy is left there for the mail client to read when the user sends. xdg-email's
// exit codes map to: 0 -> kSuccess, 1 (syntax) -> kFailure, 2 (file missing) ->
// kAttachmentNotFound, 3 (no mail client configured) -> kNoMailClient, 4 (client failed) ->
// kFailure, 5 (not readable) -> kAttachmentOpenFailure, others -> kFailure. xdg-email not
// installed -> kNoMailClient; still running after the grace period -> kSuccess.
// xdg-email carries no display names and no sender: RecipientName, OriginatorAddress and
// OriginatorName are not handed over (the client uses its own account as sender).
// Thread-safe: holds no state beyond its settings.
class XdgEmailClient : public MailClient {
 public:
  // Default: 3 seconds.
  static constexpr std::chrono::milliseconds kDefaultGrace{3000};

  // `program`: looked up on PATH. Default: "xdg-email". `copyRoot`: where plain-named copies of
  // attachments go; empty for $TMPDIR (or /tmp when that is unset or itself holds a quote or a
  // comma). Default: empty.
  explicit XdgEmailClient(std::chrono::milliseconds grace = kDefaultGrace,
                          std::string program = "xdg-email", std::string copyRoot = "");

  MailSendResult SendMail(const TMailMessage& message) override;

 private:
  std::chrono::milliseconds grace_;
  std::string program_;
  std::string copyRoot_;
};

}  // namespace platform
