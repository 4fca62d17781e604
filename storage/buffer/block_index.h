// The per-file index of cached blocks: block 0 has a slot of its own; every other block is
// found through a four-level table indexed by the four bytes of its number, most significant
// first. Each level is a node of 256 entries with a count of used entries; a node is created
// on first use and freed as soon as its count returns to 0, so memory is spent only on the
// ranges in use and a lookup costs four array steps.
//
// The index stores pointers it does not own. Thread-safety: none; used under the buffer
// manager's lock.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessera {

template <typename T>
class TnxBlockIndex {
 public:
  TnxBlockIndex() = default;
  TnxBlockIndex(const TnxBlockIndex&) = delete;
  TnxBlockIndex& operator=(const TnxBlockIndex&) = delete;

  // The entry of `blockNumber`, or nullptr.
  T* Find(uint32_t blockNumber) const {
    if (blockNumber == 0) return block0_;
    const Top* top = root_.get();
    if (top == nullptr) return nullptr;
    const Middle* middle = top->entries[Byte(blockNumber, 3)].get();
    if (middle == nullptr) return nullptr;
    const Lower* lower = middle->entries[Byte(blockNumber, 2)].get();
    if (lower == nullptr) return nullptr;
    const Leaf* leaf = lower->entries[Byte(blockNumber, 1)].get();
    if (leaf == nullptr) return nullptr;
    return leaf->entries[Byte(blockNumber, 0)];
  }

  // Stores `entry` for `blockNumber`, creating the nodes on the way.
  // Requires: entry != nullptr and no entry is stored for the number.
  void Insert(uint32_t blockNumber, T* entry) {
    assert(entry != nullptr && Find(blockNumber) == nullptr);
    if (blockNumber == 0) {
      block0_ = entry;
      return;
    }
    Middle& middle = Child(Root(), Byte(blockNumber, 3));
    Lower& lower = Child(middle, Byte(blockNumber, 2));
    Leaf& leaf = Child(lower, Byte(blockNumber, 1));
    leaf.entries[Byte(blockNumber, 0)] = entry;
    ++leaf.used;
  }

  // Removes the entry of `blockNumber` (nothing when none) and frees the nodes that become
  // empty.
  void Remove(uint32_t blockNumber) {
    if (blockNumber == 0) {
      block0_ = nullptr;
      return;
    }
    Top* top = root_.get();
    if (top == nullptr) return;
    std::unique_ptr<Middle>& middle = top->entries[Byte(blockNumber, 3)];
    if (!middle) return;
    std::unique_ptr<Lower>& lower = middle->entries[Byte(blockNumber, 2)];
    if (!lower) return;
    std::unique_ptr<Leaf>& leaf = lower->entries[Byte(blockNumber, 1)];
    if (!leaf) return;
    T*& slot = leaf->entries[Byte(blockNumber, 0)];
    if (slot == nullptr) return;
    slot = nullptr;
    if (--leaf->used != 0) return;
    leaf.reset();
    if (--lower->used != 0) return;
    lower.reset();
    if (--middle->used != 0) return;
    middle.reset();
    if (--top->used != 0) return;
    root_.reset();
  }

  // Drops every entry and node.
  void Clear() {
    block0_ = nullptr;
    root_.reset();
  }

  // Number of nodes currently allocated (0 when only block 0 or nothing is stored).
  size_t NodeCount() const {
    if (!root_) return 0;
    size_t count = 1;
    for (const auto& middle : root_->entries) {
      if (!middle) continue;
      ++count;
      for (const auto& lower : middle->entries) {
        if (!lower) continue;
        ++count;
        for (const auto& leaf : lower->entries) {
          if (leaf) ++count;
        }
      }
    }
    return count;
  }

 private:
  static constexpr size_t kFanOut = 256;
  struct Leaf {
    std::array<T*, kFanOut> entries{};
    uint32_t used = 0;
  };
  template <typename C>
  struct Node {
    std::array<std::unique_ptr<C>, kFanOut> entries{};
    uint32_t used = 0;
  };
  using Lower = Node<Leaf>;
  using Middle = Node<Lower>;
  using Top = Node<Middle>;

  static size_t Byte(uint32_t number, int index) { return (number >> (8 * index)) & 0xFF; }

  Top& Root() {
    if (!root_) root_ = std::make_unique<Top>();
    return *root_;
  }
  template <typename C>
  static C& Child(Node<C>& node, size_t index) {
    std::unique_ptr<C>& slot = node.entries[index];
    if (!slot) {
      slot = std::make_unique<C>();
      ++node.used;
    }
    return *slot;
  }

  T* block0_ = nullptr;
  std::unique_ptr<Top> root_;
};

}  // namespace tessera
