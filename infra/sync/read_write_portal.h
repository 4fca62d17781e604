// TnxInternalReadWritePortal: many readers or one writer, re-entrant both ways.
//
// A thread may nest reads, nest writes, read while it writes, and begin a write while it reads
// (its own read does not block it; other readers finish first and new ones wait until the write
// ends). State: a counter of free reader slots starting at 65,535; a manual-reset read event,
// signalled while no writer holds or waits; an auto-reset write event; the writer's thread id
// and nesting count; a generation number raised by every new writer; a count of the writers
// that hold or wait; and per thread its read nesting count.
//
// While no writer holds or waits a reader takes its slot without looking at the read event;
// a writer counts itself in before it resets the event, so a reader that saw no writer and
// takes a slot after the writer's claim finds the counter at or below zero and goes the slow
// way, and one that takes it before is waited for. New readers wait at the read event as long
// as any writer is counted, so writers do not starve.
//
// Slot accounting: a reading thread holds one reader slot, except while it reads inside its
// own write (begun after the write): such a read takes no slot, and takes one when the write
// ends while the read goes on. A thread that begins a write while reading gives its slot back
// while it waits for other readers and takes it again once it is the writer. Every slot taken
// is returned by the end of the read that took it, so the counter is back at 65,535 whenever
// nobody reads or writes.
//
// Thread-safety: all operations may be called from any thread; EndRead/EndWrite only by the
// thread that began the read/write. Misuse (ending what was not begun) is a programming error
// and stops with an assertion.
#pragma once

#include <atomic>
#include <cstdint>

#include "infra/sync/event.h"

namespace tessera {

class TnxInternalReadWritePortal {
 public:
  TnxInternalReadWritePortal() = default;
  TnxInternalReadWritePortal(const TnxInternalReadWritePortal&) = delete;
  TnxInternalReadWritePortal& operator=(const TnxInternalReadWritePortal&) = delete;
  // Requires: no thread reads or writes.
  ~TnxInternalReadWritePortal();

  void BeginRead();
  void EndRead();

  // Returns true when no other writer held the portal between this call and getting it
  // (always true for a nested write).
  bool BeginWrite();
  void EndWrite();

  // Whether a writer holds the portal or waits for it. A snapshot: a caller that must not miss
  // a writer has to hold something the writer takes before it changes anything.
  bool WriterHoldsOrWaits() const { return writers_.load(std::memory_order_relaxed) != 0; }
  // The thread id of the writer, 0 when none.
  int32_t WriterThreadId() const { return writer_.load(); }
  // Free reader slots (65,535 when idle); for tests.
  int32_t testOnlyCounter() const { return counter_.load(); }

  static constexpr int32_t kReaderSlots = 65535;

  // A thread's read nesting on one portal (kept in thread-local storage).
  struct ReadRecord;

 private:
  static ReadRecord* FindRecord(const TnxInternalReadWritePortal* portal);

  void ReturnSlot();

  std::atomic<int32_t> counter_{kReaderSlots};
  TnxManualResetEvent readEvent_{true};
  TnxEvent writeEvent_;
  std::atomic<int32_t> writer_{0};
  int32_t writeNesting_ = 0;  // touched by the writer only
  std::atomic<uint32_t> generation_{0};
  std::atomic<int32_t> writers_{0};  // writers holding the portal or waiting for it
};

// Holds a read for a scope.
class TnxPortalReadGuard {
 public:
  explicit TnxPortalReadGuard(TnxInternalReadWritePortal& portal) : portal_(portal) {
    portal_.BeginRead();
  }
  ~TnxPortalReadGuard() { portal_.EndRead(); }
  TnxPortalReadGuard(const TnxPortalReadGuard&) = delete;
  TnxPortalReadGuard& operator=(const TnxPortalReadGuard&) = delete;

 private:
  TnxInternalReadWritePortal& portal_;
};

// Holds a write for a scope.
class TnxPortalWriteGuard {
 public:
  explicit TnxPortalWriteGuard(TnxInternalReadWritePortal& portal) : portal_(portal) {
    portal_.BeginWrite();
  }
  ~TnxPortalWriteGuard() { portal_.EndWrite(); }
  TnxPortalWriteGuard(const TnxPortalWriteGuard&) = delete;
  TnxPortalWriteGuard& operator=(const TnxPortalWriteGuard&) = delete;

 private:
  TnxInternalReadWritePortal& portal_;
};

}  // namespace tessera
