// Lists of pointers: TnxBaseList (read access), TnxWriteableList (capacity, deletion),
// TnxList (append, linear search, sort), TnxSortedList (kept in order, binary search), and
// TnxListPortal / TnxListPadlock, which own a list and hand it out under a lock.
//
// The arrays come from the memory manager's item pools. Every list may carry a parallel array
// of 32-bit values (one per item) that moves along with its item.
// Thread-safety: a list is not thread-safe; share one through TnxListPortal or TnxListPadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "infra/exception.h"
#include "infra/sync/padlock.h"
#include "infra/sync/read_write_portal.h"

namespace tessera {

// Misuse of a list: "List index out of bounds (%d)", "List capacity out of bounds (%d)".
class EnxListError : public Exception {
 public:
  using Exception::Exception;
};

class TnxBaseList {
 public:
  // `withValues`: keep the parallel array of 32-bit values. Default: without.
  explicit TnxBaseList(bool withValues = false) : withValues_(withValues) {}
  virtual ~TnxBaseList();
  TnxBaseList(const TnxBaseList&) = delete;
  TnxBaseList& operator=(const TnxBaseList&) = delete;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  bool HasValues() const { return withValues_; }

  // Requires: 0 <= index < Count(), else EnxListError "List index out of bounds (%d)".
  void* Items(int32_t index) const;
  void SetItems(int32_t index, void* item);
  // The item's value (0 for a list without values).
  uint32_t Values(int32_t index) const;
  // Requires: HasValues() (ignored otherwise) and a valid index.
  void SetValues(int32_t index, uint32_t value);

  // The first and last item. Requires: Count() > 0.
  void* First() const { return Items(0); }
  void* Last() const { return Items(count_ - 1); }

 protected:
  void CheckIndex(int32_t index) const;

  void** items_ = nullptr;
  uint32_t* values_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  bool withValues_;
};

class TnxWriteableList : public TnxBaseList {
 public:
  using TnxBaseList::TnxBaseList;

  static constexpr int32_t kMaxCapacity = 134217727;

  // Requires: Count() <= capacity <= 134,217,727, else EnxListError
  // "List capacity out of bounds (%d)".
  void SetCapacity(int32_t capacity);

  // Removes the item at `index` (values move along). Requires: a valid index.
  void Delete(int32_t index);
  // Removes the first item equal to `item`; returns its former index, -1 when absent.
  int32_t Remove(void* item);
  // Removes every item; the capacity is released.
  void Clear();

 protected:
  // Inserts at `index` (0..Count()), growing when full: by a quarter of the capacity above 64,
  // by 16 above 8, else by 4.
  void InsertAt(int32_t index, void* item, uint32_t value);
  // Linear search for an item equal to `item`; -1 when absent.
  int32_t LinearIndexOf(const void* item) const;
  void Grow();
};

class TnxList : public TnxWriteableList {
 public:
  using TnxWriteableList::TnxWriteableList;

  // Comparison for Sort: negative, 0 or positive like a < b, a == b, a > b.
  using SortCompare = std::function<int(void* a, void* b)>;

  // Appends; returns the new item's index.
  int32_t Add(void* item, uint32_t value = 0);
  // Inserts before `index` (0..Count(); else "List index out of bounds (%d)").
  void Insert(int32_t index, void* item, uint32_t value = 0);
  // First index of `item`, -1 when absent.
  int32_t IndexOf(const void* item) const { return LinearIndexOf(item); }
  // Sorts by `compare` (quicksort; not stable); the values move with their items.
  void Sort(const SortCompare& compare);
};

class TnxSortedList : public TnxWriteableList {
 public:
  using TnxWriteableList::TnxWriteableList;

  // Adds in order; when an item comparing equal is present, returns its index without adding.
  int32_t Add(void* item, uint32_t value = 0);
  // Binary search: true and the index of an equal item, or false and the index where it would
  // be inserted.
  bool Find(const void* item, int32_t& index) const;
  // Index of an item comparing equal, -1 when absent.
  int32_t IndexOf(const void* item) const;

 protected:
  // Order of the list. Default: unsigned comparison of the pointer values.
  virtual int Compare(const void* a, const void* b) const;
};

// Owns a list and gives locked access to it: BeginRead/BeginWrite return the list,
// EndRead/EndWrite release it.
class TnxListSyncAccess {
 public:
  // Takes ownership of `list` (a new TnxList without values when null).
  explicit TnxListSyncAccess(std::unique_ptr<TnxWriteableList> list);
  virtual ~TnxListSyncAccess() = default;
  TnxListSyncAccess(const TnxListSyncAccess&) = delete;
  TnxListSyncAccess& operator=(const TnxListSyncAccess&) = delete;

  virtual TnxWriteableList& BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual TnxWriteableList& BeginWrite() = 0;
  virtual void EndWrite() = 0;

 protected:
  std::unique_ptr<TnxWriteableList> list_;
};

// Many readers or one writer, through a read/write portal.
class TnxListPortal final : public TnxListSyncAccess {
 public:
  using TnxListSyncAccess::TnxListSyncAccess;
  TnxWriteableList& BeginRead() override;
  void EndRead() override;
  TnxWriteableList& BeginWrite() override;
  void EndWrite() override;

 private:
  TnxInternalReadWritePortal portal_;
};

// One thread at a time, through a padlock for both reading and writing.
class TnxListPadlock final : public TnxListSyncAccess {
 public:
  using TnxListSyncAccess::TnxListSyncAccess;
  TnxWriteableList& BeginRead() override;
  void EndRead() override;
  TnxWriteableList& BeginWrite() override;
  void EndWrite() override;

 private:
  TnxPadlock padlock_;
};

}  // namespace tessera
