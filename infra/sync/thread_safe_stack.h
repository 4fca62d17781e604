// Lock-free stacks of pointer-sized values.
//
// A stack keeps its values in nodes of two words (value, next) that live in node blocks: 4 KiB
// blocks from block pool 0 for TnxThreadSafeStack, 64 KiB committed regions of their own for
// TnxUnpagedThreadSafeStack (used by the memory manager itself, which cannot take blocks from
// its own pools while it hands them out). Popped nodes are recycled through a second stack of
// spare nodes; node blocks are only released when the stack is destroyed, so a node that a
// slow thread still looks at is always readable memory.
//
// ABA protection: the head of each stack is a node pointer together with a 64-bit change
// counter, replaced by one 16-byte compare-and-swap (cmpxchg16b on x86-64, built with -mcx16;
// libatomic elsewhere). A node that was popped and pushed again in between carries a different
// counter, so a stale compare-and-swap fails instead of corrupting the stack.
//
// Thread-safety: Push, Pop and IsEmpty may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessera {
namespace stack_detail {

struct alignas(16) Node {
  uintptr_t value;
  std::atomic<Node*> next;
};
static_assert(sizeof(Node) == 16, "a node is two words");

// The head: node pointer and change counter, swapped together.
struct alignas(16) TaggedHead {
  Node* node = nullptr;
  uint64_t tag = 0;
};

// A Treiber stack of nodes with a tagged head.
class NodeStack {
 public:
  void Push(Node* node);
  Node* Pop();
  bool IsEmpty() const;

 private:
  TaggedHead head_;
};

// Node blocks: 4 KiB blocks of block pool 0.
struct PoolNodeBlocks {
  static constexpr size_t kSize = 4096;
  static void* Get();
  static void Put(void* block);
};

// Node blocks: 64 KiB committed regions mapped directly.
struct UnpagedNodeBlocks {
  static constexpr size_t kSize = 65536;
  static void* Get();
  static void Put(void* block);
};

// The stack proper, parameterised by where its node blocks come from.
template <typename Blocks>
class BasicThreadSafeStack {
 public:
  BasicThreadSafeStack() = default;
  ~BasicThreadSafeStack();
  BasicThreadSafeStack(const BasicThreadSafeStack&) = delete;
  BasicThreadSafeStack& operator=(const BasicThreadSafeStack&) = delete;

  // Pushes a value. Raises EnxOutOfMemory when no node block can be had.
  void Push(void* value) { PushValue(reinterpret_cast<uintptr_t>(value)); }
  void PushValue(uintptr_t value);

  // Pops the most recently pushed value into `value`; false when the stack is empty.
  bool Pop(void*& value);
  bool PopValue(uintptr_t& value);

  // True when the stack held no value at the moment of the call.
  bool IsEmpty() const { return items_.IsEmpty(); }

 private:
  Node* TakeSpareNode();

  NodeStack items_;
  NodeStack spare_;
  // Node blocks owned by the stack, linked through their first node (pushed only).
  std::atomic<Node*> blocks_{nullptr};
};

}  // namespace stack_detail

// A lock-free stack whose nodes live in 4 KiB blocks of block pool 0.
class TnxThreadSafeStack : public stack_detail::BasicThreadSafeStack<stack_detail::PoolNodeBlocks> {
};

// A lock-free stack for the memory manager, whose nodes live in 64 KiB regions of its own.
class TnxUnpagedThreadSafeStack
    : public stack_detail::BasicThreadSafeStack<stack_detail::UnpagedNodeBlocks> {};

}  // namespace tessera
