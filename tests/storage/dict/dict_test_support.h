// Helpers shared by the dictionary and record-layout tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exception.h"
#include "storage/dict/data_dictionary.h"

namespace tessera::testing {

// Runs `action` and expects it to raise an EnxBaseException with `code` (and, when given, the
// text `text` without the "Tessera: " prefix and code suffix).
template <typename Action>
void ExpectError(Action&& action, int32_t code, std::string_view text = {}) {
  try {
    action();
    ADD_FAILURE() << "expected error " << code << " but nothing was raised";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.Message();
    if (!text.empty()) {
      EXPECT_EQ(e.ErrorText(), text);
    }
  }
}

// True when the dictionary is in the cleared state (no file, field or index).
inline bool IsCleared(const TnxDataDictionary& dictionary) {
  return dictionary.FileCount() == 0 && dictionary.FieldCount() == 0 &&
         dictionary.IndexCount() == 0 && dictionary.DefaultIndex() == -1 &&
         dictionary.FieldBytes() == 0 && dictionary.CustomCount() == 0 &&
         dictionary.RecordDescriptor() == nullptr && dictionary.BlobDescriptor() == nullptr;
}

// The bytes of a text.
inline std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Replaces the first occurrence of `from` by `to` (same length) in `bytes`; fails the test when
// `from` does not occur.
inline void Patch(std::vector<uint8_t>& bytes, std::string_view from, std::string_view to) {
  const auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(it, bytes.end()) << "\"" << from << "\" not in the stream";
  ASSERT_EQ(from.size(), to.size());
  std::copy(to.begin(), to.end(), it);
}

// The offset of the first occurrence of `what` in `bytes` (npos when absent).
inline size_t Find(const std::vector<uint8_t>& bytes, std::string_view what) {
  const auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
  return it == bytes.end() ? std::string::npos : static_cast<size_t>(it - bytes.begin());
}

}  // namespace tessera::testing
