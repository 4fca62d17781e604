// The verification walk of one index (the invariants listed in storage/index/index_tree.h).
#include <cstring>
#include <set>

#include "infra/str_format.h"
#include "storage/file/base_file.h"
#include "storage/index/index_tree.h"

namespace tessera {

struct TnxIndexTree::CheckState {
  std::vector<std::string> faults;
  std::set<uint32_t> visited;
  std::vector<uint32_t> leaves;
  // -1 until the first leaf is reached; its depth is then the one expected of the other leaves.
  int32_t leafDepth = -1;
  uint64_t entries = 0;
  uint64_t nodes = 0;
};

namespace {

// Builds the start of a fault text, such as "Index #2 ByName: block 17 slot 4: ". A negative slot
// leaves the slot part out, for faults of a whole node.
std::string Where(const Tnx1xIndexEngine& engine, uint32_t block, int64_t slot) {
  std::string text =
      nxFormat("Index #%d %s: block %u", engine.IndexNumber(), engine.Name().c_str(), block);
  if (slot >= 0) text += nxFormat(" slot %d", static_cast<int32_t>(slot));
  return text + ": ";
}

}  // namespace

// Checks the subtree under `block`, depth first. Its entries must lie above `lower` and not above
// `upper`; a null bound is open, as at the outer edges of the tree. `greatest` receives the
// separator bytes of the last entry for the parent to compare. Returns false when the node was not
// examined: too deep, already visited or unreadable. Other faults are recorded and the walk goes
// on.
bool TnxIndexTree::CheckNode(CheckState& state, uint32_t block, int32_t depth, const uint8_t* lower,
                             const uint8_t* upper, std::vector<uint8_t>& greatest) {
  auto fault = [&](int64_t slot, const std::string& text) {
    state.faults.push_back(Where(engine_, block, slot) + text);
  };
  if (depth >= kMaxIndexDepth) {
    fault(-1, nxFormat("tree deeper than %d levels", kMaxIndexDepth));
    return false;
  }
  // Noted before the node is read, so that a child link leading back to an ancestor ends here
  // instead of recursing, and a node reached from two parents is counted once.
  if (!state.visited.insert(block).second) {
    fault(-1, "node reached twice");
    return false;
  }
  TnxBlockRef node;
  try {
    node = ReadNode(block, false);
  } catch (const EnxBaseException& e) {
    fault(-1, e.Message());
    return false;
  }
  ++state.nodes;
  const uint8_t* b = node.Data();
  const uint32_t count = GetInCount(b);
  const uint32_t sepSize = g_.SeparatorSize();
  if (GetInRole(b) == static_cast<uint8_t>(TnxIndexBlockRole::Leaf)) {
    if (state.leafDepth < 0) state.leafDepth = depth;
    if (depth != state.leafDepth) {
      fault(-1, nxFormat("leaf at depth %d, other leaves at depth %d", depth, state.leafDepth));
    }
    // Noted even when the leaf is empty, since it still has a place in the leaf chain.
    state.leaves.push_back(block);
    const uint32_t first = GetInFirst(b);
    if (count == 0) {
      fault(-1, "empty leaf");
      return true;
    }
    // Entries start at slot `first`, which need not be 0. As neighbours are compared with each
    // other, only the first entry needs the test against the lower bound and only the last the
    // test against the upper one.
    for (uint32_t s = first; s < first + count; ++s) {
      const uint8_t* e = b + g_.LeafSlot(s);
      if (s > first && CompareFull(b + g_.LeafSlot(s - 1), e) >= 0) {
        fault(s, "entries out of order");
      }
      if (s == first && lower != nullptr && CompareFull(lower, e) >= 0) {
        fault(s, "entry not above the separator before this leaf");
      }
      if (s == first + count - 1 && upper != nullptr && CompareFull(e, upper) > 0) {
        fault(s, "entry above the separator of this leaf");
      }
    }
    state.entries += count;
    const uint8_t* last = b + g_.LeafSlot(first + count - 1);
    greatest.assign(last, last + sepSize);
    return true;
  }
  // Internal node.
  if (count == 0) fault(-1, "internal node without keys");
  // Keys and children are copied out so that the block can be given back before the recursion;
  // otherwise a handle would stay held for each level above.
  const Internal image = LoadInternal(b);
  node.Release();
  for (uint32_t i = 1; i < count; ++i) {
    if (CompareFull(image.keys[i - 1].data(), image.keys[i].data()) >= 0) {
      fault(i, "keys out of order");
    }
  }
  // There is one child more than there are keys. With keys 10 and 20, child 0 holds entries up to
  // 10, child 1 those above 10 up to 20, and child 2 those above 20 up to `upper`.
  for (uint32_t i = 0; i <= count; ++i) {
    const uint8_t* childLower = i == 0 ? lower : image.keys[i - 1].data();
    const uint8_t* childUpper = i < count ? image.keys[i].data() : upper;
    std::vector<uint8_t> childGreatest;
    if (!CheckNode(state, image.children[i], depth + 1, childLower, childUpper, childGreatest)) {
      continue;
    }
    if (i < count && childGreatest != image.keys[i]) {
      fault(i, nxFormat("key is not the greatest entry of child block %u", image.children[i]));
    }
    // The rightmost child has no key in this node. Its greatest entry is that of the whole
    // subtree, which a key further up must equal.
    if (i == count) greatest = childGreatest;
  }
  return true;
}

std::vector<std::string> TnxIndexTree::Check() {
  CheckState state;
  const int32_t index = engine_.indexNumber_;
  TnxBlockRef header;
  try {
    header = ReadHeader(false);
  } catch (const EnxBaseException& e) {
    return {nxFormat("Index #%d %s: ", index, engine_.name_.c_str()) + e.Message()};
  }
  if (!header) return {};
  const uint32_t headerBlock = header.BlockNumber();
  const uint32_t root = GetIhRoot(header.Data(), index);
  const uint32_t keyCount = GetIhKeyCount(header.Data(), index);
  const uint32_t nodeCount = GetIhNodeCount(header.Data(), index);
  const uint32_t keyLength = GetIhKeyLength(header.Data(), index);
  header.Release();
  auto headerFault = [&](const std::string& text) {
    state.faults.push_back(Where(engine_, headerBlock, -1) + text);
  };
  if (keyLength != g_.keyLength) {
    headerFault(nxFormat("key length %u, the key engine builds %u", keyLength, g_.keyLength));
  }
  // Without a root the walk is skipped and both totals stay 0, so the counts in the header must be
  // 0 too.
  if (root != kNoIndexBlock) {
    std::vector<uint8_t> greatest;
    CheckNode(state, root, 0, nullptr, nullptr, greatest);
    // The leaf chain must list the leaves left to right.
    for (size_t i = 0; i < state.leaves.size(); ++i) {
      // The walk takes children from left to right, so the list is in key order. For leaves 7, 3,
      // 9, block 3 must name 7 as previous and 9 as next, and block 9 must name no next leaf.
      const uint32_t leaf = state.leaves[i];
      const uint32_t wantPrev = i == 0 ? kNoIndexBlock : state.leaves[i - 1];
      const uint32_t wantNext = i + 1 == state.leaves.size() ? kNoIndexBlock : state.leaves[i + 1];
      TnxBlockRef node = ReadNode(leaf, false);
      if (GetInPrev(node.Data()) != wantPrev) {
        state.faults.push_back(Where(engine_, leaf, -1) +
                               nxFormat("previous leaf %d, expected %d",
                                        static_cast<int32_t>(GetInPrev(node.Data())),
                                        static_cast<int32_t>(wantPrev)));
      }
      if (GetInNext(node.Data()) != wantNext) {
        state.faults.push_back(Where(engine_, leaf, -1) +
                               nxFormat("next leaf %d, expected %d",
                                        static_cast<int32_t>(GetInNext(node.Data())),
                                        static_cast<int32_t>(wantNext)));
      }
    }
  }
  if (state.entries != keyCount) {
    headerFault(nxFormat("key count %u, the tree holds %u entries", keyCount,
                         static_cast<uint32_t>(state.entries)));
  }
  // Only nodes that could be read are counted, so an unreadable subtree can show up here as well
  // as under its own fault.
  if (state.nodes != nodeCount) {
    headerFault(nxFormat("node count %u, the tree has %u nodes", nodeCount,
                         static_cast<uint32_t>(state.nodes)));
  }
  return state.faults;
}

}  // namespace tessera
