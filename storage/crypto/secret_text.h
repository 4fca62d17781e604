// Key material that must not linger: a text that overwrites its bytes with zeros when it is
// destroyed or replaced, and a wipe that the compiler cannot drop. Used for pass phrases and
// cipher keys; a TnxSecretText has no stream output, so it cannot end up in a log by accident.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessera {

// Overwrites `size` bytes at `memory` with zeros, also when the memory is not read afterwards.
// nullptr with size 0 is allowed. Thread-safety: as for any write to that memory.
void nxWipe(void* memory, size_t size) noexcept;

// A text of 8-bit characters holding a secret. Move-only; the moved-from object is empty.
// Thread-safety: none (a value type).
class TnxSecretText {
 public:
  TnxSecretText() = default;
  explicit TnxSecretText(std::string_view text) : text_(text) {}
  TnxSecretText(const TnxSecretText&) = delete;
  TnxSecretText& operator=(const TnxSecretText&) = delete;
  TnxSecretText(TnxSecretText&& other) noexcept;
  TnxSecretText& operator=(TnxSecretText&& other) noexcept;
  ~TnxSecretText() { Clear(); }

  // A copy made on purpose (copying is explicit so that secrets are not duplicated in passing).
  TnxSecretText Clone() const { return TnxSecretText(text_); }

  // Wipes the text and leaves it empty.
  void Clear() noexcept;
  bool Empty() const { return text_.empty(); }
  size_t Size() const { return text_.size(); }
  // The bytes; valid until the object changes or is destroyed.
  std::string_view View() const { return text_; }
  const unsigned char* Bytes() const {
    return reinterpret_cast<const unsigned char*>(text_.data());
  }

 private:
  std::string text_;
};

}  // namespace tessera
