/*
 * Values travel in nodes that circulate between two lock-free lists: a push takes a node from the
 * spare list, fills it and puts it on the item list, and a pop moves it back. When no spare is
 * left, a new block is cut into nodes and chained to the stack's block list. Blocks go back only
 * in the destructor, which therefore must not run while another thread uses the stack.
 */
#include "infra/sync/thread_safe_stack.h"

#include <sys/mman.h>

#include "infra/exception.h"
#include "infra/memory_manager.h"

namespace tessera {
namespace stack_detail {
namespace {

using U128 = unsigned __int128 __attribute__((may_alias));

U128 Pack(TaggedHead head) {
  // Pointer in the low half, counter in the high half: the layout of TaggedHead in little-endian
  // memory, so the packed value can be compared with the head itself.
  return static_cast<U128>(reinterpret_cast<uintptr_t>(head.node)) |
         (static_cast<U128>(head.tag) << 64);
}

// Reads the head in two halves: a torn pair only makes the following compare-and-swap fail.
TaggedHead LoadHead(const TaggedHead* head) {
  TaggedHead result;
  result.tag = __atomic_load_n(&head->tag, __ATOMIC_ACQUIRE);
  result.node = __atomic_load_n(&head->node, __ATOMIC_ACQUIRE);
  return result;
}

bool CompareAndSwapHead(TaggedHead* head, TaggedHead expected, TaggedHead desired) {
  U128* target = reinterpret_cast<U128*>(head);
#if defined(__x86_64__)
  return __sync_bool_compare_and_swap(target, Pack(expected), Pack(desired));
#else
  U128 want = Pack(expected);
  return __atomic_compare_exchange_n(target, &want, Pack(desired), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
#endif
}

}  // namespace

void NodeStack::Push(Node* node) {
  for (;;) {
    const TaggedHead old = LoadHead(&head_);
    // Relaxed is enough, as the swap below publishes the link together with the node's value.
    node->next.store(old.node, std::memory_order_relaxed);
    if (CompareAndSwapHead(&head_, old, TaggedHead{node, old.tag + 1})) return;
  }
}

Node* NodeStack::Pop() {
  for (;;) {
    const TaggedHead old = LoadHead(&head_);
    if (old.node == nullptr) return nullptr;
    // The node may be popped and reused by another thread meanwhile; its memory stays valid
    // and the changed counter makes the swap below fail.
    Node* next = old.node->next.load(std::memory_order_relaxed);
    if (CompareAndSwapHead(&head_, old, TaggedHead{next, old.tag + 1})) return old.node;
  }
}

bool NodeStack::IsEmpty() const {
  return __atomic_load_n(&head_.node, __ATOMIC_ACQUIRE) == nullptr;
}

void* PoolNodeBlocks::Get() { return nxGetBlock(0); }
void PoolNodeBlocks::Put(void* block) { nxFreeBlock(block, 0); }

void* UnpagedNodeBlocks::Get() {
  void* region = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw EnxOutOfMemory();
  return region;
}
void UnpagedNodeBlocks::Put(void* block) { munmap(block, kSize); }

template <typename Blocks>
BasicThreadSafeStack<Blocks>::~BasicThreadSafeStack() {
  // Values still on the stack are dropped; what they point to is not freed.
  Node* block = blocks_.load();
  while (block != nullptr) {
    // The link lies inside the block, so it is read before the block is given back.
    Node* next = reinterpret_cast<Node*>(block->value);
    Blocks::Put(block);
    block = next;
  }
}

template <typename Blocks>
Node* BasicThreadSafeStack<Blocks>::TakeSpareNode() {
  if (Node* node = spare_.Pop()) return node;
  // Carve a new block: node 0 links the blocks of this stack, node 1 is ours, the rest spare.
  Node* nodes = static_cast<Node*>(Blocks::Get());
  // 4096 / 16 gives 256 nodes: one link, one returned, 254 spare.
  constexpr size_t kNodes = Blocks::kSize / sizeof(Node);
  Node* head = blocks_.load();
  do {
    // Rewritten on each attempt, since a failed exchange loads the newer list head into `head`.
    nodes[0].value = reinterpret_cast<uintptr_t>(head);
  } while (!blocks_.compare_exchange_weak(head, &nodes[0]));
  for (size_t i = 2; i < kNodes; ++i) spare_.Push(&nodes[i]);
  return &nodes[1];
}

template <typename Blocks>
void BasicThreadSafeStack<Blocks>::PushValue(uintptr_t value) {
  Node* node = TakeSpareNode();
  node->value = value;
  items_.Push(node);
}

template <typename Blocks>
bool BasicThreadSafeStack<Blocks>::PopValue(uintptr_t& value) {
  Node* node = items_.Pop();
  if (node == nullptr) return false;
  // Read before the node becomes spare, because another push may then overwrite it at once.
  value = node->value;
  spare_.Push(node);
  return true;
}

template <typename Blocks>
bool BasicThreadSafeStack<Blocks>::Pop(void*& value) {
  uintptr_t raw = 0;
  if (!PopValue(raw)) return false;
  value = reinterpret_cast<void*>(raw);
  return true;
}

// The member templates are defined in this file, so each block source needs its instantiation
// here.
template class BasicThreadSafeStack<PoolNodeBlocks>;
template class BasicThreadSafeStack<UnpagedNodeBlocks>;

}  // namespace stack_detail
}  // namespace tessera
