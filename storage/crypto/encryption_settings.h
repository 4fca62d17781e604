// The deployment settings of the encryption engine: the pass phrase of each engine registry
// selector (0: the user engine, 1: the server engine).
//
// The pass phrases are configuration, never constants of the program: a deployment supplies
// them (the tools read them from a file named on their command line) before it opens or
// creates an enciphered table. With no pass phrase configured for a selector, an engine of that
// selector cannot be made, so an enciphered table can be neither opened nor created: error
// 10503 "Encrypted tables not supported. No pass phrase is configured for encryption engine
// selector <n>." A table enciphered under one pass phrase is readable only with the same pass
// phrase configured for the same selector.
//
// Pass phrases are texts of 8-bit characters (64 bytes in the shipped configuration; any
// length from 1 byte works; Blowfish uses at most the first 72 bytes, RC4 the first 256).
// They are never logged, printed or put into an error message.
//
// Thread-safety: every operation may be called from any thread (a mutex guards the values).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file/file_system.h"
#include "storage/crypto/secret_text.h"

namespace tessera {

class TnxEncryptionSettings {
 public:
  // Selectors 0 and 1.
  static constexpr uint8_t kSelectorCount = 2;

  // Default: no pass phrase for either selector.
  TnxEncryptionSettings() = default;
  TnxEncryptionSettings(const TnxEncryptionSettings&) = delete;
  TnxEncryptionSettings& operator=(const TnxEncryptionSettings&) = delete;

  // Sets the pass phrase of `selector`; an empty text removes it (an empty pass phrase would
  // be a key anyone knows). Errors: 9986 for a selector other than 0 or 1.
  void SetPassPhrase(uint8_t selector, std::string_view passPhrase);
  // Removes the pass phrase of `selector` (wiping it). Errors: 9986 as above.
  void ClearPassPhrase(uint8_t selector);
  // True when `selector` has a pass phrase. A selector other than 0 or 1 has none.
  bool HasPassPhrase(uint8_t selector) const;
  // A copy of the pass phrase of `selector`.
  // Errors: 10503 (message above) when none is configured, also for an unknown selector.
  TnxSecretText PassPhrase(uint8_t selector) const;

  // Sets the pass phrase of `selector` from the file at `path`: its whole contents less one
  // line end at the end ("\n" or "\r\n"), so that a file written by an editor works.
  // Errors: 9992 "Pass phrase file could not be read [<path>, error n, <system text>]" when
  // the file cannot be opened or read; 9986 "Pass phrase file is empty [<path>]" when nothing
  // is left; 9986 "Pass phrase file is too large [<path>]" above 64 KiB; 9986 for an unknown
  // selector. The old value is kept on every error.
  void LoadPassPhraseFile(uint8_t selector, const std::string& path,
                          platform::FileSystem& fileSystem = platform::defaultFileSystem());

 private:
  mutable std::mutex mutex_;
  TnxSecretText passPhrases_[kSelectorCount];
};

// The settings the process-wide engine registry makes its engines with. Lives until the
// process ends.
TnxEncryptionSettings& nxEncryptionSettings();

}  // namespace tessera
