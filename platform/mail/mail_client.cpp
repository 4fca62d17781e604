/*
 * Turns one message into an xdg-email command line, runs it and translates the child's fate into a
 * TMapiStatus number. SendMail first lets PlainCopy duplicate an attachment whose path needs it,
 * then builds the arguments, then waits in RunWithGrace. A failed copy ends the call before any
 * process is started. From the moment a copy exists, SendMail owns it: any result other than
 * kSuccess removes it, while success leaves it on disk for the mail client.
 */
#include "platform/mail/mail_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/shell/child_process.h"
#include "platform/text/cp1252.h"

namespace platform {
namespace {

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns false when the close reports an error.
  bool Close() {
    // The member is cleared before closing, so the destructor can't close the same number again,
    // even when close reports an error; by then the number could belong to a file opened by
    // another thread. A descriptor that was already given up counts as closed without error.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool HasQuoteOrComma(const std::string& s) { return s.find_first_of("'\",") != std::string::npos; }

// The exit code stays -1 for outcomes that have none: a failed copy, a child that did not start,
// was killed or is still running.
MailSendResult Result(int status, std::string detail, int exitCode = -1) {
  MailSendResult r;
  r.status = status;
  r.exitCode = exitCode;
  r.detail = std::move(detail);
  return r;
}

// The folder below which plain-named copies go.
std::string CopyRoot(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over because the copy's path would then depend on the current
  // directory. One with a quote or comma would bring back the very characters the copy is made to
  // avoid.
  if (tmp != nullptr && tmp[0] == '/' && !HasQuoteOrComma(tmp)) return tmp;
  return "/tmp";
}

// Copies `source` to a plain name in a new private folder below `root`.
// Returns kSuccess and *copy, or the TMapiStatus of the failure with *detail.
int PlainCopy(const std::string& source, const std::string& root, std::string* copy,
              std::string* detail) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    // errno is saved first, since building the message may allocate and overwrite it.
    const int err = errno;
    *detail = "attachment '" + source + "': " + std::strerror(err);
    return err == ENOENT || err == ENOTDIR ? TMapiStatus::kAttachmentNotFound
                                           : TMapiStatus::kAttachmentOpenFailure;
  }
  struct stat st;
  // Checking the open descriptor rather than the path tests the same file that is read below, even
  // if the name is replaced meanwhile. A folder can be opened read-only, so it is caught here and
  // not by the open.
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *detail = "attachment '" + source + "' is not a file";
    return TMapiStatus::kAttachmentNotFound;
  }
  std::string dirTemplate = root + "/ostrevia-mail-XXXXXX";
  // mkdtemp overwrites the six X in place, so dirTemplate holds the real folder name afterwards. A
  // fresh folder for each copy lets two attachments with the same name coexist.
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    *detail = "no folder for the attachment's copy in '" + root + "': " + std::strerror(errno);
    return TMapiStatus::kAttachmentWriteFailure;
  }
  const std::string dir = dirTemplate;
  const std::size_t slash = source.find_last_of('/');
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  for (char& c : name) {
    // Only the last path component is kept, so quotes and commas in parent folders vanish too:
    // "/data/it's/a,b.pdf" becomes "a_b.pdf" in the new folder.
    if (c == '\'' || c == '"' || c == ',') c = '_';
  }
  const std::string target = dir + "/" + name;

  // The error number comes in as a parameter because unlink and rmdir may change errno before the
  // text is made. The file goes first, as rmdir only removes an empty folder.
  auto fail = [&](const char* what, int err) {
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
    *detail = std::string(what) + " '" + target + "': " + std::strerror(err);
    return TMapiStatus::kAttachmentWriteFailure;
  };
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail("cannot create", errno);
  std::vector<char> buf(64 * 1024);
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error concerns the source, so it names the source and answers
      // kAttachmentOpenFailure instead of going through fail, which reports a write failure on the
      // copy.
      const int err = errno;
      ::unlink(target.c_str());
      ::rmdir(dir.c_str());
      *detail = "attachment '" + source + "' cannot be read: " + std::strerror(err);
      return TMapiStatus::kAttachmentOpenFailure;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may accept fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // pass writes the remaining 25536 from offset 40000.
    while (done < n) {
      const ssize_t w = ::write(out.get(), buf.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write", errno);
      }
      done += w;
    }
  }
  // Some file systems report a failed delayed write only at close. The destructor would drop that
  // error and a truncated copy would be attached.
  if (!out.Close()) return fail("cannot write", errno);
  *copy = target;
  return TMapiStatus::kSuccess;
}

// Lines end in CR LF in the platform's texts; xdg-email encodes each line end itself, so they
// are handed over as LF alone (a CR left in would reach the message as a stray extra one).
std::string LfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // The LF of a CR LF pair is skipped so the pair yields one line end: "a\r\nb\rc" becomes
      // "a\nb\nc". An LF without a CR passes through unchanged.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void RemoveCopy(const std::string& copy) {
  ::unlink(copy.c_str());
  // Expects a path built by PlainCopy, whose parent is the folder made for that copy alone. Errors
  // are ignored, so a failed clean-up does not alter the result of the send.
  const std::size_t slash = copy.find_last_of('/');
  if (slash != std::string::npos) ::rmdir(copy.substr(0, slash).c_str());
}

}  // namespace

XdgEmailClient::XdgEmailClient(std::chrono::milliseconds grace, std::string program,
                               std::string copyRoot)
    : grace_(grace), program_(std::move(program)), copyRoot_(std::move(copyRoot)) {}

MailSendResult XdgEmailClient::SendMail(const TMailMessage& message) {
  std::string attachment = message.AttachmentPath;
  bool copied = false;
  if (!attachment.empty() && HasQuoteOrComma(attachment)) {
    std::string copy;
    std::string detail;
    const int status = PlainCopy(attachment, CopyRoot(copyRoot_), &copy, &detail);
    // PlainCopy has already removed what it created, so there is nothing to clean up on this
    // return.
    if (status != TMapiStatus::kSuccess) return Result(status, detail);
    attachment = copy;
    copied = true;
  }

  std::vector<std::string> argv = {program_, "--utf8"};
  if (!message.Subject.empty()) {
    argv.push_back("--subject");
    argv.push_back(Cp1252ToUtf8(message.Subject));
  }
  if (!message.Body.empty()) {
    argv.push_back("--body");
    argv.push_back(Cp1252ToUtf8(LfLines(message.Body)));
  }
  if (!attachment.empty()) {
    argv.push_back("--attach");
    // Unlike the texts, the path is not converted to UTF-8: its bytes must match the file's name
    // on disk.
    argv.push_back(attachment);
  }
  if (!message.RecipientAddress.empty()) argv.push_back(Cp1252ToUtf8(message.RecipientAddress));

  const ChildOutcome outcome = RunWithGrace(argv, grace_);
  MailSendResult result;
  switch (outcome.kind) {
    case ChildOutcome::Kind::kNotStarted:
      // These three errors mean the program is missing or can't be executed, which the user sees
      // as having no mail client. Others, such as EAGAIN or ENOMEM, point to a lack of resources.
      result = Result(outcome.error == ENOENT || outcome.error == EACCES || outcome.error == ENOEXEC
                          ? TMapiStatus::kNoMailClient
                          : TMapiStatus::kInsufficientMemory,
                      program_ + " cannot be started: " + std::strerror(outcome.error));
      break;
    // RunWithGrace also answers this when the child's exit status was lost, so success here means
    // that no failure was seen.
    case ChildOutcome::Kind::kStillRunning:
      result = Result(TMapiStatus::kSuccess, program_ + " is still running: taken as handed over");
      break;
    case ChildOutcome::Kind::kSignalled:
      result = Result(TMapiStatus::kFailure,
                      program_ + " was killed by signal " + std::to_string(outcome.signal));
      break;
    case ChildOutcome::Kind::kExited: {
      const int code = outcome.exitCode;
      switch (code) {
        case 0:
          result = Result(TMapiStatus::kSuccess, "handed over", code);
          break;
        case 1:
          result = Result(TMapiStatus::kFailure, program_ + ": syntax error", code);
          break;
        case 2:
          result = Result(TMapiStatus::kAttachmentNotFound, program_ + ": file missing", code);
          break;
        case 3:
          result = Result(TMapiStatus::kNoMailClient, program_ + ": no mail client", code);
          break;
        case 4:
          result = Result(TMapiStatus::kFailure, program_ + ": the mail client failed", code);
          break;
        case 5:
          result =
              Result(TMapiStatus::kAttachmentOpenFailure, program_ + ": file not readable", code);
          break;
        default:
          result = Result(TMapiStatus::kFailure,
                          program_ + " ended with exit code " + std::to_string(code), code);
          break;
      }
      break;
    }
  }
  // A child that is still running counts as success too, so its copy is kept while it may yet read
  // it.
  if (result.status == TMapiStatus::kSuccess) {
    result.attachmentHandedOver = attachment;
  } else if (copied) {
    RemoveCopy(attachment);
  }
  return result;
}

}  // namespace platform
