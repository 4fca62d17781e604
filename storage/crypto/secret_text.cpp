#include "storage/crypto/secret_text.h"

#include <cstring>

namespace tessera {

void nxWipe(void* memory, size_t size) noexcept {
  if (size == 0) return;
  // explicit_bzero is not removed as a dead store, unlike a plain memset before a free.
  explicit_bzero(memory, size);
}

TnxSecretText::TnxSecretText(TnxSecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.Clear();
}

TnxSecretText& TnxSecretText::operator=(TnxSecretText&& other) noexcept {
  if (this != &other) {
    Clear();
    text_ = std::move(other.text_);
    other.Clear();
  }
  return *this;
}

void TnxSecretText::Clear() noexcept {
  // Wipe the whole capacity: a shorter text may have left older bytes behind its end.
  nxWipe(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace tessera
