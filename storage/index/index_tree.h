// The tree algorithms of Tnx1xIndexEngine, one object per engine operation: it binds the
// engine to the caller's transaction, reads nodes (checking their kind), takes them for
// writing (raising their change counters), allocates and frees nodes through the file header
// and keeps the index's entries of the index header block up to date.
//
// Insert: descend to the leaf remembering the child slot taken at each internal node; insert
// into the leaf's window (entries after the slot move right when it lies past the window's
// middle, else those before move left; a window blocked at the block's edge is first
// re-centred at (Cl - count - 1) / 2); a full leaf splits, keeping Cl / 2 entries and moving
// the rest to a new leaf from slot Cl / 4, linked after it; separators go up, splitting full
// internal nodes around their middle key; a split root gets a new root.
//
// Delete: close the gap moving the shorter side of the window; a leaf that lost its last
// entry has its separator replaced in the nearest ancestor that holds one; a node left with
// fewer than half its capacity borrows from a sibling (the left one, the right one for a
// leftmost child) holding more than half, else merges with it (when the result fits),
// deleting the separator from the parent the same way. An empty root leaf is freed (index
// empty); an internal root left without keys is replaced by its only child.
//
// Invariants (checked by Check):
//   1. entries of every node strictly increase (key, then reference when unique by reference);
//   2. key i of an internal node is the greatest entry of child i's subtree, and every entry
//      of child i lies above key i - 1;
//   3. every leaf lies at the same depth, no deeper than kMaxIndexDepth;
//   4. the leaves, left to right, form the chain of previous / next pointers;
//   5. the header's key count is the number of leaf entries and its node count the number of
//      nodes.
//
// Not thread-safe: one object is used by one thread for one operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/index/index_engine.h"

namespace tessera {

class TnxIndexTree {
 public:
  TnxIndexTree(Tnx1xIndexEngine& engine, TnxBaseTransaction* transaction);
  TnxIndexTree(const TnxIndexTree&) = delete;
  TnxIndexTree& operator=(const TnxIndexTree&) = delete;
  ~TnxIndexTree();

  // The index header block, or an empty handle when the table has none yet. With forWriting
  // the block is taken for writing (its change counter increases); an operation does that
  // once and keeps the handle.
  TnxBlockRef ReadHeader(bool forWriting);

  // With `fromPath` the search starts in the leaf `path` stands on (see
  // Tnx1xIndexEngine::InsertKeyNear); requires `path` then.
  bool Insert(const uint8_t* key, uint64_t refNr, TnxBaseIndexPath* path, bool fromPath);
  bool Delete(const uint8_t* key, uint64_t refNr, TnxBaseIndexPath* path);
  void Clear();
  // Writes `newNumber` into every node of the tree (the index moves to another number).
  void Renumber(int32_t newNumber);
  bool Find(TnxIndexSearchMode mode, const uint8_t* key, int32_t fieldCount, int32_t partialLength,
            uint64_t refNr, TnxBaseIndexPath& path);
  void Resync(TnxBaseIndexPath& path);
  bool StepNext(TnxBaseIndexPath& path);
  bool StepPrior(TnxBaseIndexPath& path);
  std::vector<std::string> Check();

 private:
  // A search argument: the key compared over fieldCount / partialLength, then the reference
  // when useRef.
  struct Search {
    const uint8_t* key = nullptr;
    int32_t fieldCount = 0;
    int32_t partialLength = 0;
    uint64_t refNr = 0;
    bool useRef = false;
    // A whole key of an engine with a direct order: compared as `value` (see
    // TnxDirectKeyOrder) without calling the key engine.
    bool direct = false;
    int64_t value = 0;
  };
  // One internal node on the way down: its block and the child slot taken. Left unset until a
  // descent fills it (every operation keeps an array of kMaxIndexDepth of them on the stack).
  struct Level {
    uint32_t block;
    uint32_t slot;
  };
  // An internal node unpacked: n separators and n + 1 children.
  struct Internal {
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint32_t> children;
  };
  // A position in a leaf, or the end of the index; `block`, when set, is the leaf as read
  // (valid until the tree changes a block).
  struct Position {
    uint32_t leaf = kNoIndexBlock;
    uint32_t slot = 0;
    bool end = true;
    TnxBlockRef block;
  };

  Search FullSearch(const uint8_t* key, uint64_t refNr) const;
  // Sets search.direct and search.value when the key engine's direct order applies.
  void UseDirectOrder(Search& search) const;
  // Entry / separator views.
  uint64_t LeafRef(const uint8_t* node, uint32_t slot) const;
  // Compares an entry or separator (separator layout: key, then ref when unique by ref) with
  // a search argument.
  int CompareTo(const uint8_t* separator, const Search& search) const;
  // Compares two separators (or leaf entries) in full.
  int CompareFull(const uint8_t* a, const uint8_t* b) const;
  // First slot in [lo, hi) whose entry is >= (or > when upper) the search; hi when none.
  uint32_t Bound(const uint8_t* node, bool leaf, const Search& search, bool upper) const;
  // Bound for a direct search.
  uint32_t DirectBound(const uint8_t* node, bool leaf, const Search& search, bool upper) const;
  uint32_t LeafBound(const uint8_t* node, const Search& search, bool upper) const;
  uint32_t InternalBound(const uint8_t* node, const Search& search, bool upper) const;

  // The index header block through the number an earlier operation of the engine found
  // (Tnx1xIndexEngine's header hint), without reading block 0: taken for writing when
  // forWriting (its counter not raised yet). An empty handle when the hint names no block
  // that holds an index header as the transaction sees it; nothing is taken for writing then.
  TnxBlockRef HeaderFromHint(bool forWriting);
  uint32_t Root();
  TnxBlockRef ReadNode(uint32_t block, bool forWriting);
  TnxBlockRef NewNode(TnxIndexBlockRole role);
  void FreeNode(uint32_t block);
  TnxBaseFileHeaderAccess& FileHeaderForWriting();
  void SetRoot(uint32_t block);
  void AddToNodeCount(int32_t delta);

  // Descends from the root to a leaf for `search`; fills levels[0 .. depth) (root first).
  // Returns the leaf, read. Requires: Root() != kNoIndexBlock.
  TnxBlockRef Descend(const Search& search, bool upper, Level* levels, int32_t& depth);
  // Where the entry of a full search lies or would go in its leaf (descending as for insert).
  struct LeafHit {
    uint32_t leaf = kNoIndexBlock;
    uint32_t slot = 0;
    bool equal = false;  // an equal entry is at slot
    uint64_t refNr = 0;  // its reference
  };
  LeafHit FindInLeaf(const Search& search, Level* levels, int32_t& depth);
  // Whether `b`, read as block `number`, is a leaf of this index with a sound entry window.
  bool OwnLeaf(const uint8_t* b, uint32_t number) const;
  // The place of a full search in the leaf `path` stands on, when that leaf is unchanged since
  // (same change counter), not full, and a descent from the root would reach it for this
  // search: the entry lies inside its window, or before or after every entry of the index.
  // False (nothing found out) otherwise. With `changing`, the leaf is requested through
  // GetBlockIfChanging and, when that took it for writing and the place is found, handed back
  // there (its change counter not raised yet).
  bool FindInPathLeaf(const Search& search, const TnxBaseIndexPath& path, LeafHit& hit,
                      TnxBlockRef* changing = nullptr);
  // The position of the first entry >= (> when upper) the search.
  Position Locate(const Search& search, bool upper);
  // Locate without reading the index header: a descent from the engine's root hint, taken
  // when it ends inside the entries of a leaf of this index (the entry before the position in
  // the same leaf, or no leaf before it, and the position before the leaf's end). Every node
  // and every leaf a transaction sees as a node of this index is one of its tree (a node
  // leaves the tree only freed), and a leaf's entries are consecutive in the index, so the
  // position is the one a descent from the root finds. False (nothing found out) otherwise:
  // no hint, a snapshot, a block that is not a sound node of this index, or a position at a
  // leaf's edge.
  bool LocateFromHint(const Search& search, bool upper, Position& position);
  uint32_t EdgeLeaf(bool last);

  Internal LoadInternal(const uint8_t* node) const;
  void StoreInternal(uint8_t* node, const Internal& image) const;
  void ReadEntries(const uint8_t* node, uint32_t from, uint32_t count,
                   std::vector<uint8_t>& out) const;

  // Insert helpers.
  // Inserts `entry` at `hit` (no equal entry there), splitting a full leaf with the internal
  // nodes levels[0 .. depth) above it. `taken`, when set, is the leaf already taken for
  // writing (see FindInPathLeaf).
  bool InsertIntoLeaf(const LeafHit& hit, const uint8_t* entry, Level* levels, int32_t depth,
                      TnxBaseIndexPath* path, TnxBlockRef taken = TnxBlockRef());
  uint32_t InsertIntoWindow(uint8_t* node, uint32_t pos, const uint8_t* entry) const;
  void InsertSeparator(Level* levels, int32_t depth, std::vector<uint8_t> separator,
                       uint32_t rightChild);
  // Delete helpers.
  void FixSeparator(const Level* levels, int32_t depth, const uint8_t* separator);
  void RebalanceLeaf(Level* levels, int32_t depth, uint32_t leaf);
  void RemoveFromInternal(uint32_t block, uint32_t keySlot);
  void RebalanceInternal(Level* levels, int32_t level);
  void FreeTree(uint32_t block, int32_t depth);
  void RenumberTree(uint32_t block, int32_t depth, int32_t newNumber);

  // Path helpers.
  void SetPath(TnxBaseIndexPath& path, const uint8_t* leaf, uint32_t leafNumber, uint32_t slot,
               TnxIndexPathState state) const;
  void SetPathAt(TnxBaseIndexPath& path, const Position& position, TnxIndexPathState state);

  // Verification walk of one subtree; returns false when the subtree could not be walked.
  struct CheckState;
  bool CheckNode(CheckState& state, uint32_t block, int32_t depth, const uint8_t* lower,
                 const uint8_t* upper, std::vector<uint8_t>& greatest);

  Tnx1xIndexEngine& engine_;
  const TnxIndexGeometry& g_;
  const TnxDirectKeyOrder& order_;
  TnxBaseTransaction* transaction_;
  TnxBlockRef headerForWriting_;
  // The index header block's number, read from the file header once per operation.
  uint32_t headerNumber_ = kNoIndexBlock;
  bool headerNumberKnown_ = false;
  // The root as the header read for reading gave it (until the header is taken for writing).
  uint32_t readRoot_ = kNoIndexBlock;
  bool readRootKnown_ = false;
  std::unique_ptr<TnxBaseFileHeaderAccess> fileHeader_;
};

}  // namespace tessera
