/*
 * Stores untyped pointers in a growable array, optionally with a parallel array of 32-bit values
 * that must be moved in step with it. Insertions from the plain and the sorted list both pass
 * through InsertAt, which calls Grow and then SetCapacity when the arrays are full. The sorted
 * list first asks Find for the position, so its order rests on Compare. The portal and padlock
 * wrappers return the list by reference between a Begin call and its matching End call, which
 * releases the lock.
 */
#include "infra/lists.h"

#include <cstring>
#include <utility>

#include "infra/memory_manager.h"
#include "infra/utils.h"

namespace tessera {

// Only the arrays are freed; the objects the items point to remain the caller's concern.
TnxBaseList::~TnxBaseList() {
  nxFreeMem(items_);
  nxFreeMem(values_);
}

void TnxBaseList::CheckIndex(int32_t index) const {
  // On an empty list every index fails, so First (index 0) and Last (index -1) throw too.
  if (index < 0 || index >= count_) {
    throw EnxListError(nxFormat("List index out of bounds (%d)", index));
  }
}

void* TnxBaseList::Items(int32_t index) const {
  CheckIndex(index);
  return items_[index];
}

void TnxBaseList::SetItems(int32_t index, void* item) {
  CheckIndex(index);
  items_[index] = item;
}

uint32_t TnxBaseList::Values(int32_t index) const {
  CheckIndex(index);
  return withValues_ ? values_[index] : 0;
}

void TnxBaseList::SetValues(int32_t index, uint32_t value) {
  CheckIndex(index);
  if (withValues_) values_[index] = value;
}

void TnxWriteableList::SetCapacity(int32_t capacity) {
  // Refusing a capacity below the count means that shrinking can't drop items.
  if (capacity < count_ || capacity > kMaxCapacity) {
    throw EnxListError(nxFormat("List capacity out of bounds (%d)", capacity));
  }
  if (capacity == capacity_) return;
  // Both arrays are allocated before either is replaced, so a failure leaves the list as it was.
  const size_t slots = static_cast<size_t>(capacity);
  TnxMemHolder items(slots * sizeof(void*));
  TnxMemHolder values(withValues_ ? slots * sizeof(uint32_t) : 0);
  const size_t used = static_cast<size_t>(count_);
  // A new list still has null arrays, which must not be passed to memcpy even for zero bytes.
  if (used > 0) {
    std::memcpy(items.Get(), items_, used * sizeof(void*));
    if (withValues_) std::memcpy(values.Get(), values_, used * sizeof(uint32_t));
  }
  nxFreeMem(items_);
  nxFreeMem(values_);
  items_ = static_cast<void**>(items.Release());
  values_ = static_cast<uint32_t*>(values.Release());
  capacity_ = capacity;
}

// From empty, the capacity runs 0, 4, 8, 12, 28, 44, 60, 76, 95.
void TnxWriteableList::Grow() {
  int32_t delta = 4;
  if (capacity_ > 64) {
    delta = capacity_ / 4;
  } else if (capacity_ > 8) {
    delta = 16;
  }
  const int64_t wanted = int64_t{capacity_} + delta;
  SetCapacity(static_cast<int32_t>(wanted > kMaxCapacity ? kMaxCapacity : wanted));
  // At kMaxCapacity the request equals the current capacity and SetCapacity returns without
  // change, so a list that is still full is reported here.
  if (count_ == capacity_) {
    throw EnxListError(nxFormat("List capacity out of bounds (%d)", capacity_ + 1));
  }
}

void TnxWriteableList::InsertAt(int32_t index, void* item, uint32_t value) {
  if (index < 0 || index > count_) {
    throw EnxListError(nxFormat("List index out of bounds (%d)", index));
  }
  // Growing comes first because it replaces both arrays; if it throws, nothing has been shifted
  // yet.
  if (count_ == capacity_) Grow();
  const size_t tail = static_cast<size_t>(count_ - index);
  std::memmove(items_ + index + 1, items_ + index, tail * sizeof(void*));
  items_[index] = item;
  if (withValues_) {
    std::memmove(values_ + index + 1, values_ + index, tail * sizeof(uint32_t));
    values_[index] = value;
  }
  ++count_;
}

void TnxWriteableList::Delete(int32_t index) {
  CheckIndex(index);
  // With 5 items and index 1, the 3 items behind it move down one slot.
  const size_t tail = static_cast<size_t>(count_ - index - 1);
  std::memmove(items_ + index, items_ + index + 1, tail * sizeof(void*));
  if (withValues_) std::memmove(values_ + index, values_ + index + 1, tail * sizeof(uint32_t));
  --count_;
}

int32_t TnxWriteableList::LinearIndexOf(const void* item) const {
  for (int32_t i = 0; i < count_; ++i) {
    if (items_[i] == item) return i;
  }
  return -1;
}

int32_t TnxWriteableList::Remove(void* item) {
  const int32_t index = LinearIndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TnxWriteableList::Clear() {
  // The count must drop first, or SetCapacity would reject 0 as smaller than the count.
  count_ = 0;
  SetCapacity(0);
}

int32_t TnxList::Add(void* item, uint32_t value) {
  InsertAt(count_, item, value);
  return count_ - 1;
}

void TnxList::Insert(int32_t index, void* item, uint32_t value) { InsertAt(index, item, value); }

void TnxList::Sort(const SortCompare& compare) {
  if (count_ < 2) return;
  auto swap = [this](int32_t a, int32_t b) {
    std::swap(items_[a], items_[b]);
    if (withValues_) std::swap(values_[a], values_[b]);
  };
  // Quicksort with the middle element as pivot; recursion on the smaller part keeps the depth
  // logarithmic.
  std::function<void(int32_t, int32_t)> quicksort = [&](int32_t low, int32_t high) {
    while (low < high) {
      // The pivot is held as a pointer, not an index, because swaps may move it during
      // partitioning.
      void* pivot = items_[low + (high - low) / 2];
      int32_t i = low;
      int32_t j = high;
      // The inner scans have no bounds check: they rely on a consistent `compare` to stop at the
      // pivot or at an item already swapped.
      while (i <= j) {
        while (compare(items_[i], pivot) < 0) ++i;
        while (compare(items_[j], pivot) > 0) --j;
        if (i <= j) {
          swap(i, j);
          ++i;
          --j;
        }
      }
      // For 0..9 split into j = 2 and i = 3, 0..2 is recursed into and the loop goes on with 3..9.
      if (j - low < high - i) {
        quicksort(low, j);
        low = i;
      } else {
        quicksort(i, high);
        high = j;
      }
    }
  };
  quicksort(0, count_ - 1);
}

int TnxSortedList::Compare(const void* a, const void* b) const { return nxCmpPtr(a, b); }

// Items before `low` order below `item`, those after `high` above it. Searching 25 in 10, 20, 30
// ends with `low` at 2, the insertion point. SetItems doesn't check the order this search depends
// on.
bool TnxSortedList::Find(const void* item, int32_t& index) const {
  int32_t low = 0;
  int32_t high = count_ - 1;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    const int order = Compare(items_[middle], item);
    if (order < 0) {
      low = middle + 1;
    } else if (order > 0) {
      high = middle - 1;
    } else {
      index = middle;
      return true;
    }
  }
  index = low;
  return false;
}

int32_t TnxSortedList::Add(void* item, uint32_t value) {
  int32_t index = 0;
  // The stored item keeps its old value; the `value` passed in is ignored.
  if (Find(item, index)) return index;
  InsertAt(index, item, value);
  return index;
}

int32_t TnxSortedList::IndexOf(const void* item) const {
  int32_t index = 0;
  return Find(item, index) ? index : -1;
}

TnxListSyncAccess::TnxListSyncAccess(std::unique_ptr<TnxWriteableList> list)
    : list_(list ? std::move(list) : std::make_unique<TnxList>()) {}

// The reference is writable even under the read lock, so readers must not modify the list or use
// it after EndRead.
TnxWriteableList& TnxListPortal::BeginRead() {
  portal_.BeginRead();
  return *list_;
}
void TnxListPortal::EndRead() { portal_.EndRead(); }
TnxWriteableList& TnxListPortal::BeginWrite() {
  portal_.BeginWrite();
  return *list_;
}
void TnxListPortal::EndWrite() { portal_.EndWrite(); }

TnxWriteableList& TnxListPadlock::BeginRead() {
  padlock_.Lock();
  return *list_;
}
void TnxListPadlock::EndRead() { padlock_.Unlock(); }
TnxWriteableList& TnxListPadlock::BeginWrite() {
  padlock_.Lock();
  return *list_;
}
void TnxListPadlock::EndWrite() { padlock_.Unlock(); }

}  // namespace tessera
