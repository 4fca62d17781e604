/*
 * Keeps one pass phrase per selector behind a mutex and hands out copies of it for keying. A
 * phrase comes in through SetPassPhrase, either directly or as the last step of
 * LoadPassPhraseFile. An empty slot means that nothing is configured, and PassPhrase then raises
 * instead of returning an empty text.
 */
#include "storage/crypto/encryption_settings.h"

#include <vector>

#include "storage/crypto/encryption_error.h"
#include "storage/file/base_file.h"

namespace tessera {

namespace {

void CheckSelector(uint8_t selector) {
  if (selector >= TnxEncryptionSettings::kSelectorCount) {
    throw EnxBaseEncryptionEngineException(nxe_InvalidParameter,
                                           "Invalid encryption engine selector %d", selector);
  }
}

[[noreturn]] void RaiseReadError(const std::string& path, int osError) {
  throw Enx1xEncryptionEngineException(nxe_CannotOpenFile,
                                       "Pass phrase file could not be read [%s, error %d, %s]",
                                       path.c_str(), osError, nxSystemErrorText(osError).c_str());
}

}  // namespace

void TnxEncryptionSettings::SetPassPhrase(uint8_t selector, std::string_view passPhrase) {
  CheckSelector(selector);
  // Copied before the lock is taken, so a failure here leaves the old phrase in place.
  TnxSecretText value(passPhrase);
  std::lock_guard lock(mutex_);
  passPhrases_[selector] = std::move(value);
}

void TnxEncryptionSettings::ClearPassPhrase(uint8_t selector) {
  CheckSelector(selector);
  std::lock_guard lock(mutex_);
  passPhrases_[selector].Clear();
}

bool TnxEncryptionSettings::HasPassPhrase(uint8_t selector) const {
  if (selector >= kSelectorCount) return false;
  std::lock_guard lock(mutex_);
  return !passPhrases_[selector].Empty();
}

TnxSecretText TnxEncryptionSettings::PassPhrase(uint8_t selector) const {
  if (selector < kSelectorCount) {
    std::lock_guard lock(mutex_);
    // The clone is made under the lock, so a later change or clearing does not affect the caller's
    // copy.
    if (!passPhrases_[selector].Empty()) return passPhrases_[selector].Clone();
  }
  throw Enx1xEncryptionEngineException(
      nxe_EncryptionNotSupported,
      "Encrypted tables not supported. No pass phrase is configured for encryption engine "
      "selector %d.",
      selector);
}

void TnxEncryptionSettings::LoadPassPhraseFile(uint8_t selector, const std::string& path,
                                               platform::FileSystem& fileSystem) {
  CheckSelector(selector);
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.share = platform::FileShare::kReadOnly;
  platform::FileHandle handle;
  if (const int error = fileSystem.Open(path, options, &handle)) RaiseReadError(path, error);
  int64_t size = 0;
  if (const int error = handle.GetSize(&size)) RaiseReadError(path, error);
  // A pass phrase file is small; refuse anything that is plainly not one rather than read it.
  constexpr int64_t kMaxPassPhraseFileSize = 64 * 1024;
  if (size > kMaxPassPhraseFileSize) {
    throw Enx1xEncryptionEngineException(nxe_InvalidParameter, "Pass phrase file is too large [%s]",
                                         path.c_str());
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  const int error = handle.ReadAt(bytes.data(), bytes.size(), 0, &done);
  // Takes just the bytes actually read, which may be fewer than the size reported.
  TnxSecretText contents(std::string_view(bytes.data(), done));
  // Comes before the error check so that the plain buffer is overwritten on the failure path too.
  nxWipe(bytes.data(), bytes.size());
  if (error) RaiseReadError(path, error);
  std::string_view text = contents.View();
  // The two-byte ending is tested first, because such a text also ends with a line feed and would
  // otherwise keep its carriage return. One line end at most is removed: "abc\r\n" gives "abc",
  // but "abc\n\n" gives "abc\n".
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // A file holding nothing but a line end is refused here as well.
  if (text.empty()) {
    throw Enx1xEncryptionEngineException(nxe_InvalidParameter, "Pass phrase file is empty [%s]",
                                         path.c_str());
  }
  SetPassPhrase(selector, text);
}

TnxEncryptionSettings& nxEncryptionSettings() {
  static TnxEncryptionSettings settings;
  return settings;
}

}  // namespace tessera
