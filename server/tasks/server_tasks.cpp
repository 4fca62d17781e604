/*
 * Runs long table work on a detached worker thread while the client polls a status: packing or
 * restructuring a table by copying it, rebuilding one index, and counting records. Copy and
 * rebuild tasks are made by a Create that validates and opens everything on the caller's thread;
 * Start then launches Run, which calls Initialise and Work. Copy and rebuild use a private
 * database with exclusive cursors, while a count borrows the client's cursor and holds its
 * session's owner lock. The status is shared under one padlock, and a worker learns of a cancel
 * when Report answers false. A task must outlive its worker, so the destructors wait for it.
 */
#include "server/tasks/server_tasks.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include "infra/endian.h"
#include "infra/error_codes.h"
#include "infra/sync/deadline.h"
#include "infra/sync/simple_lock.h"
#include "infra/tick_count.h"
#include "server/server_cursor.h"
#include "server/server_objects.h"
#include "storage/index/indices_engine.h"
#include "storage/key/key_engine.h"
#include "storage/record/record_engine.h"

namespace tessera {

namespace {

uint32_t Tick() { return static_cast<uint32_t>(nxTickCount()); }

bool SameNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Names are compared without regard to case; -1 means there is no such field.
int32_t FindField(const TnxDataDictionary& d, const std::string& name) {
  for (int32_t f = 0; f < d.FieldCount(); ++f) {
    if (SameNoCase(d.FieldDescriptor(f)->Name(), name)) return f;
  }
  return -1;
}

// BLOBs are copied in pieces of at most 1 MiB, so a long BLOB never has to fit in memory whole.
constexpr uint32_t kBlobPiece = 1u << 20;

}  // namespace

// ---- TnxServerTaskInfo ------------------------------------------------------------------------

TnxServerTaskInfo::TnxServerTaskInfo(uint32_t total) {
  status_.startTick = Tick();
  status_.lastTick = status_.startTick;
  status_.total = total;
}

// By now the derived part of the object is gone, so this wait comes too late for a worker still
// inside Work. That is why the derived destructors call WaitForWorker themselves first.
TnxServerTaskInfo::~TnxServerTaskInfo() { WaitForWorker(); }

// Cancels and then polls until the worker has let go of the task. The worker notices at its next
// Report, so the wait lasts as long as the step it is in. Calling this on the worker thread itself
// would never return. A task that was not started returns at once.
void TnxServerTaskInfo::WaitForWorker() {
  if (!running_.load()) return;
  Cancel();
  while (running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The status is copied whole under the padlock, so its fields belong to the same moment.
int32_t TnxServerTaskInfo::GetStatus(bool& finished, TnxTaskStatus& status) {
  TnxPadlockGuard guard(padlock_);
  status = status_;
  finished = status_.finished != 0;
  return 0;
}

// The client sees the task as finished at once, though the worker may run on until its next
// Report. `finished` therefore does not mean that the thread is gone; running_ tells that.
void TnxServerTaskInfo::Cancel() {
  TnxPadlockGuard guard(padlock_);
  if (cancelled_.load()) return;
  cancelled_ = true;
  status_.status = nxe_UpdateAborted;
  status_.lastTick = Tick();
  status_.finished = 1;
}

bool TnxServerTaskInfo::Finished() const {
  TnxPadlockGuard guard(padlock_);
  return status_.finished != 0;
}

int32_t TnxServerTaskInfo::ResultCode() const {
  TnxPadlockGuard guard(padlock_);
  return status_.status;
}

// The result is the progress counter: for a record count, the number of records counted.
int64_t TnxServerTaskInfo::ResultValue() const {
  TnxPadlockGuard guard(padlock_);
  return status_.done;
}

// Called with the padlock held. A total of 0 leaves the percentage as it was.
void TnxServerTaskInfo::SetPercentage() {
  if (status_.total == 0) return;
  uint64_t done = status_.done;
  uint64_t total = status_.total;
  // Large counts are scaled down together, which keeps the ratio: 33554432 of 67108864 becomes
  // 262144 of 524288, still 50 percent. A total below 128 can fall to 0 here, hence the second
  // test before the division.
  if (done >= 16777216) {
    done /= 128;
    total /= 128;
  }
  if (total != 0)
    status_.percentage = static_cast<uint8_t>(std::min<uint64_t>(done * 100 / total, 100));
}

// The worker's checkpoint. False means the task was cancelled: the status set by Cancel stays
// untouched, and the worker has to stop and return nxe_UpdateAborted.
bool TnxServerTaskInfo::Report(uint32_t done, uint32_t committed) {
  TnxPadlockGuard guard(padlock_);
  if (cancelled_.load()) return false;
  status_.done = done;
  status_.committed = committed;
  status_.lastTick = Tick();
  SetPercentage();
  return true;
}

void TnxServerTaskInfo::Start() {
  // Set before the thread exists, so that a WaitForWorker called right after Start already sees a
  // worker to wait for.
  running_ = true;
  std::thread([this] { Run(); }).detach();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  // Waits until Initialise has ended, well or badly, but no longer than two seconds. After that
  // Start returns even if the worker is still initialising.
  while (!started_.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Replaces the estimated total with the real count, so that the task ends at 100 percent even when
// the estimate was off. False means a cancel came first.
bool TnxServerTaskInfo::ReportFinal(uint32_t done) {
  TnxPadlockGuard guard(padlock_);
  if (cancelled_.load()) return false;
  status_.total = done;
  status_.done = done;
  status_.committed = done;
  status_.lastTick = Tick();
  status_.percentage = 100;
  return true;
}

// Finishes a task that has no worker; NewFinished uses it for a count that is already known.
void TnxServerTaskInfo::MarkFinished(uint32_t done, int32_t status) {
  TnxPadlockGuard guard(padlock_);
  status_.done = done;
  status_.committed = done;
  status_.status = status;
  status_.lastTick = Tick();
  SetPercentage();
  status_.finished = 1;
}

namespace {

// Must be called inside a catch block, because a bare throw with no active exception ends the
// process. An error code of 0 is replaced, since it would read as success.
int32_t CurrentExceptionCode() {
  try {
    throw;
  } catch (const EnxBaseException& e) {
    return e.ErrorCode() != 0 ? e.ErrorCode() : nxe_UnknownExceptionCode;
  } catch (...) {
    return nxe_UnexpectedException;
  }
}

}  // namespace

// The body of the worker thread. Exceptions from Initialise and Work become status codes here,
// because one that left the thread function would end the process.
void TnxServerTaskInfo::Run() {
  int32_t status = 0;
  bool initialised = false;
  try {
    Initialise();
    initialised = true;
  } catch (...) {
    status = CurrentExceptionCode();
  }
  // Set after a failed Initialise too, so that Start stops waiting. Work is then skipped, which
  // leaves Initialise to undo its own partial steps.
  started_ = true;
  if (initialised) {
    try {
      status = Work();
    } catch (...) {
      status = CurrentExceptionCode();
    }
  }
  {
    TnxPadlockGuard guard(padlock_);
    // After a cancel the status keeps nxe_UpdateAborted, whatever Work returned.
    if (!cancelled_.load()) {
      status_.status = status;
      status_.lastTick = Tick();
      SetPercentage();
    }
    status_.finished = 1;
  }
  // The last touch of the task: the owner may free it from here on.
  running_ = false;
}

// ---- TnxServerCopyTaskInfo --------------------------------------------------------------------

TnxServerCopyTaskInfo::TnxServerCopyTaskInfo(Kind kind, uint32_t total)
    : TnxServerTaskInfo(total), kind_(kind) {}

TnxServerCopyTaskInfo::~TnxServerCopyTaskInfo() {
  // The worker uses the database, so it must have ended before the delete. Work clears the pointer
  // after freeing the database itself, so nothing is deleted twice.
  WaitForWorker();
  delete database_;  // a task that never started still owns its private database
}

// Prepares a pack or restructure on the caller's thread, so mistakes in the request are answered
// before a worker exists. `task` is set only on success; on an early return the half-made task
// frees its private database. A restructure needs `newDictionary`, while a pack uses neither that
// nor `fieldMap`.
int32_t TnxServerCopyTaskInfo::Create(TnxServerDatabase& database, Kind kind,
                                      const std::string& tableName,
                                      const TnxDataDictionary* newDictionary,
                                      const std::vector<std::string>& fieldMap,
                                      std::unique_ptr<TnxServerCopyTaskInfo>& task) {
  task.reset();
  if (database.ReadOnly() || database.Folder().ReadOnly()) return nxe_DatabaseReadOnly;
  std::unique_ptr<TnxServerCopyTaskInfo> made(new TnxServerCopyTaskInfo(kind, 0));
  {
    TnxPadlockGuard guard(database.Folder().DatabasePadlock());
    made->database_ =
        new TnxServerDatabase(database.ServerSession(), database.Folder(), database.AliasName(),
                              database.OpenMode(), database.ShareMode(), database.Timeout());
  }
  TnxServerDatabase& db = *made->database_;
  made->sourceName_ = nxTableBaseName(tableName);
  TnxServerCursor* opened = nullptr;
  // The exclusive open keeps others from changing the source while its records are copied.
  if (int32_t code =
          db.DoCursorOpen(opened, made->sourceName_, db.Timeout(), nxsmExclusive, nxomReadOnly);
      code != 0) {
    return code;
  }
  made->source_ = opened;
  const TnxDataDictionary& sourceDict = made->source_->GetDictionary();
  TnxDataDictionary targetDict;
  targetDict.Assign(kind == Kind::kPack ? sourceDict : *newDictionary);
  targetDict.Prepare();
  if (kind == Kind::kRestructure) {
    for (const std::string& entry : fieldMap) {
      // An entry reads target=source: "City=Town" fills the new field City from the old field
      // Town. An unknown name or an impossible type pair fails here, before any table is created.
      const size_t eq = entry.find('=');
      const std::string targetName = entry.substr(0, eq);
      const std::string sourceName = eq == std::string::npos ? "" : entry.substr(eq + 1);
      const int32_t t = FindField(targetDict, targetName);
      const int32_t s = FindField(sourceDict, sourceName);
      if (t < 0 || s < 0) return nxe_InvalidFieldName;
      if (!nxFieldConvertible(sourceDict.FieldDescriptor(s)->FieldType(),
                              targetDict.FieldDescriptor(t)->FieldType())) {
        return nxe_InvalidFieldTransformation;
      }
      made->map_.push_back({t, s});
    }
    // Only fields whose name the old table lacks are listed for default values. A field that
    // exists there but is not mapped is not listed and keeps what InitRecord gives it.
    for (int32_t t = 0; t < targetDict.FieldCount(); ++t) {
      if (FindField(sourceDict, targetDict.FieldDescriptor(t)->Name()) < 0) {
        made->defaulted_.push_back(t);
      }
    }
  }
  // The target: the first free name among "_PACK", "_PACK1", ... ("_REST" for a restructure).
  const std::string stem = kind == Kind::kPack ? "_PACK" : "_REST";
  // If "_PACK" is already taken, the copy goes to "_PACK1", then "_PACK2", until a name is free.
  for (int n = 0;; ++n) {
    const std::string name = n == 0 ? stem : stem + std::to_string(n);
    bool exists = false;
    if (int32_t code = db.TableExists(name, exists); code != 0) return code;
    if (!exists) {
      made->targetName_ = name;
      break;
    }
  }
  if (int32_t code = db.DoTableCreate(false, made->targetName_, targetDict); code != 0) {
    return code;
  }
  opened = nullptr;
  if (int32_t code =
          db.DoCursorOpen(opened, made->targetName_, db.Timeout(), nxsmExclusive, nxomReadWrite);
      code != 0) {
    // The target already exists at this point, so it is removed again to leave no stray table.
    db.TableDelete(made->targetName_);
    return code;
  }
  made->target_ = opened;
  uint32_t total = 0;
  // The count serves only the progress percentage; the copy itself runs to the end of the source.
  made->source_->GetRecordCountEx(nxrcFast, total);
  made->SetTotal(total);
  // Commit pacing: the bytes of changed blocks that fit in the smaller of 256 MiB and a third
  // of the memory limit.
  const uint64_t ram = database.Engine().MaxRAM() > 0 ? database.Engine().MaxRAM() : 256;
  // The limit counts in MiB: 600 gives batches of 200 MiB, 3000 is capped at 256, and no limit
  // counts as 256 and gives 85.
  made->paceBytes_ = std::min<uint64_t>(ram / 3, 256) << 20;
  // A limit below 3 divides to 0, which would commit after each record; 1 MiB is used instead.
  if (made->paceBytes_ == 0) made->paceBytes_ = 1u << 20;
  task = std::move(made);
  return 0;
}

// Copies one BLOB into the target table and returns its new number, since numbers of the source
// table mean nothing in the target. A BLOB of length 0 still gets an empty BLOB of its own.
int32_t TnxServerCopyTaskInfo::CopyBlob(uint64_t sourceBlob, uint64_t& targetBlob) {
  targetBlob = 0;
  uint32_t length = 0;
  if (int32_t code = source_->BlobGetLength(sourceBlob, length); code != 0) return code;
  if (int32_t code = target_->BlobCreate(targetBlob); code != 0) return code;
  std::vector<uint8_t> piece(std::min(length, kBlobPiece));
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t n = std::min(kBlobPiece, length - offset);
    uint32_t read = 0;
    if (int32_t code = source_->BlobRead(sourceBlob, offset, n, read, piece.data());
        code != 0 && code != nxe_EndOfBlob) {
      return code;
    }
    // Without this stop a read that yields nothing would leave `offset` in place and loop forever.
    // The copy then ends early and still counts as success.
    if (read == 0) break;
    if (int32_t code = target_->BlobWrite(targetBlob, offset, read, piece.data()); code != 0) {
      return code;
    }
    offset += read;
  }
  return 0;
}

// Builds a target record in three layers: the empty record, the defaults of new fields, then the
// mapped fields. A field that is both new and mapped thus ends with its mapped value, even when
// that is null.
int32_t TnxServerCopyTaskInfo::ConvertRecord(const uint8_t* source, uint8_t* target) {
  const TnxDataDictionary& sd = source_->GetDictionary();
  const TnxDataDictionary& td = target_->GetDictionary();
  td.InitRecord(target);
  // Taken once per record, so that defaults based on the current time agree within the record.
  const TnxLocalNow now = CurrentLocalNow();
  for (int32_t t : defaulted_) {
    if (td.FieldDescriptor(t)->DefaultValue() != nullptr) {
      td.SetNull(target, t, false);
      td.FieldDescriptor(t)->DefaultValue()->ApplyTo(td.FieldPtr(target, t), now);
    }
  }
  for (const Mapping& m : map_) {
    if (sd.IsNull(source, m.source)) {
      td.SetNull(target, m.target, true);
      continue;
    }
    const TnxFieldDescriptor& sf = *sd.FieldDescriptor(m.source);
    const TnxFieldDescriptor& tf = *td.FieldDescriptor(m.target);
    const uint8_t* sp = sd.FieldPtr(source, m.source);
    if (!IsBlobFieldType(tf.FieldType())) {
      // The value is converted into a buffer of its own, so a failed conversion leaves the field
      // in the record untouched.
      std::vector<uint8_t> value(static_cast<size_t>(tf.Length()), 0);
      if (int32_t code = nxConvertFieldValue(sf, sp, tf, value.data()); code != 0) return code;
      td.SetField(target, m.target, value.data());
      continue;
    }
    // A BLOB target: the source's character, BLOB, bytes or text.
    uint64_t number = 0;
    if (IsBlobFieldType(sf.FieldType())) {
      if (int32_t code = CopyBlob(getU64(sp), number); code != 0) return code;
    } else {
      std::string data;
      const TnxFieldValue value = ReadFieldValue(sf.FieldType(), sf.Units(), sp);
      if (const auto* s = std::get_if<std::string>(&value)) {
        data = *s;
      } else if (const auto* w = std::get_if<std::u16string>(&value)) {
        // Wide text is stored as UTF-16 with the low byte first on every machine: "A" becomes the
        // bytes 41 00.
        for (char16_t u : *w) {
          data.push_back(static_cast<char>(u & 0xFF));
          data.push_back(static_cast<char>(u >> 8));
        }
      } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&value)) {
        data.assign(b->begin(), b->end());
      }
      // A NUL character stands for an empty character field. Like an empty string it makes the
      // target null, and no BLOB is created for it.
      if (sf.FieldType() == TnxFieldType::nxtChar && data == std::string(1, '\0')) data.clear();
      if (sf.FieldType() == TnxFieldType::nxtWideChar && data == std::string(2, '\0')) data.clear();
      if (data.empty()) {
        td.SetNull(target, m.target, true);
        continue;
      }
      if (int32_t code = target_->BlobCreate(number); code != 0) return code;
      if (int32_t code = target_->BlobWrite(number, 0, static_cast<uint32_t>(data.size()),
                                            reinterpret_cast<const uint8_t*>(data.data()));
          code != 0) {
        return code;
      }
    }
    // The record holds only the 8-byte number of the BLOB just made in the target table.
    uint8_t bytes[8];
    putU64(bytes, number);
    td.SetField(target, m.target, bytes);
  }
  return 0;
}

// Copies the streams, then the records in batches, each batch in its own transaction. An error
// rolls back the open batch only; batches committed earlier stay in the target until ReplaceTable
// deletes it.
int32_t TnxServerCopyTaskInfo::CopyRecords() {
  const TnxDataDictionary& sd = source_->GetDictionary();
  const TnxDataDictionary& td = target_->GetDictionary();
  // Copy the named streams other than the dictionary.
  std::vector<std::string> streams;
  if (int32_t code = source_->StreamGetList(streams); code != 0) return code;
  for (const std::string& name : streams) {
    // The target received its own dictionary when it was created; copying the old one would undo a
    // restructure.
    if (SameNoCase(name, "DICT")) continue;
    TnxMemoryStream stream;
    if (int32_t code = source_->StreamRead(name, stream); code != 0) return code;
    if (int32_t code = target_->StreamWrite(name, stream); code != 0) return code;
  }
  // A restructure without a field map carries no records over: the target stays empty and then
  // replaces the source.
  if (kind_ == Kind::kRestructure && map_.empty()) return 0;
  uint32_t autoInc = 0;
  source_->AutoIncGet(autoInc);
  const int32_t targetAutoInc = td.AutoIncField();
  // `carried` means that the auto-increment values come from the source records. A pack does so by
  // nature, a restructure only when the target's auto-increment field is mapped.
  bool carried = kind_ == Kind::kPack;
  for (const Mapping& m : map_) {
    if (m.target == targetAutoInc) {
      carried = true;
      // The source's counter says nothing about values from another kind of field, so counting
      // restarts at 0 and follows the largest value copied.
      if (sd.FieldDescriptor(m.source)->FieldType() != TnxFieldType::nxtAutoInc) autoInc = 0;
    }
  }
  if (!carried) target_->AutoIncGet(autoInc);  // the new table's own engine
  if (int32_t code = database_->TransactionStart(false, false); code != 0) return code;
  uint32_t done = 0;
  uint32_t committed = 0;
  uint64_t pending = 0;
  std::vector<uint8_t> record(sd.RecordLength());
  std::vector<uint8_t> out(td.RecordLength());
  int32_t status = source_->SetToBegin();
  while (status == 0) {
    status = source_->RecordGetNext(nxltNoLock, record.data());
    if (status == nxe_EOF) {
      status = 0;
      break;
    }
    if (status != 0) break;
    ++done;
    if (kind_ == Kind::kPack) {
      // A pack takes the record over byte for byte, then gives every BLOB field that is not null
      // the number of a fresh copy.
      out = record;
      for (int32_t f = 0; f < sd.FieldCount() && status == 0; ++f) {
        if (!IsBlobFieldType(sd.FieldDescriptor(f)->FieldType()) || sd.IsNull(out.data(), f)) {
          continue;
        }
        uint64_t number = 0;
        status = CopyBlob(getU64(sd.FieldPtr(out.data(), f)), number);
        uint8_t bytes[8];
        putU64(bytes, number);
        sd.SetField(out.data(), f, bytes);
      }
    } else {
      status = ConvertRecord(record.data(), out.data());
    }
    if (status != 0) break;
    if (targetAutoInc >= 0) {
      // Carried values push the counter up, and records without one take the next number. Starting
      // at 0, the values 3, null, 10 are stored as 3, 4, 10 and leave the counter at 10.
      if (carried && !td.IsNull(out.data(), targetAutoInc)) {
        autoInc = std::max(autoInc, getU32(td.FieldPtr(out.data(), targetAutoInc)));
      } else {
        uint8_t bytes[4];
        putU32(bytes, ++autoInc);
        td.SetField(out.data(), targetAutoInc, bytes);
      }
    }
    if (td.RecRevField() >= 0 && td.IsNull(out.data(), td.RecRevField())) {
      uint8_t zero[4] = {};
      td.SetField(out.data(), td.RecRevField(), zero);
    }
    if ((status = target_->RecordInsert(nxltNoLock, out.data())) != 0) break;
    // Changed blocks are estimated at four times the record length. With records of 1000 bytes and
    // a pace of 85 MiB, a batch is committed after 22283 records.
    pending += out.size() * 4;
    if (pending >= paceBytes_) {
      // The counter is saved inside the batch, so a committed batch never holds numbers above the
      // stored counter.
      if (targetAutoInc >= 0) target_->AutoIncSet(autoInc);
      if ((status = database_->TransactionCommit()) != 0) break;
      committed = done;
      pending = 0;
      if ((status = database_->TransactionStart(false, false)) != 0) break;
      if (!Report(done, committed)) status = nxe_UpdateAborted;
    } else if (done % 10 == 0 && !Report(done, committed)) {
      status = nxe_UpdateAborted;
    }
  }
  if (status == 0 && targetAutoInc >= 0) status = target_->AutoIncSet(autoInc);
  if (status == 0) {
    status = database_->TransactionCommit();
    if (status == 0) committed = done;
  }
  if (status != 0) {
    int32_t level = 0;
    // Rolls back level by level until none is left. A failing call ends the loop too, so it cannot
    // spin on a transaction that refuses to end.
    while (database_->TransactionGetLevel(level) == 0 && level >= 0 &&
           database_->TransactionRollback() == 0) {
    }
  }
  // Catches a cancel that arrived after the last checkpoint, before the copy is allowed to replace
  // the source.
  if (status == 0 && !Report(done, committed)) status = nxe_UpdateAborted;
  return status;
}

// Ends the copy: on success the target takes over the source's name, on failure it is deleted and
// the source stays as it was. Both cursors go first, because their exclusive opens would stand in
// the way of deleting or renaming the tables.
int32_t TnxServerCopyTaskInfo::ReplaceTable(int32_t status) {
  delete source_;
  source_ = nullptr;
  delete target_;
  target_ = nullptr;
  if (status != 0) {
    database_->TableDelete(targetName_);
    return status;
  }
  // These tables are swapped in two steps. If the old table cannot be deleted, the copy is dropped
  // and the old one stays.
  if (database_->Folder().InMemory() || nxIsTemporaryTableName(sourceName_)) {
    if (int32_t code = database_->TableDelete(sourceName_); code != 0) {
      database_->TableDelete(targetName_);
      return code;
    }
    return database_->TableRename(targetName_, sourceName_);
  }
  // One replacing rename: the table's name holds the old file or the new one at every moment,
  // so a crash at any point leaves a complete table (and at most a stray target beside it).
  if (int32_t code = database_->TableReplace(targetName_, sourceName_); code != 0) {
    database_->TableDelete(targetName_);
    return code;
  }
  return 0;
}

// Exceptions are caught here and not left to Run, so that ReplaceTable still closes the cursors
// and removes the unfinished target.
int32_t TnxServerCopyTaskInfo::Work() {
  int32_t status = 0;
  try {
    status = CopyRecords();
  } catch (const EnxBaseException& e) {
    status = e.ErrorCode() != 0 ? e.ErrorCode() : nxe_UnknownExceptionCode;
  } catch (...) {
    status = nxe_UnexpectedException;
  }
  // The last point at which a cancel keeps the old table; one that comes later no longer stops the
  // swap.
  if (status == 0 && Cancelled()) status = nxe_UpdateAborted;
  status = ReplaceTable(status);
  // Freed before Run marks the task finished, so a client that sees normal completion finds the
  // private database gone.
  delete database_;
  database_ = nullptr;
  return status;
}

// ---- TnxServerRebuildIndexTaskInfo ------------------------------------------------------------

namespace {

TnxServerDatabase* NewPrivateDatabase(TnxServerDatabase& database) {
  TnxPadlockGuard guard(database.Folder().DatabasePadlock());
  return new TnxServerDatabase(database.ServerSession(), database.Folder(), database.AliasName(),
                               database.OpenMode(), database.ShareMode(), database.Timeout());
}

}  // namespace

TnxServerRebuildIndexTaskInfo::~TnxServerRebuildIndexTaskInfo() {
  WaitForWorker();
  delete database_;
}

// Opens the table exclusively and settles which index to rebuild. `task` stays empty on error.
int32_t TnxServerRebuildIndexTaskInfo::Create(
    TnxServerDatabase& database, const std::string& tableName, const std::string& indexName,
    int32_t indexNumber, std::unique_ptr<TnxServerRebuildIndexTaskInfo>& task) {
  task.reset();
  if (database.ReadOnly() || database.Folder().ReadOnly()) return nxe_DatabaseReadOnly;
  std::unique_ptr<TnxServerRebuildIndexTaskInfo> made(new TnxServerRebuildIndexTaskInfo(0));
  made->database_ = NewPrivateDatabase(database);
  TnxServerCursor* opened = nullptr;
  if (int32_t code = made->database_->DoCursorOpen(
          opened, nxTableBaseName(tableName), database.Timeout(), nxsmExclusive, nxomReadWrite);
      code != 0) {
    return code;
  }
  made->cursor_ = opened;
  const TnxDataDictionary& dictionary = opened->GetDictionary();
  int32_t index = indexNumber;
  // A name takes precedence over the number. An unknown name leaves -1, which the range test below
  // turns into nxe_NoSuchIndex.
  if (!indexName.empty()) {
    index = -1;
    for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
      if (SameNoCase(dictionary.IndexDescriptor(i)->Name(), indexName)) index = i;
    }
  }
  if (index < 0 || index >= dictionary.IndexCount()) return nxe_NoSuchIndex;
  made->index_ = index;
  uint32_t total = 0;
  opened->GetRecordCountEx(nxrcFast, total);
  made->SetTotal(total);
  task = std::move(made);
  return 0;
}

// Empties the index and refills it from a scan of the records, all within one write level and
// under the table's engine padlock. The lambda hands its error code to RunWriteLevel as the
// outcome of that level.
int32_t TnxServerRebuildIndexTaskInfo::Work() {
  auto* cursor = static_cast<TnxServerCursor*>(cursor_);
  TnxServerTable& table = cursor->Table();
  uint32_t done = 0;
  int32_t status = 0;
  try {
    status = cursor->RunWriteLevel([&](TnxBaseTransaction& transaction) -> int32_t {
      TnxPadlockGuard engine(table.EnginePadlock());
      TnxBaseIndexEngine& index = table.Store().Indices().IndexEngine(index_);
      index.ClearIndex(transaction);
      const TnxBaseKeyEngine& keys = table.KeyEngine(index_);
      // The scan callback can only say stop or go on, so the reason for stopping is carried out of
      // the scan here.
      int32_t failure = 0;
      std::vector<uint8_t> buffer(table.Dictionary().RecordLength());
      table.Store().Records().ScanRecords(
          &transaction, [](const uint8_t*) { return true; },
          [&](uint64_t ref, const uint8_t* record) {
            TnxKeyBuffer key(keys);
            keys.BuildKey(record, ref, key.Get(), 0, 0);
            if (!index.InsertKey(transaction, key.Get(), ref, nullptr)) {
              failure = nxe_KeyViolation;
              return false;
            }
            ++done;
            // The committed count stays 0 during the scan, because nothing is committed until the
            // write level ends; the Report after it sets both counts.
            if (done % 10 == 0 && !Report(done, 0)) {
              failure = nxe_UpdateAborted;
              return false;
            }
            return true;
          },
          buffer.data());
      return failure;
    });
  } catch (const EnxBaseException& e) {
    status = e.ErrorCode() != 0 ? e.ErrorCode() : nxe_UnknownExceptionCode;
  }
  // A cancel seen only here comes after the rebuild is complete: the result says aborted, but the
  // new index stays.
  if (status == 0 && !Report(done, done)) status = nxe_UpdateAborted;
  // The cursor was opened through the private database, so it goes first.
  delete cursor_;
  cursor_ = nullptr;
  delete database_;
  database_ = nullptr;
  return status;
}

// ---- TnxServerGetRecCountTaskInfo -------------------------------------------------------------

TnxServerGetRecCountTaskInfo::TnxServerGetRecCountTaskInfo(TnxServerCursor& cursor, int32_t mode,
                                                           uint32_t total)
    : TnxServerTaskInfo(total), cursor_(&cursor), mode_(mode) {}

TnxServerGetRecCountTaskInfo::~TnxServerGetRecCountTaskInfo() { WaitForWorker(); }

// Gives a count that is already known the form of a task, so the client can poll it like any
// other. No thread is started and no cursor is attached.
std::unique_ptr<TnxServerGetRecCountTaskInfo> TnxServerGetRecCountTaskInfo::NewFinished(
    uint32_t count) {
  std::unique_ptr<TnxServerGetRecCountTaskInfo> task(new TnxServerGetRecCountTaskInfo());
  task->SetTotal(count);
  task->MarkFinished(count, 0);
  return task;
}

// Called when the cursor is being freed: the worker must be out of the scan before the cursor
// goes.
void TnxServerGetRecCountTaskInfo::CursorFreed() { WaitForWorker(); }

// Takes the session's owner lock on the worker thread, which then holds it for the whole count.
// ownerLocked_ is set only after Acquire succeeds, so Work releases nothing that was not taken.
void TnxServerGetRecCountTaskInfo::Initialise() {
  try {
    cursor_->ServerDatabase().ServerSession().OwnerLock().Acquire();
  } catch (...) {
    cursor_->ReleaseCountTask(this);  // Work does not run: leave the cursor here
    throw;
  }
  ownerLocked_ = true;
}

int32_t TnxServerGetRecCountTaskInfo::Work() {
  TnxServerCursor& cursor = *cursor_;
  // Leaves the cursor before the owner lock goes, so that the client's next count finds the
  // cursor free as soon as its session is.
  struct Leave {
    TnxServerGetRecCountTaskInfo& task;
    ~Leave() {
      task.cursor_->ReleaseCountTask(&task);
      if (task.ownerLocked_) task.cursor_->ServerDatabase().ServerSession().OwnerLock().Release();
      task.ownerLocked_ = false;
    }
  } leave{*this};
  SetDeadline(0, true);
  bool finished = false;
  TnxTaskStatus status;
  GetStatus(finished, status);
  // Aims at about a hundred reports: an estimate of 5000 records gives a step of 50. Below 100
  // records the division gives 0, so the step is raised to 1.
  const uint32_t step = std::max<uint32_t>(1, status.total / 100);
  uint32_t count = 0;
  int32_t code = cursor.ScanCount(
      mode_, step, [this](uint32_t seen) { return Report(seen, seen); }, count);
  // The real count replaces the estimate. If a cancel came in after the scan's last report, the
  // task still ends as aborted.
  if (code == 0 && !ReportFinal(count)) code = nxe_UpdateAborted;
  return code;
}

}  // namespace tessera
