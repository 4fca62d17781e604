#include "infra/sync/read_write_portal.h"

#include <sched.h>

#include <cassert>
#include <vector>

#include "infra/utils.h"

namespace tessera {

struct TnxInternalReadWritePortal::ReadRecord {
  const TnxInternalReadWritePortal* portal;
  int32_t count;   // read nesting of this thread
  bool holdsSlot;  // this thread's reads hold a reader slot
};

namespace {

// The calling thread's read records, one per portal it currently reads. A thread reads few
// portals at once, so a short vector searched linearly serves; records are kept by value so
// that a read allocates nothing once the vector has room. A pointer to a record stays valid
// until this thread adds or removes a record, which no operation does while it holds one.
std::vector<TnxInternalReadWritePortal::ReadRecord>& Records() {
  thread_local std::vector<TnxInternalReadWritePortal::ReadRecord> records;
  return records;
}

}  // namespace

TnxInternalReadWritePortal::~TnxInternalReadWritePortal() {
  assert(writer_.load() == 0 && counter_.load() == kReaderSlots && "portal destroyed while in use");
}

TnxInternalReadWritePortal::ReadRecord* TnxInternalReadWritePortal::FindRecord(
    const TnxInternalReadWritePortal* portal) {
  for (ReadRecord& record : Records()) {
    if (record.portal == portal) return &record;
  }
  return nullptr;
}

void TnxInternalReadWritePortal::BeginRead() {
  // One look at the thread's records: a nested read only counts; a first one is added.
  std::vector<ReadRecord>& records = Records();
  for (ReadRecord& held : records) {
    if (held.portal == this) {
      ++held.count;
      return;
    }
  }
  ReadRecord& record = records.emplace_back(ReadRecord{this, 1, false});
  const int32_t writer = writer_.load();
  if (writer != 0 && writer == nxCurrentThreadId()) return;  // a read inside our own write
  for (;;) {
    if (writers_.load() != 0) readEvent_.WaitFor(0);
    if (counter_.fetch_sub(1) - 1 > 0) {
      record.holdsSlot = true;
      return;
    }
    if (counter_.fetch_add(1) + 1 == kReaderSlots) writeEvent_.SetEvent();
    sched_yield();
  }
}

void TnxInternalReadWritePortal::ReturnSlot() {
  const int32_t now = counter_.fetch_add(1) + 1;
  // A writer counts itself in before its claim on the counter; a claim that came before this
  // return is thus seen here, and without one there is nobody to wake.
  if ((now == kReaderSlots || now == 0) && writers_.load() != 0) writeEvent_.SetEvent();
}

void TnxInternalReadWritePortal::EndRead() {
  // Reads mostly end in the reverse order of their beginning: the last record is looked at
  // first.
  std::vector<ReadRecord>& records = Records();
  ReadRecord* record =
      !records.empty() && records.back().portal == this ? &records.back() : FindRecord(this);
  assert(record != nullptr && record->count > 0 && "EndRead without BeginRead");
  if (--record->count > 0) return;
  const bool holdsSlot = record->holdsSlot;
  *record = records.back();
  records.pop_back();
  if (holdsSlot) ReturnSlot();
}

bool TnxInternalReadWritePortal::BeginWrite() {
  const int32_t self = nxCurrentThreadId();
  if (writer_.load() == self) {
    ++writeNesting_;
    return true;
  }
  writers_.fetch_add(1);    // new readers look at the read event
  readEvent_.ResetEvent();  // and wait there
  const uint32_t generation = generation_.load();
  ReadRecord* record = FindRecord(this);
  const bool hadSlot = record != nullptr && record->holdsSlot;
  if (hadSlot) ReturnSlot();  // our own read must not keep us out
  for (;;) {
    if (counter_.fetch_add(-kReaderSlots) == kReaderSlots) break;
    // Readers are inside: put the claim back and wait for the write event. When several
    // threads hold claims like this one at once, the last reader to leave sees the counter at
    // neither "free" nor "zero" and signals nothing; whoever then brings the counter back to
    // "free" must signal in its place, or every waiting writer (and the readers behind them)
    // waits for ever.
    if (counter_.fetch_add(kReaderSlots) == 0) writeEvent_.SetEvent();
    writeEvent_.WaitFor(0);
    readEvent_.ResetEvent();
  }
  readEvent_.ResetEvent();
  if (hadSlot) counter_.fetch_sub(1);
  writer_.store(self);
  const uint32_t now = generation_.fetch_add(1) + 1;
  ++writeNesting_;
  return now == generation + 1;
}

void TnxInternalReadWritePortal::EndWrite() {
  assert(writer_.load() == nxCurrentThreadId() && writeNesting_ > 0 && "EndWrite by a non-writer");
  if (--writeNesting_ > 0) return;
  // A read begun inside the write goes on after it: it takes its slot now.
  ReadRecord* record = FindRecord(this);
  int32_t giveBack = kReaderSlots;
  if (record != nullptr && !record->holdsSlot) {
    record->holdsSlot = true;
    giveBack -= 1;
  }
  writer_.store(0);
  counter_.fetch_add(giveBack);
  readEvent_.SetEvent();
  writeEvent_.SetEvent();
  writers_.fetch_sub(1);
}

}  // namespace tessera
