// A block cipher for tests: adds 1 to every byte on the way to the disk and takes it away on the
// way back, so that a block written or read without the cipher shows at once; counts its calls.
#pragma once

#include <cstdint>

#include "storage/file/base_file.h"

namespace tessera {

class AddOneCipher : public TnxBlockCipherHook {
 public:
  void Encrypt(const uint8_t* source, uint8_t* target, uint32_t size) override {
    for (uint32_t i = 0; i < size; ++i) target[i] = static_cast<uint8_t>(source[i] + 1);
    ++encrypts;
  }
  void Decrypt(uint8_t* buffer, uint32_t size) override {
    for (uint32_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(buffer[i] - 1);
    ++decrypts;
  }
  int encrypts = 0;
  int decrypts = 0;
};

}  // namespace tessera
