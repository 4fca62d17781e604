// A set of block numbers kept as one bit per number over the window from the lowest multiple of
// 64 at or below the lowest number held to the highest number held. The blocks a transaction
// allocates are numbered one after the other from the file's end, so a set of them costs an
// eighth of a byte per block, whatever their count.
//
// Thread-safety: none; used under the buffer manager's lock.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessera {

class TnxBlockNumberSet {
 public:
  TnxBlockNumberSet() = default;
  TnxBlockNumberSet(const TnxBlockNumberSet&) = delete;
  TnxBlockNumberSet& operator=(const TnxBlockNumberSet&) = delete;

  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }

  bool Contains(uint32_t number) const {
    if (number < base_) return false;
    const size_t word = (number - base_) / 64;
    return word < words_.size() && (words_[word] >> (number % 64) & 1) != 0;
  }

  // Adds `number` (nothing when held). A number below the window moves the window down,
  // which copies the words held: cheap only when it happens rarely.
  void Insert(uint32_t number) {
    if (count_ == 0) {
      base_ = number / 64 * 64;
      words_.clear();
    } else if (number < base_) {
      const uint32_t base = number / 64 * 64;
      words_.insert(words_.begin(), (base_ - base) / 64, 0);
      base_ = base;
    }
    const size_t word = (number - base_) / 64;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    const uint64_t bit = uint64_t{1} << (number % 64);
    if ((words_[word] & bit) != 0) return;
    words_[word] |= bit;
    ++count_;
  }

  // Removes `number` (nothing when not held).
  void Erase(uint32_t number) {
    if (!Contains(number)) return;
    words_[(number - base_) / 64] &= ~(uint64_t{1} << (number % 64));
    if (--count_ == 0) {
      Clear();
      return;
    }
    while (words_.back() == 0) words_.pop_back();  // the last word holds the highest number
  }

  // Removes every number and gives the memory back.
  void Clear() {
    std::vector<uint64_t>().swap(words_);
    base_ = 0;
    count_ = 0;
  }

  // The highest number held. Requires: not empty.
  uint32_t Highest() const {
    assert(count_ != 0 && words_.back() != 0);
    return base_ + static_cast<uint32_t>(words_.size() - 1) * 64 +
           static_cast<uint32_t>(63 - std::countl_zero(words_.back()));
  }

  // Calls fn(number) for every number held, rising. `fn` must not change the set.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        fn(base_ + static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(std::countr_zero(bits)));
      }
    }
  }

 private:
  uint32_t base_ = 0;  // the number of bit 0 of words_[0]; a multiple of 64
  std::vector<uint64_t> words_;
  size_t count_ = 0;
};

}  // namespace tessera
