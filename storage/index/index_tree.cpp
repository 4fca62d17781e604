/*
 * Searches, changes and steps through one index kept as a tree of blocks, in which the entries lie
 * in chained leaves and the internal nodes hold copies of the greatest entries below them. A key
 * becomes a Search, which a binary search in each node leads from the root to a leaf slot; inserts
 * and deletes change that leaf and then work back up the recorded levels to split, merge or
 * correct separators. Root, key count and node count live in the index header block, which is
 * taken for writing once and then kept in headerForWriting_. Two hints in the engine shorten the
 * way to header and root, but what they lead to is checked before use. A path remembers leaf, slot
 * and change counter, so it must be resynchronised after changes before it is stepped.
 */
#include "storage/index/index_tree.h"

#include <cstring>

#include "storage/file/base_file.h"
#include "storage/format/block_check.h"

namespace tessera {

namespace {

// A zeroed scratch copy of a search key in entry or separator layout: on the stack for the
// usual key lengths, on the heap beyond.
class ProbeBuffer {
 public:
  // The vector's resize fills with zeros by itself, so just the local array needs clearing, and of
  // that no more than the bytes in use.
  explicit ProbeBuffer(size_t size) {
    if (size > sizeof local_) {
      large_.resize(size);
      data_ = large_.data();
    } else {
      std::memset(local_, 0, size);
    }
  }
  // data_ may point into the object itself; a member-wise copy would go on pointing at the buffer
  // of its source.
  ProbeBuffer(const ProbeBuffer&) = delete;
  ProbeBuffer& operator=(const ProbeBuffer&) = delete;
  uint8_t* Data() { return data_; }

 private:
  uint8_t local_[512];
  std::vector<uint8_t> large_;
  uint8_t* data_ = local_;
};

// The block number is printed as signed, so 0xFFFFFFFF shows up as -1.
[[noreturn]] void RaiseNotIndexBlock(const TnxBaseFile& file, uint32_t block) {
  throw EnxIndexEngineException(
      nxe_NotIndexBlock, "Block just read from file is not a valid index block [%s, block %d]",
      file.FileName().c_str(), static_cast<int32_t>(block));
}

// The fill below which a node is rebalanced, rounded up: capacity 100 gives 50, capacity 101 gives
// 51.
uint32_t HalfUp(uint32_t capacity) { return (capacity + 1) / 2; }

}  // namespace

// The transaction may be null for reading, and the reading methods test for it. NewNode
// dereferences it, so a tree that inserts needs one.
TnxIndexTree::TnxIndexTree(Tnx1xIndexEngine& engine, TnxBaseTransaction* transaction)
    : engine_(engine),
      g_(engine.geometry_),
      order_(engine.keyEngine_->DirectOrder()),
      transaction_(transaction) {}

TnxIndexTree::~TnxIndexTree() = default;

// ---- Comparing -----------------------------------------------------------------------------

TnxIndexTree::Search TnxIndexTree::FullSearch(const uint8_t* key, uint64_t refNr) const {
  Search s;
  s.key = key;
  s.refNr = refNr;
  // With unique keys the reference stays out of the comparison, so an entry with the same key but
  // another record compares as equal and Insert refuses the new one.
  s.useRef = g_.uniqueByRef;
  UseDirectOrder(s);
  return s;
}

// Call this after key, field count and partial length are set. A search on leading fields or on
// part of a field must go through the key engine; a whole key can be turned into one number here,
// once, instead of at each comparison.
void TnxIndexTree::UseDirectOrder(Search& search) const {
  search.direct = order_.Direct() && search.fieldCount == 0 && search.partialLength == 0;
  if (search.direct) search.value = order_.Value(search.key);
}

uint64_t TnxIndexTree::LeafRef(const uint8_t* node, uint32_t slot) const {
  const uint8_t* entry = node + g_.LeafSlot(slot);
  return getU64(g_.refKey ? entry : entry + g_.storedKeyLength);
}

// The result is negative when the stored entry lies before the search. The reference decides
// between equal keys and is not turned round for a descending order, so duplicates run by
// ascending reference in both directions.
int TnxIndexTree::CompareTo(const uint8_t* separator, const Search& search) const {
  int c = 0;
  if (search.direct) {
    c = nxCompareValues(order_.Value(separator), search.value);
    if (order_.descending) c = -c;
  } else {
    c = engine_.keyEngine_->CompareKeys(separator, search.key, search.fieldCount,
                                        search.partialLength);
  }
  if (c != 0 || !search.useRef) return c;
  return nxCompareValues(getU64(separator + g_.storedKeyLength), search.refNr);
}

int TnxIndexTree::CompareFull(const uint8_t* a, const uint8_t* b) const {
  const int c = engine_.keyEngine_->CompareKeys(a, b, 0, 0);
  if (c != 0 || !g_.uniqueByRef) return c;
  return nxCompareValues(getU64(a + g_.storedKeyLength), getU64(b + g_.storedKeyLength));
}

namespace {

// The binary search of a direct search: `value(entry)` is the entry's number, `below(entry, c)`
// whether an entry comparing as c (-1, 0, 1 against the search's number) lies before the bound.
template <typename Value, typename Below>
uint32_t DirectBinarySearch(const uint8_t* first, uint32_t lo, uint32_t hi, uint32_t stride,
                            int64_t target, bool descending, Value value, Below below) {
  // The slot is widened before the multiplication. The address formed may be that of entry hi,
  // just past the window, which is prefetched but not read.
  const auto entryAt = [&](uint32_t i) { return first + static_cast<size_t>(i) * stride; };
  const auto belowAt = [&](uint32_t i) {
    const uint8_t* entry = entryAt(i);
    int c = nxCompareValues(value(entry), target);
    if (descending) c = -c;
    return below(entry, c);
  };
  // The numbers of a node are often spread evenly: the slot where the target would lie if they
  // were, found from the first and the last entry, narrows the search to the window around it
  // when the window's edge entries bound it (the one below the bound, the other not). The
  // bound is the same either way; a wide node's search then reads a few cache lines, not a
  // dozen.
  constexpr uint32_t kWindow = 16;
  // The estimate assumes numbers that rise with the slot, hence not for descending keys. Up to 64
  // entries the plain loop is short enough without it.
  if (!descending && hi - lo > 4 * kWindow) {
    const int64_t low = value(entryAt(lo));
    const int64_t high = value(entryAt(hi - 1));
    // Strict bounds on both sides keep span above zero for the division and put the guess before
    // the last entry. Targets outside this range go straight to the plain loop.
    if (low < target && target < high) {
      // 0 < offset < span. The product of a span below 2^32 and a 32-bit slot count fits
      // in 64 bits, and a 64-bit division is several times faster than a 128-bit one.
      const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
      // The first entry may be INT64_MIN, which stands for null. Unsigned subtraction still yields
      // the true distance where a signed one could overflow.
      const uint64_t offset = static_cast<uint64_t>(target) - static_cast<uint64_t>(low);
      const uint64_t slots = hi - 1 - lo;
      // With 201 entries from 100 to 1100 and target 350, offset is 250, span 1000 and slots 200,
      // so the guess is slot 50 and the window runs from 34 to 66. If both edges hold, about five
      // steps remain instead of eight.
      const uint32_t guess =
          lo + static_cast<uint32_t>(span < (uint64_t{1} << 32)
                                         ? offset * slots / span
                                         : static_cast<unsigned __int128>(offset) * slots / span);
      // Comparing by addition first keeps the unsigned subtraction from wrapping when the guess
      // lies within 16 slots of lo.
      const uint32_t a = guess > lo + kWindow ? guess - kWindow : lo;
      const uint32_t b = guess + kWindow < hi - 1 ? guess + kWindow : hi - 1;
      if (belowAt(a) && !belowAt(b)) {
        // Entry a is known to lie below the bound, so it is left out; entry b may itself be the
        // bound, so hi stays on it.
        lo = a + 1;
        hi = b;
      }
    }
  }
  // Entries before lo lie below the bound and entries from hi on do not. When each entry lies
  // below it, the result is the original hi, one past the last entry.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    // The search waits on memory (a leaf of 8 KiB spans 128 cache lines): both entries the
    // next step may compare are fetched while this one is.
    __builtin_prefetch(entryAt(lo + (mid - lo) / 2));
    // When mid is the last entry this address is one past the window. A prefetch does not fault,
    // so no range test is needed.
    __builtin_prefetch(entryAt(mid + 1 + (hi - mid - 1) / 2));
    if (belowAt(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// Valid only for a search marked direct, since search.value is not set otherwise. It returns the
// same slot as the loop in Bound; the separate calls exist so that the reading of the number is
// compiled into each loop.
uint32_t TnxIndexTree::DirectBound(const uint8_t* node, bool leaf, const Search& search,
                                   bool upper) const {
  const uint32_t lo = leaf ? GetInFirst(node) : 0;
  const uint32_t hi = lo + GetInCount(node);
  // Slot positions are relative to slot 0 (leaf) or key 0 (internal).
  const uint8_t* base = node + (leaf ? g_.LeafSlot(0) : g_.InternalKey(0));
  const uint32_t stride = leaf ? g_.leafEntry : g_.internalEntry;
  // Counted from the start of the key. Because base points at key 0 in an internal node and at the
  // entry itself in a leaf, one offset serves both.
  const uint32_t refOffset = g_.storedKeyLength;
  const uint64_t refNr = search.refNr;
  const bool useRef = search.useRef;
  // The sign has already been turned for a descending order when it arrives here, so the reference
  // comparison added for ties keeps its ascending order, as in CompareTo.
  const auto below = [&](const uint8_t* entry, int c) {
    if (c == 0 && useRef) c = nxCompareValues(getU64(entry + refOffset), refNr);
    return upper ? c <= 0 : c < 0;
  };
  const TnxDirectKeyOrder& order = order_;
  // The usual keys get a loop of their own: the reference key and one 32-bit field.
  if (order.kind == TnxDirectKeyOrder::Kind::Int64 && !order.nullable && order.valueOffset == 0) {
    return DirectBinarySearch(
        base, lo, hi, stride, search.value, order.descending,
        [](const uint8_t* e) { return getI64(e); }, below);
  }
  if (order.kind == TnxDirectKeyOrder::Kind::Int32 && order.nullable) {
    const int32_t offset = order.valueOffset;
    return DirectBinarySearch(
        base, lo, hi, stride, search.value, order.descending,
        [offset](const uint8_t* e) {
          // Bit 0 of the first key byte marks a null, which is placed below each 32-bit value.
          // search.value came from order_.Value, so both must map a key to the same number or the
          // search goes astray.
          return (e[0] & 1u) != 0 ? INT64_MIN
                                  : static_cast<int64_t>(getI32(e + offset));
        },
        below);
  }
  return DirectBinarySearch(
      base, lo, hi, stride, search.value, order.descending,
      [&order](const uint8_t* e) { return order.Value(e); }, below);
}

// Returns the first slot whose entry is not below the search, or with upper the first one greater
// than it. For keys 3, 5, 5, 7 in slots 0 to 3 and a search for 5 without reference, that is slot
// 1 or slot 3. In a leaf the result is an absolute slot up to first + count; in an internal node
// with n keys it is 0 to n and thus directly the number of the child to follow.
uint32_t TnxIndexTree::Bound(const uint8_t* node, bool leaf, const Search& search,
                             bool upper) const {
  if (search.direct) return DirectBound(node, leaf, search, upper);
  uint32_t lo = leaf ? GetInFirst(node) : 0;
  uint32_t hi = lo + GetInCount(node);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = CompareTo(node + (leaf ? g_.LeafSlot(mid) : g_.InternalKey(mid)), search);
    if (upper ? c <= 0 : c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint32_t TnxIndexTree::LeafBound(const uint8_t* node, const Search& search, bool upper) const {
  return Bound(node, true, search, upper);
}

uint32_t TnxIndexTree::InternalBound(const uint8_t* node, const Search& search, bool upper) const {
  return Bound(node, false, search, upper);
}

// ---- Blocks --------------------------------------------------------------------------------

TnxBlockRef TnxIndexTree::HeaderFromHint(bool forWriting) {
  const TnxEngineFile& f = engine_.file_;
  // Relaxed order is enough: the number is a guess, and the block it names is checked below. An
  // empty result sends ReadHeader to the file header instead.
  const uint32_t number = engine_.headerHint_.load(std::memory_order_relaxed);
  if (number == kNoIndexBlock || number == 0 || number >= f.file.BlockCount()) return {};
  // A snapshot sees older images of some blocks only: it reads area 5 itself.
  if (transaction_ != nullptr && transaction_->IsSnapshot()) return {};
  // For writing, the block may come back without being taken for writing; ForWriting() tells
  // which, and the case is handled after the checks.
  TnxBlockRef block = forWriting ? f.manager.GetBlockIfChanging(f.file, transaction_, number)
                                 : f.manager.GetBlock(f.file, transaction_, false, number);
  const uint8_t* h = block.Data();
  if (!HasBlockSignature(h, kSigIndexBlock) || GetBlockNumber(h) != number ||
      getU8(h + kIhRole) != static_cast<uint8_t>(TnxIndexBlockRole::Header)) {
    return {};
  }
  // The block is taken for writing only once its content has shown it to be the index header, so
  // an outdated hint does not turn some other block into a changed one. The first reference is
  // given up before the second is asked for.
  if (forWriting && !block.ForWriting()) {
    block.Release();
    block = f.manager.GetBlock(f.file, transaction_, true, number);
  }
  // Later calls of ReadHeader skip the hint and read this number with the full checks.
  headerNumber_ = number;
  headerNumberKnown_ = true;
  return block;
}

// Each call for writing raises the change counter by one. The callers therefore test
// headerForWriting_ first and keep the block there, so one tree object counts as one change. An
// empty result occurs only when reading a table without an index header.
TnxBlockRef TnxIndexTree::ReadHeader(bool forWriting) {
  const TnxEngineFile& f = engine_.file_;
  if (!headerNumberKnown_) {
    if (TnxBlockRef block = HeaderFromHint(forWriting)) {
      if (forWriting) {
        uint8_t* h = block.Data();
        putU64(h + kIhChangeCounter, getU64(h + kIhChangeCounter) + 1);
      }
      return block;
    }
    // Area 5 of the file header changes only when the indices engine makes the index header,
    // never during an operation of the tree: read it once.
    headerNumber_ = GetIndexHeaderBlock(f, transaction_);
    headerNumberKnown_ = true;
    if (headerNumber_ != kNoIndexBlock) {
      engine_.headerHint_.store(headerNumber_, std::memory_order_relaxed);
    }
  }
  const uint32_t number = headerNumber_;
  if (number == kNoIndexBlock) {
    // Changing an index needs the header block to exist. A reader gets an empty reference instead,
    // which Root turns into an empty index.
    if (forWriting) throw EnxIndexEngineException(nxe_NoSuchIndex);
    return TnxBlockRef();
  }
  TnxBlockRef block = ReadBlockOfKind(f.manager, f.file, transaction_, forWriting, number,
                                      kSigIndexBlock, TnxBlockKind::Index);
  // Nodes carry the same signature as the header, so the signature check alone would let a node
  // pass; the role byte tells them apart.
  if (getU8(block.Data() + kIhRole) != static_cast<uint8_t>(TnxIndexBlockRole::Header)) {
    RaiseNotIndexBlock(f.file, number);
  }
  if (forWriting) {
    uint8_t* h = block.Data();
    putU64(h + kIhChangeCounter, getU64(h + kIhChangeCounter) + 1);
  }
  return block;
}

uint32_t TnxIndexTree::Root() {
  // SetRoot writes into this block, so once it is held it is the current source and the remembered
  // readRoot_ is no longer asked.
  if (headerForWriting_) return GetIhRoot(headerForWriting_.Data(), engine_.indexNumber_);
  // Until the header is taken for writing nothing changes the root: read it once.
  if (!readRootKnown_) {
    TnxBlockRef header = ReadHeader(false);
    readRoot_ = header ? GetIhRoot(header.Data(), engine_.indexNumber_) : kNoIndexBlock;
    readRootKnown_ = true;
    // A snapshot may see an older root. It is kept for this tree but not offered to the others
    // through the hint.
    if (readRoot_ != kNoIndexBlock && (transaction_ == nullptr || !transaction_->IsSnapshot())) {
      engine_.rootHint_.store(readRoot_, std::memory_order_relaxed);
    }
  }
  return readRoot_;
}

// Each node read for writing gets a higher change counter, which is how paths notice that their
// leaf has changed. The checks come first, so a damaged block raises an exception before it is
// modified.
TnxBlockRef TnxIndexTree::ReadNode(uint32_t block, bool forWriting) {
  const TnxEngineFile& f = engine_.file_;
  TnxBlockRef node = ReadBlockOfKind(f.manager, f.file, transaction_, forWriting, block,
                                     kSigIndexBlock, TnxBlockKind::Index);
  const uint8_t role = GetInRole(node.Data());
  // The index number is compared as well, so a wrong child number cannot lead the walk into the
  // tree of another index. It also means that a renumbered node is no longer readable through this
  // engine.
  if ((role != static_cast<uint8_t>(TnxIndexBlockRole::Internal) &&
       role != static_cast<uint8_t>(TnxIndexBlockRole::Leaf)) ||
      GetInIndex(node.Data()) != engine_.indexNumber_) {
    RaiseNotIndexBlock(f.file, block);
  }
  const bool leaf = role == static_cast<uint8_t>(TnxIndexBlockRole::Leaf);
  const uint32_t first = GetInFirst(node.Data());
  const uint32_t count = GetInCount(node.Data());
  // The slot arithmetic and memory moves elsewhere rely on this check. A leaf window may start
  // anywhere: with capacity 100, first 60 and count 40 just fit, count 41 does not. Both fields
  // are 16 bits wide, so their sum cannot overflow.
  if (leaf ? first + count > g_.leafCapacity : (first != 0 || count > g_.internalCapacity)) {
    RaiseCorruption(f.file, block, kInFirstSlot, "index node entry window");
  }
  if (forWriting) PutInCounter(node.Data(), GetInCounter(node.Data()) + 1);
  return node;
}

TnxBaseFileHeaderAccess& TnxIndexTree::FileHeaderForWriting() {
  // Taken at the first allocation or release and then kept, so a split over several levels uses
  // the same access throughout.
  if (!fileHeader_) fileHeader_ = engine_.file_.AccessHeader(transaction_, true);
  return *fileHeader_;
}

TnxBlockRef TnxIndexTree::NewNode(TnxIndexBlockRole role) {
  TnxBlockRef block = FileHeaderForWriting().AllocateBlock();
  uint8_t* b = block.Data();
  SetBlockSignature(b, kSigIndexBlock);
  // For transaction 0x12345 and salt 0xBEEF the counter starts at 0xBEEF234500000000. When a freed
  // block number is used again, a path that still names it is thereby very unlikely to find the
  // counter it remembers.
  const uint64_t creator = transaction_->TransactionNumber() & 0xFFFFu;
  const uint64_t salt = engine_.random_() & 0xFFFFu;
  PutInCounter(b, (creator << 32) | (salt << 48));
  // Splitting a leaf sets the neighbours afterwards; an internal node keeps these values.
  PutInPrev(b, kNoIndexBlock);
  PutInNext(b, kNoIndexBlock);
  PutInFirst(b, 0);
  PutInCount(b, 0);
  putU8(b + kInRole, static_cast<uint8_t>(role));
  putU8(b + kInIndexNumber, static_cast<uint8_t>(engine_.indexNumber_));
  // Takes the index header for writing if that has not happened yet.
  AddToNodeCount(1);
  return block;
}

// Reading the node through ReadNode proves that the block belongs to this index before it is given
// back. Callers release their own references to the block first.
void TnxIndexTree::FreeNode(uint32_t block) {
  TnxBlockRef node = ReadNode(block, true);
  FileHeaderForWriting().FreeBlock(node);
  AddToNodeCount(-1);
}

void TnxIndexTree::SetRoot(uint32_t block) {
  // From here on Root answers from this block, so the new root is visible to the rest of the
  // operation at once.
  if (!headerForWriting_) headerForWriting_ = ReadHeader(true);
  PutIhRoot(headerForWriting_.Data(), engine_.indexNumber_, block);
}

void TnxIndexTree::AddToNodeCount(int32_t delta) {
  if (!headerForWriting_) headerForWriting_ = ReadHeader(true);
  uint8_t* h = headerForWriting_.Data();
  const int32_t i = engine_.indexNumber_;
  // A delta of -1 becomes 0xFFFFFFFF, and the unsigned sum wraps to the right value: 5 becomes 4.
  PutIhNodeCount(h, i, GetIhNodeCount(h, i) + static_cast<uint32_t>(delta));
}

// The tree must not be empty. For each internal node passed, levels records the block and the
// child taken, root first; depth is their number, 0 when the root is a leaf. Splits and merges
// later go through this list from the end backwards.
TnxBlockRef TnxIndexTree::Descend(const Search& search, bool upper, Level* levels, int32_t& depth) {
  uint32_t block = Root();
  depth = 0;
  while (true) {
    TnxBlockRef node = ReadNode(block, false);
    if (GetInRole(node.Data()) == static_cast<uint8_t>(TnxIndexBlockRole::Leaf)) return node;
    // Tested before the write, because levels has room for kMaxIndexDepth entries. It also ends a
    // walk through child numbers that form a circle.
    if (depth >= kMaxIndexDepth) {
      RaiseCorruption(engine_.file_.file, block, kInRole, "index tree depth");
    }
    // Key i is the greatest entry under child i, so the first key not below the search names the
    // child. With keys 10, 20, 30 a search for 20 takes child 1, or child 2 with upper, and a
    // search for 35 takes child 3.
    const uint32_t slot = InternalBound(node.Data(), search, upper);
    levels[depth].block = block;
    levels[depth].slot = slot;
    ++depth;
    block = getU32(node.Data() + g_.Child(slot));
  }
}

// Tries to find the bound without reading the header, starting at the root last seen. position is
// written only on success; false means that Locate must take the regular way, not that nothing was
// found.
bool TnxIndexTree::LocateFromHint(const Search& search, bool upper, Position& position) {
  const TnxEngineFile& f = engine_.file_;
  uint32_t number = engine_.rootHint_.load(std::memory_order_relaxed);
  if (transaction_ != nullptr && transaction_->IsSnapshot()) return false;
  for (int32_t depth = 0; depth <= kMaxIndexDepth; ++depth) {
    // A hint or a child may name a freed block, or one beyond a rolled-back end: read it
    // without the checks that would take it for corruption.
    if (number == kNoIndexBlock || number == 0 || number >= f.file.BlockCount()) return false;
    TnxBlockRef block = f.manager.GetBlock(f.file, transaction_, false, number);
    const uint8_t* b = block.Data();
    if (!HasBlockSignature(b, kSigIndexBlock) || GetBlockNumber(b) != number ||
        GetInIndex(b) != engine_.indexNumber_) {
      return false;
    }
    const uint8_t role = GetInRole(b);
    if (role == static_cast<uint8_t>(TnxIndexBlockRole::Internal)) {
      // Without this test the binary search could read beyond the block, since ReadNode and its
      // checks are bypassed here.
      if (GetInFirst(b) != 0 || GetInCount(b) > g_.internalCapacity) return false;
      number = getU32(b + g_.Child(InternalBound(b, search, upper)));
      continue;
    }
    if (!OwnLeaf(b, number)) return false;
    const uint32_t first = GetInFirst(b);
    const uint32_t end = first + GetInCount(b);
    const uint32_t slot = LeafBound(b, search, upper);
    // The leaf itself has to show that the bound is right, because the root may be outdated. An
    // entry before the bound in the same leaf does so, as does a first leaf without predecessor.
    // At the end of the leaf the bound may lie in the next one, and at its first entry an earlier
    // leaf might hold a better one.
    if (slot >= end || (slot == first && GetInPrev(b) != kNoIndexBlock)) return false;
    position.leaf = number;
    position.slot = slot;
    position.end = false;
    // The block goes along with the position, so the caller can fill a path without reading the
    // leaf again.
    position.block = std::move(block);
    return true;
  }
  return false;
}

// A Position returned unchanged stands for the end: either the index is empty or no entry lies at
// or after the bound.
TnxIndexTree::Position TnxIndexTree::Locate(const Search& search, bool upper) {
  Position p;
  if (LocateFromHint(search, upper, p)) return p;
  if (Root() == kNoIndexBlock) return p;
  Level levels[kMaxIndexDepth];
  int32_t depth = 0;
  TnxBlockRef node = Descend(search, upper, levels, depth);
  uint32_t leaf = node.BlockNumber();
  // At most a step or two along the chain: the descent lands on the leaf holding the bound.
  for (int32_t guard = 0; guard <= kMaxIndexDepth; ++guard) {
    // The first round uses the leaf that Descend has already read.
    if (guard > 0) node = ReadNode(leaf, false);
    const uint32_t slot = LeafBound(node.Data(), search, upper);
    if (slot < GetInFirst(node.Data()) + GetInCount(node.Data())) {
      p.leaf = leaf;
      p.slot = slot;
      p.end = false;
      p.block = std::move(node);
      return p;
    }
    // Each entry of this leaf lies below the bound, so the bound can only be in a following leaf.
    leaf = GetInNext(node.Data());
    if (leaf == kNoIndexBlock) return p;
  }
  return p;
}

// Returns the first or last leaf by following child 0 or child n all the way down, or
// kNoIndexBlock for an empty index.
uint32_t TnxIndexTree::EdgeLeaf(bool last) {
  uint32_t block = Root();
  if (block == kNoIndexBlock) return block;
  for (int32_t depth = 0;; ++depth) {
    TnxBlockRef node = ReadNode(block, false);
    if (GetInRole(node.Data()) == static_cast<uint8_t>(TnxIndexBlockRole::Leaf)) return block;
    if (depth >= kMaxIndexDepth) {
      RaiseCorruption(engine_.file_.file, block, kInRole, "index tree depth");
    }
    block = getU32(node.Data() + g_.Child(last ? GetInCount(node.Data()) : 0));
  }
}

// Copies a node into vectors, so that splits and merges can insert and remove without moving
// overlapping bytes and can hold one key more than a block has room for.
TnxIndexTree::Internal TnxIndexTree::LoadInternal(const uint8_t* node) const {
  Internal image;
  const uint32_t n = GetInCount(node);
  const uint32_t size = g_.SeparatorSize();
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* k = node + g_.InternalKey(i);
    image.keys.emplace_back(k, k + size);
  }
  // One child more than keys. The capacity formula subtracts 44 rather than 40 from the usable
  // size to leave room for this last child number.
  for (uint32_t i = 0; i <= n; ++i) image.children.push_back(getU32(node + g_.Child(i)));
  return image;
}

// The image must have exactly one child more than keys and no more keys than the capacity; neither
// is checked here. Bytes after the last child keep their old content, since readers go by the
// count.
void TnxIndexTree::StoreInternal(uint8_t* node, const Internal& image) const {
  const uint32_t n = static_cast<uint32_t>(image.keys.size());
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(node + g_.InternalKey(i), image.keys[i].data(), g_.SeparatorSize());
  }
  for (uint32_t i = 0; i <= n; ++i) putU32(node + g_.Child(i), image.children[i]);
  PutInFirst(node, 0);
  PutInCount(node, n);
}

void TnxIndexTree::ReadEntries(const uint8_t* node, uint32_t from, uint32_t count,
                               std::vector<uint8_t>& out) const {
  const uint8_t* p = node + g_.LeafSlot(from);
  // Appends, so two calls in key order join the windows of two leaves.
  out.insert(out.end(), p, p + static_cast<size_t>(count) * g_.leafEntry);
}

// For a tree that is not empty. hit.slot is the place where the entry is or would have to be
// inserted, possibly one past the last; hit.refNr is filled in only on an equal entry.
TnxIndexTree::LeafHit TnxIndexTree::FindInLeaf(const Search& search, Level* levels,
                                               int32_t& depth) {
  LeafHit hit;
  TnxBlockRef leaf = Descend(search, false, levels, depth);
  hit.leaf = leaf.BlockNumber();
  hit.slot = LeafBound(leaf.Data(), search, false);
  const uint32_t end = GetInFirst(leaf.Data()) + GetInCount(leaf.Data());
  hit.equal = hit.slot < end && CompareTo(leaf.Data() + g_.LeafSlot(hit.slot), search) == 0;
  if (hit.equal) hit.refNr = LeafRef(leaf.Data(), hit.slot);
  return hit;
}

// Makes the checks that ReadNode makes for a leaf, but answers false instead of raising an
// exception, for blocks that may since have been freed or reused.
bool TnxIndexTree::OwnLeaf(const uint8_t* b, uint32_t number) const {
  return HasBlockSignature(b, kSigIndexBlock) && GetBlockNumber(b) == number &&
         GetInRole(b) == static_cast<uint8_t>(TnxIndexBlockRole::Leaf) &&
         GetInIndex(b) == engine_.indexNumber_ && GetInFirst(b) + GetInCount(b) <= g_.leafCapacity;
}

bool TnxIndexTree::FindInPathLeaf(const Search& search, const TnxBaseIndexPath& path, LeafHit& hit,
                                  TnxBlockRef* changing) {
  const TnxEngineFile& f = engine_.file_;
  const uint32_t number = path.leaf_;
  // A path may name a leaf that has since been freed, or a block beyond a rolled-back end:
  // read it without the checks that would take it for corruption.
  if (number == kNoIndexBlock || number == 0 || number >= f.file.BlockCount()) return false;
  TnxBlockRef block = changing != nullptr
                          ? f.manager.GetBlockIfChanging(f.file, transaction_, number)
                          : f.manager.GetBlock(f.file, transaction_, false, number);
  const uint8_t* b = block.Data();
  // An equal counter means the leaf has not been taken for writing since the path was set, so the
  // remembered slot still fits. The leaf check comes first, because in another kind of block these
  // bytes mean something else.
  if (!OwnLeaf(b, number) || GetInCounter(b) != path.counter_) return false;
  const uint32_t first = GetInFirst(b);
  const uint32_t count = GetInCount(b);
  const uint32_t end = first + count;
  // A full leaf splits, which needs the internal nodes above it: search from the root.
  if (count >= g_.leafCapacity) return false;
  // The slot a search left the path on, or the one after the entry an insert made (the next
  // key of an ascending run goes there); else the leaf is searched.
  const uint32_t guess =
      path.state_ == TnxIndexPathState::BetweenKeys ? path.slot_ : path.slot_ + 1;
  uint32_t pos = 0;
  // The entry before the guess must be less and the one at it not less, which is exactly the lower
  // bound. Two comparisons thus replace a search of the leaf. The range and edge tests keep both
  // reads inside the window.
  if (guess >= first && guess <= end &&
      (guess == first || CompareTo(b + g_.LeafSlot(guess - 1), search) < 0) &&
      (guess == end || CompareTo(b + g_.LeafSlot(guess), search) >= 0)) {
    pos = guess;
  } else {
    pos = LeafBound(b, search, false);
  }
  const bool equal = pos < end && CompareTo(b + g_.LeafSlot(pos), search) == 0;
  // The separators above a leaf are the greatest entries of their subtrees, so a descent
  // reaches this leaf for every search between its first and its last entry (and for one equal
  // to its first); below its first entry only when no leaf lies before it, above its last only
  // when none lies after it.
  if (pos == first && !equal && GetInPrev(b) != kNoIndexBlock) return false;
  if (pos == end && GetInNext(b) != kNoIndexBlock) return false;
  // hit is filled in only from here on, so after a false result the caller can start afresh from
  // the root.
  hit.leaf = number;
  hit.slot = pos;
  hit.equal = equal;
  if (equal) hit.refNr = LeafRef(b, pos);
  // A block that did not come back for writing is dropped here; InsertIntoLeaf then reads the leaf
  // for writing itself.
  if (changing != nullptr && block.ForWriting()) *changing = std::move(block);
  return true;
}

// ---- Insert --------------------------------------------------------------------------------

uint32_t TnxIndexTree::InsertIntoWindow(uint8_t* node, uint32_t pos, const uint8_t* entry) const {
  // Needs at least one free slot in the leaf and a pos from first to first + count. The entry must
  // lie outside the node, because slots move before it is copied in.
  const uint32_t capacity = g_.leafCapacity;
  const uint32_t size = g_.leafEntry;
  uint32_t first = GetInFirst(node);
  const uint32_t count = GetInCount(node);
  uint32_t slot = 0;
  bool blocked = false;
  // The shorter part moves. With first 10 and count 8, pos 16 shifts slots 16 and 17 right and
  // uses slot 16; pos 12 shifts slots 10 and 11 left, so first becomes 9 and the entry goes to
  // slot 11.
  if (pos > first + count / 2) {
    if (first + count < capacity) {
      std::memmove(node + g_.LeafSlot(pos + 1), node + g_.LeafSlot(pos),
                   static_cast<size_t>(first + count - pos) * size);
      slot = pos;
    } else {
      blocked = true;
    }
  } else if (first > 0) {
    std::memmove(node + g_.LeafSlot(first - 1), node + g_.LeafSlot(first),
                 static_cast<size_t>(pos - first) * size);
    --first;
    slot = pos - 1;
  } else {
    blocked = true;
  }
  if (blocked) {
    // Re-centre the window with one free slot at the insertion point.
    std::vector<uint8_t> entries;
    // Both parts are rewritten in places that can overlap the old window, so they are copied out
    // first.
    ReadEntries(node, first, count, entries);
    const uint32_t before = pos - first;
    // With capacity 100 and count 80 the window starts at slot 9 and, with the gap, ends at slot
    // 89. A full leaf would make this unsigned expression wrap, hence the need for a free slot.
    const uint32_t newFirst = (capacity - count - 1) / 2;
    std::memcpy(node + g_.LeafSlot(newFirst), entries.data(), static_cast<size_t>(before) * size);
    std::memcpy(node + g_.LeafSlot(newFirst + before + 1), entries.data() + before * size,
                static_cast<size_t>(count - before) * size);
    first = newFirst;
    slot = newFirst + before;
  }
  std::memcpy(node + g_.LeafSlot(slot), entry, size);
  PutInFirst(node, first);
  PutInCount(node, count + 1);
  // The slot may differ from pos after a shift to the left or a re-centring, so a path has to be
  // set from this value.
  return slot;
}

// Returns false, without changing an entry or a count, when the entry is already there. fromPath
// requires a path and tries its leaf before searching from the root.
bool TnxIndexTree::Insert(const uint8_t* key, uint64_t refNr, TnxBaseIndexPath* path,
                          bool fromPath) {
  const Search search = FullSearch(key, refNr);
  // The new entry: on the stack for the usual key lengths (every insert makes one).
  uint8_t local[512];
  std::vector<uint8_t> large;
  uint8_t* entry = local;
  if (g_.leafEntry > sizeof local) {
    large.resize(g_.leafEntry);
    entry = large.data();
  }
  // Clears the padding between key and reference. A key of 33 bytes is stored in 36: three zero
  // bytes follow it and the reference starts at offset 36. Equal separators are then equal byte
  // for byte, which FixSeparator uses.
  std::memset(entry, 0, g_.leafEntry);
  std::memcpy(entry, key, g_.keyLength);
  if (!g_.refKey) putU64(entry + g_.storedKeyLength, refNr);

  LeafHit hit;
  TnxBlockRef pathLeaf;
  if (fromPath && FindInPathLeaf(search, *path, hit, &pathLeaf)) {
    // The leaf is not full: no split, so the internal nodes are not needed.
    if (hit.equal) return false;
    return InsertIntoLeaf(hit, entry, nullptr, 0, path, std::move(pathLeaf));
  }

  Level levels[kMaxIndexDepth];
  int32_t depth = 0;

  const uint32_t root = Root();
  if (root == kNoIndexBlock) {
    if (!headerForWriting_) headerForWriting_ = ReadHeader(true);
    TnxBlockRef leaf = NewNode(TnxIndexBlockRole::Leaf);
    // The first entry goes to the middle slot, leaving the window room to grow both ways: slot 50
    // for capacity 100.
    const uint32_t slot = g_.leafCapacity / 2;
    std::memcpy(leaf.Data() + g_.LeafSlot(slot), entry, g_.leafEntry);
    PutInFirst(leaf.Data(), slot);
    PutInCount(leaf.Data(), 1);
    SetRoot(leaf.BlockNumber());
    uint8_t* h = headerForWriting_.Data();
    PutIhKeyCount(h, engine_.indexNumber_, GetIhKeyCount(h, engine_.indexNumber_) + 1);
    if (path) SetPath(*path, leaf.Data(), leaf.BlockNumber(), slot, TnxIndexPathState::OnKey);
    return true;
  }

  hit = FindInLeaf(search, levels, depth);
  if (hit.equal) return false;
  return InsertIntoLeaf(hit, entry, levels, depth, path);
}

// Both callers have established that the entry is new, so the key count can be raised before the
// leaf is touched. levels may be null only when the leaf has room, because a split needs the nodes
// above.
bool TnxIndexTree::InsertIntoLeaf(const LeafHit& hit, const uint8_t* entry, Level* levels,
                                  int32_t depth, TnxBaseIndexPath* path, TnxBlockRef taken) {
  const uint32_t leafNumber = hit.leaf;
  const uint32_t pos = hit.slot;

  if (!headerForWriting_) headerForWriting_ = ReadHeader(true);
  {
    uint8_t* h = headerForWriting_.Data();
    PutIhKeyCount(h, engine_.indexNumber_, GetIhKeyCount(h, engine_.indexNumber_) + 1);
  }
  TnxBlockRef leaf;
  if (taken) {
    // Taken for writing and checked as ReadNode would: only its counter is left to raise.
    leaf = std::move(taken);
    PutInCounter(leaf.Data(), GetInCounter(leaf.Data()) + 1);
  } else {
    leaf = ReadNode(leafNumber, true);
  }
  uint8_t* l = leaf.Data();
  // With room in the leaf no separator changes: either the entry is not above the separator of
  // this leaf, or no leaf follows that could bound it.
  if (GetInCount(l) < g_.leafCapacity) {
    const uint32_t slot = InsertIntoWindow(l, pos, entry);
    if (path) SetPath(*path, l, leafNumber, slot, TnxIndexPathState::OnKey);
    return true;
  }

  // A full leaf (window [0, Cl)) splits.
  const uint32_t capacity = g_.leafCapacity;
  // Capacity 101 keeps 50 entries and moves 51. The right window starts at slot 25 and ends at 75,
  // so it has 25 free slots on each side; the left one gets its free slots at the upper end.
  const uint32_t keep = capacity / 2;
  const uint32_t moved = capacity - keep;
  const uint32_t newFirst = keep / 2;
  TnxBlockRef right = NewNode(TnxIndexBlockRole::Leaf);
  uint8_t* r = right.Data();
  const uint32_t oldFirst = GetInFirst(l);
  std::memcpy(r + g_.LeafSlot(newFirst), l + g_.LeafSlot(oldFirst + keep),
              static_cast<size_t>(moved) * g_.leafEntry);
  PutInFirst(r, newFirst);
  PutInCount(r, moved);
  PutInCount(l, keep);
  // Read before the left leaf's link is overwritten; the new leaf goes between the two, and the
  // old successor must point back to it.
  const uint32_t oldNext = GetInNext(l);
  PutInPrev(r, leafNumber);
  PutInNext(r, oldNext);
  PutInNext(l, right.BlockNumber());
  if (oldNext != kNoIndexBlock) {
    TnxBlockRef next = ReadNode(oldNext, true);
    PutInPrev(next.Data(), right.BlockNumber());
  }
  uint32_t slot = 0;
  uint8_t* target = nullptr;
  uint32_t targetNumber = 0;
  // Position 50 with keep 50 already belongs to the right leaf, as its first entry: it is greater
  // than the last entry the left one keeps.
  if (pos - oldFirst < keep) {
    slot = InsertIntoWindow(l, pos, entry);
    target = l;
    targetNumber = leafNumber;
  } else {
    slot = InsertIntoWindow(r, newFirst + (pos - oldFirst - keep), entry);
    target = r;
    targetNumber = right.BlockNumber();
  }
  if (path) SetPath(*path, target, targetNumber, slot, TnxIndexPathState::OnKey);
  // The position is determined after the insertion, which may have shifted the left window.
  const uint32_t last = GetInFirst(l) + GetInCount(l) - 1;
  const uint8_t* lastEntry = l + g_.LeafSlot(last);
  // A separator is the beginning of a leaf entry: the stored key, and the reference too when the
  // index is unique by reference. It is copied because the leaf is released next.
  std::vector<uint8_t> separator(lastEntry, lastEntry + g_.SeparatorSize());
  const uint32_t rightNumber = right.BlockNumber();
  leaf.Release();
  right.Release();
  InsertSeparator(levels, depth, std::move(separator), rightNumber);
  return true;
}

// The left half keeps its block and its slot s; only the right half is new. If child 1 of A, B, C
// with keys 10, 20 splits at 15, the keys become 10, 15, 20 and the children A, B, B', C. The old
// key 20 still describes the right half, so it simply moves along.
void TnxIndexTree::InsertSeparator(Level* levels, int32_t depth, std::vector<uint8_t> separator,
                                   uint32_t rightChild) {
  const uint32_t size = g_.internalEntry;
  for (int32_t i = depth - 1; i >= 0; --i) {
    TnxBlockRef node = ReadNode(levels[i].block, true);
    uint8_t* b = node.Data();
    const uint32_t n = GetInCount(b);
    const uint32_t s = levels[i].slot;
    if (n < g_.internalCapacity) {
      // Starting at key s, each step of this length covers a key and the child after it, so one
      // move opens the gap for both.
      std::memmove(b + g_.InternalKey(s + 1), b + g_.InternalKey(s),
                   static_cast<size_t>(n - s) * size);
      std::memcpy(b + g_.InternalKey(s), separator.data(), g_.SeparatorSize());
      putU32(b + g_.Child(s + 1), rightChild);
      PutInCount(b, n + 1);
      return;
    }
    // Split through a scratch copy of Ci + 1 keys.
    Internal image = LoadInternal(b);
    image.keys.insert(image.keys.begin() + s, separator);
    image.children.insert(image.children.begin() + s + 1, rightChild);
    // With capacity 10 the image has 11 keys and 12 children. Keys 0 to 4 with children 0 to 5
    // stay, key 5 goes up, and keys 6 to 10 with children 6 to 11 form the new node.
    const uint32_t half = g_.internalCapacity / 2;
    Internal upper;
    upper.keys.assign(image.keys.begin() + half + 1, image.keys.end());
    upper.children.assign(image.children.begin() + half + 1, image.children.end());
    // The middle key leaves this level: as the greatest entry under child 5 it is now the greatest
    // of the whole left node, which is what the parent needs.
    separator = image.keys[half];
    image.keys.resize(half);
    image.children.resize(half + 1);
    StoreInternal(b, image);
    TnxBlockRef fresh = NewNode(TnxIndexBlockRole::Internal);
    StoreInternal(fresh.Data(), upper);
    // The next round inserts the new separator and this node one level higher.
    rightChild = fresh.BlockNumber();
  }
  // The root split: a new root over the two halves.
  const uint32_t oldRoot = Root();
  TnxBlockRef root = NewNode(TnxIndexBlockRole::Internal);
  Internal image;
  image.keys.push_back(std::move(separator));
  // The old root keeps its block as the left half. Root still names it, because SetRoot comes
  // last; the loop is passed without a round when the root was a leaf.
  image.children = {oldRoot, rightChild};
  StoreInternal(root.Data(), image);
  SetRoot(root.BlockNumber());
}

// ---- Delete --------------------------------------------------------------------------------

bool TnxIndexTree::Delete(const uint8_t* key, uint64_t refNr, TnxBaseIndexPath* path) {
  // Nothing is taken for writing until the entry has been found and its reference checked, so a
  // failed delete leaves the index unchanged.
  if (Root() == kNoIndexBlock) return false;
  const Search search = FullSearch(key, refNr);
  Level levels[kMaxIndexDepth];
  int32_t depth = 0;
  const LeafHit hit = FindInLeaf(search, levels, depth);
  if (!hit.equal) return false;
  // An index with unique keys holds one entry per key: it must be this record's.
  if (!g_.uniqueByRef && !g_.refKey && hit.refNr != refNr) return false;
  const uint32_t leafNumber = hit.leaf;
  const uint32_t pos = hit.slot;

  if (!headerForWriting_) headerForWriting_ = ReadHeader(true);
  {
    uint8_t* h = headerForWriting_.Data();
    PutIhKeyCount(h, engine_.indexNumber_, GetIhKeyCount(h, engine_.indexNumber_) - 1);
  }
  {
    TnxBlockRef leaf = ReadNode(leafNumber, true);
    uint8_t* l = leaf.Data();
    uint32_t first = GetInFirst(l);
    const uint32_t count = GetInCount(l);
    // Determined before entries move, because first may change below.
    const bool wasLast = pos == first + count - 1;
    const uint32_t leftPart = pos - first;
    const uint32_t rightPart = first + count - 1 - pos;
    // The gap is closed from the shorter side. With first 10, count 5 and pos 11, only slot 10
    // moves to 11 and the window then starts at 11.
    if (leftPart < rightPart) {
      std::memmove(l + g_.LeafSlot(first + 1), l + g_.LeafSlot(first),
                   static_cast<size_t>(leftPart) * g_.leafEntry);
      ++first;
    } else {
      std::memmove(l + g_.LeafSlot(pos), l + g_.LeafSlot(pos + 1),
                   static_cast<size_t>(rightPart) * g_.leafEntry);
    }
    PutInFirst(l, count - 1 == 0 ? 0 : first);
    PutInCount(l, count - 1);
    const uint32_t remaining = count - 1;
    // A root leaf has no separator and no minimum fill. It is freed when its last entry goes, so
    // an empty index has no nodes.
    if (depth == 0) {
      leaf.Release();
      if (remaining == 0) {
        FreeNode(leafNumber);
        SetRoot(kNoIndexBlock);
        PutIhNodeCount(headerForWriting_.Data(), engine_.indexNumber_, 0);
      }
    } else {
      // The separator above must name the new greatest entry. An emptied leaf has none;
      // RebalanceLeaf then supplies the separator after borrowing or merging.
      if (wasLast && remaining > 0) {
        // Copied before the release, since l points into the block.
        std::vector<uint8_t> separator(l + g_.LeafSlot(first + remaining - 1),
                                       l + g_.LeafSlot(first + remaining - 1) + g_.SeparatorSize());
        leaf.Release();
        FixSeparator(levels, depth, separator.data());
      }
      if (remaining < HalfUp(g_.leafCapacity)) {
        if (leaf) leaf.Release();
        RebalanceLeaf(levels, depth, leafNumber);
      }
    }
  }
  if (path) {
    // Searched anew, because rebalancing may have moved the following entry to another leaf. The
    // path then stands before that entry, and StepNext returns it without skipping one.
    SetPathAt(*path, Locate(search, false), TnxIndexPathState::BetweenKeys);
  }
  return true;
}

// The last child of a node has no key there, so its greatest entry is recorded in the nearest
// ancestor where the walk did not take the last child. That one key is set and higher nodes stay
// as they are. On the right edge of the tree no such key exists and nothing happens.
void TnxIndexTree::FixSeparator(const Level* levels, int32_t depth, const uint8_t* separator) {
  for (int32_t i = depth - 1; i >= 0; --i) {
    TnxBlockRef node = ReadNode(levels[i].block, false);
    const uint32_t s = levels[i].slot;
    if (s < GetInCount(node.Data())) {
      // Compared first with the node read only, so that a node with the right separator is not
      // taken for writing and its counter stays.
      if (std::memcmp(node.Data() + g_.InternalKey(s), separator, g_.SeparatorSize()) != 0) {
        node.Release();
        TnxBlockRef w = ReadNode(levels[i].block, true);
        std::memcpy(w.Data() + g_.InternalKey(s), separator, g_.SeparatorSize());
      }
      return;
    }
  }
}

// Needs at least one internal level. The partner is the left neighbour under the same parent, or
// child 1 for child 0, so one key of the parent separates the two.
void TnxIndexTree::RebalanceLeaf(Level* levels, int32_t depth, uint32_t leafNumber) {
  const Level parent = levels[depth - 1];
  uint32_t siblingNumber = 0;
  bool siblingIsLeft = parent.slot > 0;
  {
    TnxBlockRef p = ReadNode(parent.block, false);
    const uint32_t n = GetInCount(p.Data());
    // A parent without keys has this one child and so no neighbour to offer.
    if (n == 0) return;
    siblingNumber = getU32(p.Data() + g_.Child(siblingIsLeft ? parent.slot - 1 : 1));
  }
  TnxBlockRef node = ReadNode(leafNumber, true);
  TnxBlockRef sibling = ReadNode(siblingNumber, true);
  uint8_t* nb = node.Data();
  uint8_t* sb = sibling.Data();
  const uint32_t capacity = g_.leafCapacity;
  const uint32_t size = g_.leafEntry;
  const uint32_t nf = GetInFirst(nb);
  const uint32_t nc = GetInCount(nb);
  const uint32_t sf = GetInFirst(sb);
  const uint32_t sc = GetInCount(sb);

  // Writes `entries` (count entries) into a leaf at `first`.
  auto place = [&](uint8_t* leaf, uint32_t first, const std::vector<uint8_t>& entries) {
    const uint32_t count = static_cast<uint32_t>(entries.size() / size);
    std::memcpy(leaf + g_.LeafSlot(first), entries.data(), entries.size());
    PutInFirst(leaf, first);
    PutInCount(leaf, count);
  };
  auto lastSeparator = [&](const uint8_t* leaf) {
    const uint8_t* e = leaf + g_.LeafSlot(GetInFirst(leaf) + GetInCount(leaf) - 1);
    return std::vector<uint8_t>(e, e + g_.SeparatorSize());
  };

  // The neighbour can give entries away. With capacity 100, 80 and 49 entries give m = 15 and end
  // as 65 and 64. As the neighbour is above the half and this node below it, the difference is at
  // least 2 and m at least 1.
  if (sc > HalfUp(capacity)) {
    // Borrow half the difference.
    const uint32_t m = (sc - nc) / 2;
    std::vector<uint8_t> entries;
    if (siblingIsLeft) {
      // The greatest entries of the left neighbour come first, then the node's own, which keeps
      // the key order.
      ReadEntries(sb, sf + sc - m, m, entries);
      ReadEntries(nb, nf, nc, entries);
      PutInCount(sb, sc - m);
      const uint32_t total = nc + m;
      // With m free slots in front, the node's own entries stay where they were; otherwise the
      // joined window is centred.
      place(nb, nc > 0 && nf >= m ? nf - m : (capacity - total) / 2, entries);
      std::vector<uint8_t> leftSep = lastSeparator(sb);
      std::vector<uint8_t> ownSep = lastSeparator(nb);
      node.Release();
      sibling.Release();
      {
        // The inner block gives the parent back before FixSeparator reads it again.
        TnxBlockRef p = ReadNode(parent.block, true);
        std::memcpy(p.Data() + g_.InternalKey(parent.slot - 1), leftSep.data(), g_.SeparatorSize());
      }
      // Matters when the deletion emptied this node, since Delete set no separator then. If the
      // bytes already agree, nothing is written.
      FixSeparator(levels, depth, ownSep.data());
    } else {
      ReadEntries(nb, nf, nc, entries);
      ReadEntries(sb, sf, m, entries);
      // The neighbour loses its smallest entries, so its window just starts later. Its greatest
      // entry stays, and key 0 of the parent is the one separator to change.
      PutInFirst(sb, sf + m);
      PutInCount(sb, sc - m);
      const uint32_t total = nc + m;
      place(nb, nc > 0 && nf + total <= capacity ? nf : (capacity - total) / 2, entries);
      std::vector<uint8_t> ownSep = lastSeparator(nb);
      node.Release();
      sibling.Release();
      TnxBlockRef p = ReadNode(parent.block, true);
      std::memcpy(p.Data() + g_.InternalKey(0), ownSep.data(), g_.SeparatorSize());
    }
    return;
  }

  // Merge the right node into the left one.
  if (nc + sc > capacity) return;
  // The right leaf is always the one that disappears, so the left block keeps its number and its
  // own predecessor.
  uint8_t* left = siblingIsLeft ? sb : nb;
  uint8_t* right = siblingIsLeft ? nb : sb;
  const uint32_t leftNumber = siblingIsLeft ? siblingNumber : leafNumber;
  const uint32_t rightNumber = siblingIsLeft ? leafNumber : siblingNumber;
  const uint32_t separatorSlot = siblingIsLeft ? parent.slot - 1 : 0;
  const uint32_t lf = GetInFirst(left);
  const uint32_t lc = GetInCount(left);
  const uint32_t rc = GetInCount(right);
  std::vector<uint8_t> entries;
  ReadEntries(left, lf, lc, entries);
  ReadEntries(right, GetInFirst(right), rc, entries);
  const uint32_t total = lc + rc;
  place(left, lc > 0 && lf + total <= capacity ? lf : (capacity - total) / 2, entries);
  const uint32_t after = GetInNext(right);
  PutInNext(left, after);
  std::vector<uint8_t> mergedSep = lastSeparator(left);
  // Both leaves are given up before FreeNode takes the right one again; mergedSep was copied
  // beforehand for that reason.
  node.Release();
  sibling.Release();
  if (after != kNoIndexBlock) {
    TnxBlockRef next = ReadNode(after, true);
    PutInPrev(next.Data(), leftNumber);
  }
  FreeNode(rightNumber);
  // With the left neighbour and parent slot 3, key 2 and child 3 go, and the former key 3 moves to
  // slot 2, where it stands above the merged leaf.
  RemoveFromInternal(parent.block, separatorSlot);
  // FixSeparator goes by this slot, which must now name the merged leaf. The separator that moved
  // in is outdated if the right leaf had been emptied.
  levels[depth - 1].slot = separatorSlot;
  FixSeparator(levels, depth, mergedSep.data());
  // The parent has lost a key and may itself be below the half.
  RebalanceInternal(levels, depth - 1);
}

// keySlot must be less than the number of keys. Child keySlot stays and takes over the key that
// followed.
void TnxIndexTree::RemoveFromInternal(uint32_t block, uint32_t keySlot) {
  TnxBlockRef node = ReadNode(block, true);
  uint8_t* b = node.Data();
  const uint32_t n = GetInCount(b);
  // Key keySlot and child keySlot + 1 go; the following keys and children move left.
  std::memmove(b + g_.InternalKey(keySlot), b + g_.InternalKey(keySlot + 1),
               static_cast<size_t>(n - keySlot - 1) * g_.internalEntry);
  PutInCount(b, n - 1);
}

void TnxIndexTree::RebalanceInternal(Level* levels, int32_t level) {
  const uint32_t block = levels[level].block;
  uint32_t n = 0;
  uint32_t onlyChild = 0;
  {
    TnxBlockRef node = ReadNode(block, false);
    n = GetInCount(node.Data());
    // Needed only when no key is left, and read now because the block may be freed before the
    // number is used.
    onlyChild = getU32(node.Data() + g_.Child(0));
  }
  // The root has no minimum fill. Only when it has no key left does its single child become the
  // root, and the tree loses a level.
  if (level == 0) {
    if (n == 0) {
      FreeNode(block);
      SetRoot(onlyChild);
      TnxBlockRef child = ReadNode(onlyChild, true);
      if (GetInRole(child.Data()) == static_cast<uint8_t>(TnxIndexBlockRole::Leaf)) {
        // A leaf that is the whole tree has no neighbours.
        PutInPrev(child.Data(), kNoIndexBlock);
        PutInNext(child.Data(), kNoIndexBlock);
      }
    }
    return;
  }
  const uint32_t half = HalfUp(g_.internalCapacity);
  if (n >= half) return;
  const Level parent = levels[level - 1];
  TnxBlockRef p = ReadNode(parent.block, false);
  if (GetInCount(p.Data()) == 0) return;
  const bool siblingIsLeft = parent.slot > 0;
  const uint32_t siblingNumber = getU32(p.Data() + g_.Child(siblingIsLeft ? parent.slot - 1 : 1));
  // The parent was read only to see whether a neighbour exists; it is given up before being taken
  // for writing.
  p.Release();
  TnxBlockRef pw = ReadNode(parent.block, true);
  TnxBlockRef node = ReadNode(block, true);
  TnxBlockRef sibling = ReadNode(siblingNumber, true);
  Internal parentImage = LoadInternal(pw.Data());
  Internal image = LoadInternal(node.Data());
  Internal sib = LoadInternal(sibling.Data());
  const uint32_t sepSlot = siblingIsLeft ? parent.slot - 1 : parent.slot;

  if (sib.keys.size() > half) {
    // Rotate one key and child through the parent.
    if (siblingIsLeft) {
      image.keys.insert(image.keys.begin(), parentImage.keys[sepSlot]);
      image.children.insert(image.children.begin(), sib.children.back());
      parentImage.keys[sepSlot] = sib.keys.back();
      sib.keys.pop_back();
      sib.children.pop_back();
    } else {
      // The mirror image: the separator becomes the key of what was the last child, and the
      // neighbour's first child follows it as the new last one.
      image.keys.push_back(parentImage.keys[sepSlot]);
      image.children.push_back(sib.children.front());
      parentImage.keys[sepSlot] = sib.keys.front();
      sib.keys.erase(sib.keys.begin());
      sib.children.erase(sib.children.begin());
    }
    StoreInternal(node.Data(), image);
    StoreInternal(sibling.Data(), sib);
    StoreInternal(pw.Data(), parentImage);
    return;
  }
  // The separator comes down too and needs room. For capacity 10, 4 + 1 + 5 fits. For capacity 11
  // the half is 6 and 5 + 1 + 6 does not, so the node stays one key short, which ReadNode accepts
  // since it checks no lower limit.
  if (image.keys.size() + 1 + sib.keys.size() > g_.internalCapacity) return;
  Internal& leftImage = siblingIsLeft ? sib : image;
  Internal& rightImage = siblingIsLeft ? image : sib;
  uint8_t* leftBlock = siblingIsLeft ? sibling.Data() : node.Data();
  const uint32_t rightNumber = siblingIsLeft ? block : siblingNumber;
  // The left node's last child had no key of its own; the separator is its greatest entry and now
  // becomes that key.
  leftImage.keys.push_back(parentImage.keys[sepSlot]);
  leftImage.keys.insert(leftImage.keys.end(), rightImage.keys.begin(), rightImage.keys.end());
  leftImage.children.insert(leftImage.children.end(), rightImage.children.begin(),
                            rightImage.children.end());
  StoreInternal(leftBlock, leftImage);
  // Given up before the calls below read the same blocks again. parentImage is not stored in this
  // case: RemoveFromInternal changes the parent directly.
  pw.Release();
  node.Release();
  sibling.Release();
  FreeNode(rightNumber);
  RemoveFromInternal(parent.block, sepSlot);
  // The merged node now lies at this slot, and the level above has to be looked at in turn, up to
  // the root.
  levels[level - 1].slot = sepSlot;
  RebalanceInternal(levels, level - 1);
}

// ---- Clear ---------------------------------------------------------------------------------

void TnxIndexTree::FreeTree(uint32_t block, int32_t depth) {
  if (depth > kMaxIndexDepth) {
    RaiseCorruption(engine_.file_.file, block, kInRole, "index tree depth");
  }
  // The child numbers are copied out, so no block is held during the recursion, and they remain at
  // hand while the children are freed before their parent.
  std::vector<uint32_t> children;
  {
    TnxBlockRef node = ReadNode(block, false);
    if (GetInRole(node.Data()) == static_cast<uint8_t>(TnxIndexBlockRole::Internal)) {
      children = LoadInternal(node.Data()).children;
    }
  }
  for (uint32_t child : children) FreeTree(child, depth + 1);
  FreeNode(block);
}

void TnxIndexTree::Clear() {
  // Raises nxe_NoSuchIndex when the table has no index header.
  if (!headerForWriting_) headerForWriting_ = ReadHeader(true);
  const uint32_t root = Root();
  if (root != kNoIndexBlock) FreeTree(root, 0);
  uint8_t* h = headerForWriting_.Data();
  PutIhRoot(h, engine_.indexNumber_, kNoIndexBlock);
  // FreeNode has already counted down, but the key count has not been touched by it; both are set
  // outright.
  PutIhNodeCount(h, engine_.indexNumber_, 0);
  PutIhKeyCount(h, engine_.indexNumber_, 0);
}

void TnxIndexTree::RenumberTree(uint32_t block, int32_t depth, int32_t newNumber) {
  if (depth > kMaxIndexDepth) {
    RaiseCorruption(engine_.file_.file, block, kInRole, "index tree depth");
  }
  std::vector<uint32_t> children;
  {
    TnxBlockRef node = ReadNode(block, false);
    if (GetInRole(node.Data()) == static_cast<uint8_t>(TnxIndexBlockRole::Internal)) {
      children = LoadInternal(node.Data()).children;
    }
  }
  // Children come first. ReadNode accepts only the engine's present index number, so a node can no
  // longer be read here once it carries the new one.
  for (uint32_t child : children) RenumberTree(child, depth + 1, newNumber);
  TnxBlockRef node = ReadNode(block, true);
  putU8(node.Data() + kInIndexNumber, static_cast<uint8_t>(newNumber));
}

// Changes the node blocks only; the arrays of the index header are not touched here.
void TnxIndexTree::Renumber(int32_t newNumber) {
  const uint32_t root = Root();
  if (root != kNoIndexBlock) RenumberTree(root, 0, newNumber);
}

// ---- Positions -----------------------------------------------------------------------------

void TnxIndexTree::SetPath(TnxBaseIndexPath& path, const uint8_t* leaf, uint32_t leafNumber,
                           uint32_t slot, TnxIndexPathState state) const {
  // slot must hold an entry. Only the key bytes are copied, without padding, so searches from a
  // path first rebuild the stored layout in a ProbeBuffer.
  std::memcpy(path.key_.data(), leaf + g_.LeafSlot(slot), g_.keyLength);
  path.refNr_ = LeafRef(leaf, slot);
  path.leaf_ = leafNumber;
  path.slot_ = slot;
  // The counter is read after a change has raised it, so the path counts as current until the leaf
  // is next taken for writing.
  path.counter_ = GetInCounter(leaf);
  path.state_ = state;
}

void TnxIndexTree::SetPathAt(TnxBaseIndexPath& path, const Position& position,
                             TnxIndexPathState state) {
  // Past the end only the state is set. Leaf, slot and key keep their old values and mean nothing
  // in this state.
  if (position.end) {
    path.state_ = TnxIndexPathState::AfterLast;
    return;
  }
  if (position.block) {
    SetPath(path, position.block.Data(), position.leaf, position.slot, state);
    return;
  }
  TnxBlockRef leaf = ReadNode(position.leaf, false);
  SetPath(path, leaf.Data(), position.leaf, position.slot, state);
}

bool TnxIndexTree::Find(TnxIndexSearchMode mode, const uint8_t* key, int32_t fieldCount,
                        int32_t partialLength, uint64_t refNr, TnxBaseIndexPath& path) {
  Search search;
  search.key = key;
  search.fieldCount = fieldCount;
  search.partialLength = partialLength;
  search.refNr = refNr;
  // Without a reference, or with part of a key, duplicates count as equal. A reference other than
  // 0 singles out one entry among them.
  search.useRef = g_.uniqueByRef && refNr != 0 && fieldCount == 0 && partialLength == 0;
  UseDirectOrder(search);
  // The modes that want the last entry look for the bound after it and then take one step back.
  // For 3, 5, 5, 7 and key 5, LastEqual starts at 7 and steps to the second 5; LastLess starts at
  // the first 5 and steps to 3.
  const bool upper = mode == TnxIndexSearchMode::FirstGreater ||
                     mode == TnxIndexSearchMode::LastEqual ||
                     mode == TnxIndexSearchMode::LastLessOrEqual;
  const Position position = Locate(search, upper);
  // Set before the outcome is known, so a failed FirstEqual leaves the path in front of the next
  // greater entry, from where stepping can go on.
  SetPathAt(path, position, TnxIndexPathState::BetweenKeys);
  // The path holds the key and the reference apart; compare through a separator-shaped copy
  // (on the stack for the usual key lengths).
  ProbeBuffer probeBuffer(g_.SeparatorSize() + 8);
  uint8_t* probe = probeBuffer.Data();
  auto pathEquals = [&]() {
    std::memcpy(probe, path.key_.data(), g_.keyLength);
    if (g_.uniqueByRef) putU64(probe + g_.storedKeyLength, path.refNr_);
    return CompareTo(probe, search) == 0;
  };
  switch (mode) {
    case TnxIndexSearchMode::FirstEqual:
      if (!position.end && pathEquals()) {
        path.state_ = TnxIndexPathState::OnKeyExact;
        return true;
      }
      return false;
    case TnxIndexSearchMode::FirstGreaterOrEqual:
    case TnxIndexSearchMode::FirstGreater:
      if (position.end) return false;
      path.state_ = pathEquals() ? TnxIndexPathState::OnKeyExact : TnxIndexPathState::OnKey;
      return true;
    case TnxIndexSearchMode::LastEqual: {
      // StepPrior moves the path even when the entry it reaches is not equal. After a failure the
      // path goes back to the gap before the first greater entry.
      TnxBaseIndexPath saved = path;
      if (StepPrior(path) && pathEquals()) {
        path.state_ = TnxIndexPathState::OnKeyExact;
        return true;
      }
      path = saved;
      return false;
    }
    case TnxIndexSearchMode::LastLessOrEqual:
    case TnxIndexSearchMode::LastLess:
      // With no entry before the bound, the path is left at BeforeFirst.
      if (!StepPrior(path)) return false;
      if (pathEquals()) path.state_ = TnxIndexPathState::OnKeyExact;
      return true;
  }
  return false;
}

// The remembered slot is used without comparing the counter, so after changes to the index the
// path has to go through Resync first.
bool TnxIndexTree::StepNext(TnxBaseIndexPath& path) {
  switch (path.state_) {
    case TnxIndexPathState::AfterLast:
      return false;
    case TnxIndexPathState::BeforeFirst: {
      const uint32_t leaf = EdgeLeaf(false);
      if (leaf == kNoIndexBlock) {
        path.state_ = TnxIndexPathState::AfterLast;
        return false;
      }
      TnxBlockRef node = ReadNode(leaf, false);
      SetPath(path, node.Data(), leaf, GetInFirst(node.Data()), TnxIndexPathState::OnKey);
      return true;
    }
    case TnxIndexPathState::BetweenKeys: {
      // The slot of a path between keys is that of the entry after the gap, so this entry is the
      // next one and the slot does not advance.
      TnxBlockRef node = ReadNode(path.leaf_, false);
      SetPath(path, node.Data(), path.leaf_, path.slot_, TnxIndexPathState::OnKey);
      return true;
    }
    case TnxIndexPathState::OnKey:
    case TnxIndexPathState::OnKeyExact:
      break;
  }
  uint32_t leaf = path.leaf_;
  uint32_t slot = path.slot_ + 1;
  // The limit ends the walk if the leaf links form a circle, since a chain cannot have more leaves
  // than the file has blocks.
  for (uint32_t guard = 0; guard < engine_.file_.file.BlockCount() + 1; ++guard) {
    TnxBlockRef node = ReadNode(leaf, false);
    const uint8_t* b = node.Data();
    // The window of the following leaf may start at any slot; slot 0 from the round before is
    // raised to its first entry here.
    if (slot < GetInFirst(b)) slot = GetInFirst(b);
    if (slot < GetInFirst(b) + GetInCount(b)) {
      SetPath(path, b, leaf, slot, TnxIndexPathState::OnKey);
      return true;
    }
    leaf = GetInNext(b);
    if (leaf == kNoIndexBlock) break;
    slot = 0;
  }
  path.state_ = TnxIndexPathState::AfterLast;
  return false;
}

bool TnxIndexTree::StepPrior(TnxBaseIndexPath& path) {
  uint32_t leaf = path.leaf_;
  // The slot just after the wanted entry; the entry is the last one before it.
  uint32_t limit = path.slot_;
  switch (path.state_) {
    case TnxIndexPathState::BeforeFirst:
      return false;
    case TnxIndexPathState::AfterLast:
      leaf = EdgeLeaf(true);
      if (leaf == kNoIndexBlock) {
        path.state_ = TnxIndexPathState::BeforeFirst;
        return false;
      }
      // Larger than any slot in use, and cut down to the real end once the leaf has been read.
      limit = g_.leafCapacity;
      break;
    default:
      break;
  }
  for (uint32_t guard = 0; guard < engine_.file_.file.BlockCount() + 1; ++guard) {
    TnxBlockRef node = ReadNode(leaf, false);
    const uint8_t* b = node.Data();
    const uint32_t first = GetInFirst(b);
    const uint32_t end = first + GetInCount(b);
    if (limit > end) limit = end;
    // With a window from slot 10 to 14, limit 12 gives entry 11, while limit 10 leaves nothing
    // before it and leads to the previous leaf.
    if (limit > first) {
      SetPath(path, b, leaf, limit - 1, TnxIndexPathState::OnKey);
      return true;
    }
    leaf = GetInPrev(b);
    if (leaf == kNoIndexBlock) break;
    limit = g_.leafCapacity;
  }
  path.state_ = TnxIndexPathState::BeforeFirst;
  return false;
}

void TnxIndexTree::Resync(TnxBaseIndexPath& path) {
  // These two states name no entry, so no change to the index can make them outdated.
  if (path.state_ == TnxIndexPathState::BeforeFirst ||
      path.state_ == TnxIndexPathState::AfterLast) {
    return;
  }
  const TnxEngineFile& f = engine_.file_;
  // The usual case first: the path's leaf is unchanged since the path was set.
  TnxBlockRef block;
  bool ours = false;
  if (path.leaf_ != kNoIndexBlock && path.leaf_ > 0 && path.leaf_ < f.file.BlockCount()) {
    block = f.manager.GetBlock(f.file, transaction_, false, path.leaf_);
    ours = OwnLeaf(block.Data(), path.leaf_);
    // Same counter, same leaf: the slot still holds and nothing has to be searched.
    if (ours && GetInCounter(block.Data()) == path.counter_) return;
  }
  // The path's entry in separator layout, for searching (on the stack for the usual key sizes).
  ProbeBuffer probeBuffer(g_.leafEntry + 8);
  uint8_t* probe = probeBuffer.Data();
  std::memcpy(probe, path.key_.data(), g_.keyLength);
  if (!g_.refKey) putU64(probe + g_.storedKeyLength, path.refNr_);
  const Search search = FullSearch(probe, path.refNr_);
  const TnxIndexPathState onState =
      path.state_ == TnxIndexPathState::BetweenKeys ? TnxIndexPathState::BetweenKeys : path.state_;

  if (ours && GetInCount(block.Data()) > 0) {
    const uint8_t* b = block.Data();
    const uint32_t first = GetInFirst(b);
    const uint32_t end = first + GetInCount(b);
    const uint32_t pos = LeafBound(b, search, false);
    // The entry is still in its leaf, perhaps in another slot. The path takes over the new slot
    // and counter and keeps its state.
    if (pos < end && CompareTo(b + g_.LeafSlot(pos), search) == 0) {
      SetPath(path, b, path.leaf_, pos, onState);
      return;
    }
    // The entry is gone and both its neighbours are in this leaf, so it cannot be in another one.
    // At either edge of the window that is not certain, and the whole tree is searched instead.
    if (pos > first && pos < end) {
      SetPath(path, b, path.leaf_, pos, TnxIndexPathState::BetweenKeys);
      return;
    }
  }
  block.Release();
  Position position = Locate(search, false);
  if (position.end) {
    path.state_ = TnxIndexPathState::AfterLast;
    return;
  }
  TnxBlockRef leaf = position.block ? std::move(position.block) : ReadNode(position.leaf, false);
  // If the entry was found elsewhere, the path stands on it as before; otherwise it stands in the
  // gap before the next greater entry, so that stepping forward does not skip that one.
  const bool hit = CompareTo(leaf.Data() + g_.LeafSlot(position.slot), search) == 0;
  SetPath(path, leaf.Data(), position.leaf, position.slot,
          hit ? onState : TnxIndexPathState::BetweenKeys);
}

}  // namespace tessera
