// Table claims, record and table locks and transactions with real threads: the waits, the
// deadlock of two upgrades, time-outs, reservations by user transactions, the owner lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "infra/sync/simple_lock.h"
#include "platform/file/forwarding_file_system.h"
#include "server/server_test_support.h"
#include "storage/table/table_store.h"

namespace tessera::server_test {
namespace {

using namespace std::chrono_literals;

// Two sessions, each with a database on the same directory and a cursor on "people". The
// parameter: whether the people tables number their records with an auto-increment field (an
// insert then draws a value before its checks and runs in a transaction level of its own);
// without one an insert in a user transaction makes its refusals before its first change.
class TwoSessionTest : public ServerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    dbA_ = OpenDatabase();
    a_ = CreatePeople(dbA_, "people", true, GetParam());
    ASSERT_EQ(Insert(a_, "Anna", 1), 0);
    ASSERT_EQ(Insert(a_, "Bruno", 2), 0);
    sessionB_ = NewSession();
    dbB_ = OpenDatabase(sessionB_);
    b_ = OpenCursorWithTimeout(dbB_, 3000);
    a_ = OpenCursorWithTimeout(dbA_, 3000);
    record_.resize(a_->RecordLength());
  }
  TnxAbstractCursor* OpenCursorWithTimeout(TnxAbstractDatabase* db, int32_t timeout) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->CursorOpen(cursor, "people", nullptr, timeout, nxsmShared, nxomReadWrite), 0);
    return cursor;
  }
  TnxAbstractDatabase* dbA_ = nullptr;
  TnxAbstractDatabase* dbB_ = nullptr;
  TnxAbstractSession* sessionB_ = nullptr;
  TnxAbstractCursor* a_ = nullptr;
  TnxAbstractCursor* b_ = nullptr;
  std::vector<uint8_t> record_;
};

TEST_P(TwoSessionTest, AnUpgradeWaitsForTheOtherReaderAndASecondUpgradeIsADeadlock) {
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(dbB_->TransactionStart(false, false), 0);
  ASSERT_EQ(a_->RecordGetNext(nxltNoLock, record_.data()), 0);
  std::vector<uint8_t> theirs(b_->RecordLength());
  ASSERT_EQ(b_->RecordGetNext(nxltNoLock, theirs.data()), 0);
  std::atomic<bool> done{false};
  auto upgrade = std::async(std::launch::async, [&] {
    const int32_t code = Insert(a_, "Carla", 3);
    done = true;
    return code;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load()) << "the upgrade must wait while the other reader holds its claim";
  // The other reader upgrading too is a deadlock: it loses its claims at once.
  EXPECT_EQ(Insert(b_, "Dario", 4), nxe_Deadlock);
  EXPECT_EQ(dbB_->TransactionCommit(), nxe_Deadlock);
  ASSERT_EQ(dbB_->TransactionRollback(), 0);
  EXPECT_EQ(upgrade.get(), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  EXPECT_EQ(Names(b_), (std::vector<std::string>{"Anna", "Bruno", "Carla"}));
}

TEST_P(TwoSessionTest, ADeadlockedTransactionKeepsItsWriteClaimsUntilItRollsBack) {
  // B changes "third", then both read "people" and both upgrade: B is the deadlocked one.
  TnxAbstractCursor* third = CreatePeople(dbB_, "third", true, GetParam());
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(dbB_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(third, "Uncommitted", 1), 0);
  ASSERT_EQ(a_->RecordGetNext(nxltNoLock, record_.data()), 0);
  std::vector<uint8_t> theirs(b_->RecordLength());
  ASSERT_EQ(b_->RecordGetNext(nxltNoLock, theirs.data()), 0);
  auto upgrade = std::async(std::launch::async, [&] { return Insert(a_, "Carla", 3); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Insert(b_, "Dario", 4), nxe_Deadlock);
  EXPECT_EQ(upgrade.get(), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  // Nobody else may write "third" while B still holds its uncommitted change there.
  TnxAbstractSession* sessionC = NewSession();
  TnxAbstractDatabase* dbC = OpenDatabase(sessionC);
  TnxAbstractCursor* c = nullptr;
  ASSERT_EQ(dbC->CursorOpen(c, "third", nullptr, 0, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(dbC->TransactionStart(false, false), 0);
  EXPECT_EQ(Insert(c, "Other", 2), nxe_LockTimeout);
  ASSERT_EQ(dbB_->TransactionRollback(), 0);
  EXPECT_EQ(Insert(c, "Other", 2), 0);
  ASSERT_EQ(dbC->TransactionCommit(), 0);
  EXPECT_EQ(Names(c), (std::vector<std::string>{"Other"}));
  delete sessionC;
}

TEST_P(TwoSessionTest, AnUpgradeGoesOnWhenTheOtherReaderCommits) {
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(dbB_->TransactionStart(false, false), 0);
  ASSERT_EQ(a_->RecordGetNext(nxltNoLock, record_.data()), 0);
  std::vector<uint8_t> theirs(b_->RecordLength());
  ASSERT_EQ(b_->RecordGetNext(nxltNoLock, theirs.data()), 0);
  auto upgrade = std::async(std::launch::async, [&] { return Insert(a_, "Carla", 3); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(dbB_->TransactionCommit(), 0);
  EXPECT_EQ(upgrade.get(), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
}

TEST_P(TwoSessionTest, AClaimNotGrantedInTimeAnswersLockTimeOut) {
  TnxAbstractCursor* quick = nullptr;
  ASSERT_EQ(dbB_->CursorOpen(quick, "people", nullptr, 200, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(a_, "Carla", 3), 0);  // write claim held
  ASSERT_EQ(dbB_->TransactionStart(false, false), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quick->RecordGetNext(nxltNoLock, record_.data()), nxe_LockTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_EQ(dbB_->TransactionRollback(), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
}

TEST_P(TwoSessionTest, TimeOutZeroNeverWaits) {
  TnxAbstractCursor* impatient = nullptr;
  ASSERT_EQ(dbB_->CursorOpen(impatient, "people", nullptr, 0, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(a_->RecordGetNext(nxltWriteLock, record_.data()), 0);
  std::vector<uint8_t> theirs(impatient->RecordLength());
  ASSERT_EQ(impatient->RecordGetNext(nxltNoLock, theirs.data()), 0);
  EXPECT_EQ(impatient->RecordGet(nxltWriteLock, theirs.data()), nxe_RecordLocked);
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(a_, "Carla", 3), 0);
  ASSERT_EQ(dbB_->TransactionStart(false, false), 0);
  // Without a time-out a wait would have no end: answering at all shows that it never waited.
  EXPECT_EQ(impatient->RecordGetNext(nxltNoLock, theirs.data()), nxe_LockTimeout);
  ASSERT_EQ(dbB_->TransactionRollback(), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
}

TEST_P(TwoSessionTest, ARecordChangedInAUserTransactionStaysReservedUntilItEnds) {
  TnxAbstractCursor* impatient = nullptr;
  ASSERT_EQ(dbB_->CursorOpen(impatient, "people", nullptr, 0, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(a_->RecordGetNext(nxltWriteLock, record_.data()), 0);
  ASSERT_EQ(a_->RecordModify(record_.data(), true), 0);
  // Another cursor of the same transaction may lock it.
  TnxAbstractCursor* sameTransaction = OpenCursorWithTimeout(dbA_, 0);
  std::vector<uint8_t> mine(a_->RecordLength());
  ASSERT_EQ(sameTransaction->RecordGetNext(nxltWriteLock, mine.data()), 0);
  ASSERT_EQ(sameTransaction->RecordRelLock(false), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  // ... and after the commit another session may too; before it, it could not.
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(a_->RecordGet(nxltWriteLock, record_.data()), 0);
  ASSERT_EQ(a_->RecordModify(record_.data(), true), 0);
  std::vector<uint8_t> theirs(impatient->RecordLength());
  ASSERT_EQ(impatient->SetToBegin(), 0);
  EXPECT_EQ(impatient->RecordGetNext(nxltWriteLock, theirs.data()), nxe_RecordLocked);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  ASSERT_EQ(impatient->SetToBegin(), 0);
  EXPECT_EQ(impatient->RecordGetNext(nxltWriteLock, theirs.data()), 0);
}

TEST_P(TwoSessionTest, CommitAfterAFailedWriteIsRefusedAndRollbackWorks) {
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(a_, "Carla", 3), 0);
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  int32_t level = -1;
  ASSERT_EQ(dbA_->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(dbA_->TransactionCorrupted(), 0);
  EXPECT_EQ(Insert(a_, "Dario", 4), nxe_TransactionCorrupt);
  EXPECT_EQ(dbA_->TransactionCommit(), nxe_TransactionCorrupt);
  ASSERT_EQ(dbA_->TransactionRollback(), 0);
  EXPECT_EQ(dbA_->TransactionCommit(), nxe_TransactionCorrupt);
  ASSERT_EQ(dbA_->TransactionRollback(), 0);
  EXPECT_EQ(dbA_->TransactionCommit(), nxe_NoTransaction);
  EXPECT_EQ(Names(b_), (std::vector<std::string>{"Anna", "Bruno"}));
}

TEST_P(TwoSessionTest, NestedLevelsCommitIntoTheOuterOneAndRollBackAlone) {
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(a_, "Carla", 3), 0);
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(a_, "Dario", 4), 0);
  ASSERT_EQ(dbA_->TransactionRollback(), 0);
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(a_, "Emma", 5), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  EXPECT_EQ(Names(b_), (std::vector<std::string>{"Anna", "Bruno", "Carla", "Emma"}));
}

TEST_P(TwoSessionTest, FreeingACursorWithTheTableWriteLockFreesItAtOnce) {
  TnxAbstractCursor* impatient = nullptr;
  ASSERT_EQ(dbB_->CursorOpen(impatient, "people", nullptr, 0, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(a_->TableLockAcquire(nxtlWrite), 0);
  int32_t state = -1;
  ASSERT_EQ(impatient->TableLockIsHeld(nxtlWrite, state), 0);
  EXPECT_EQ(state, nxlsLockedByOther);
  EXPECT_EQ(impatient->TableLockAcquire(nxtlWrite), nxe_FileLocked);
  EXPECT_EQ(Insert(impatient, "Carla", 3), nxe_FileLocked);
  delete a_;
  EXPECT_EQ(impatient->TableLockAcquire(nxtlWrite), 0);
  ASSERT_EQ(impatient->TableLockIsHeld(nxtlWrite, state), 0);
  EXPECT_EQ(state, nxlsLockedByUs);
  ASSERT_EQ(impatient->TableLockRelease(nxtlWrite, false), 0);
}

TEST_P(TwoSessionTest, ASessionUsedFromASecondThreadRaises8455AndDoesNothing) {
  // The owner lock is held by this thread while the other thread calls in.
  auto* cursor = a_;
  std::promise<void> inside;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  uint32_t count = 0;
  TnxFilterHandle handle = nullptr;
  std::atomic<bool> once{false};
  ASSERT_EQ(a_->AddCallbackFilter(
                nullptr,
                [&](void*, const uint8_t*) {
                  if (!once.exchange(true)) {
                    inside.set_value();
                    release_future.wait();
                  }
                  return true;
                },
                handle),
            0);
  ASSERT_EQ(a_->FilterActivate(handle), 0);
  auto busy =
      std::async(std::launch::async, [&] { return cursor->GetRecordCountEx(nxrcExact, count); });
  inside.get_future().wait();
  int32_t code = 0;
  try {
    code = Insert(a_, "Intruder", 9);
    ADD_FAILURE() << "no exception, answer " << code;
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_IllegalReentry);
  }
  release.set_value();
  EXPECT_EQ(busy.get(), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(a_->FilterRemove(nullptr), 0);
  EXPECT_EQ(Names(b_), (std::vector<std::string>{"Anna", "Bruno"}));
}

TEST_P(TwoSessionTest, ARefusedWriteInAUserTransactionUndoesItselfAndReleasesWhatItClaimed) {
  TnxAbstractCursor* impatient = nullptr;
  ASSERT_EQ(dbB_->CursorOpen(impatient, "people", nullptr, 0, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(a_->RecordGetNext(nxltNoLock, record_.data()), 0);  // on "Anna", before the claims
  ASSERT_EQ(dbA_->TransactionStart(false, false), 0);
  // A key violation as the transaction's first write: its write claim goes with it.
  EXPECT_EQ(Insert(a_, "Copy", 1), nxe_KeyViolation);
  EXPECT_EQ(Insert(impatient, "Dario", 4), 0) << "the refused write kept the table claimed";
  ASSERT_EQ(a_->RecordGet(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(NameOf(a_->GetDictionary(), record_.data()), "Anna");
  // A BLOB written, then a write past its end refused: the written bytes stay, and the
  // table stays claimed by the writes that went through.
  uint64_t blob = 0;
  ASSERT_EQ(a_->BlobCreate(blob), 0);
  const uint8_t bytes[] = {'m', 'e', 'm'};
  ASSERT_EQ(a_->BlobWrite(blob, 0, 3, bytes), 0);
  EXPECT_EQ(a_->BlobWrite(blob, 10, 3, bytes), nxe_InvalidBlobOffset);
  EXPECT_EQ(Insert(impatient, "Emma", 5), nxe_LockTimeout);
  std::vector<uint8_t> carla = PersonRecord(a_->GetDictionary(), "Carla", 3);
  uint8_t number[8];
  putU64(number, blob);
  a_->GetDictionary().SetField(carla.data(), kMemo, number);
  ASSERT_EQ(a_->RecordInsert(nxltNoLock, carla.data()), 0);
  EXPECT_EQ(Insert(a_, "Copy", 3), nxe_KeyViolation);
  ASSERT_EQ(dbA_->TransactionCommit(), 0);
  EXPECT_EQ(Names(b_), (std::vector<std::string>{"Anna", "Bruno", "Dario", "Carla"}));
  uint32_t length = 0;
  ASSERT_EQ(b_->BlobGetLength(blob, length), 0);
  EXPECT_EQ(length, 3u);
}

INSTANTIATE_TEST_SUITE_P(IdFields, TwoSessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AutoIncrementId" : "PlainId";
                         });

// Fails the n-th read from now on (0: none).
class FailingReads : public platform::ForwardingFileSystem {
 public:
  void FailRead(int n) {
    countdown_ = n;
    fired_ = false;
  }
  bool Fired() const { return fired_; }
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    if (countdown_ > 0 && --countdown_ == 0) {
      fired_ = true;
      return EIO;
    }
    return ForwardingFileSystem::ReadAt(fd, buffer, count, position, done);
  }

 private:
  int countdown_ = 0;
  bool fired_ = false;
};

class HalfWayTest : public ::testing::TestWithParam<bool> {};

// The 1st, 2nd, ... read of an insert (its memo BLOB created and written, then the record)
// into a table not yet cached fails, until an insert goes through (with an auto-increment
// field the read of the counter too). The insert runs in a nested
// level of a transaction that has written another table. However it fails, what commits is the
// table before the insert or with the whole insert: the table checks clean, every index holds a
// key for every record, and a record inserted has its memo; the outer level commits its own
// write once the failed level is rolled back.
TEST_P(HalfWayTest, AnInsertFailingHalfWayInAUserTransactionNeverCommitsHalfOfIt) {
  ostrevia_test::ScratchDir dir;
  const std::string path = dir.File("people.nx1");
  {
    ServerOnDirectory server = OpenServerOn(dir.Path());
    TnxAbstractDatabase* database = server.database;
    ASSERT_NE(database, nullptr);
    ASSERT_EQ(database->TableCreate(false, "people", *PeopleDictionary(true, GetParam())), 0);
    ASSERT_EQ(database->TableCreate(false, "others", *PeopleDictionary(true, GetParam())), 0);
    TnxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(database->CursorOpen(cursor, "people", nullptr, 2000, nxsmShared, nxomReadWrite), 0);
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> record =
          PersonRecord(cursor->GetDictionary(), "n" + std::to_string(i), i);
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data()), 0);
    }
    ASSERT_EQ(database->TransactionCommit(), 0);
    delete server.session;
  }
  const std::string memo(3000, 'm');
  const std::string pristine = dir.File("pristine.nx1");
  std::filesystem::copy_file(path, pristine);
  uint32_t rounds = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " fails");
    ++rounds;
    std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
    FailingReads files;
    int32_t inserted = -1;
    int32_t committed = -1;
    {
      ServerOnDirectory server = OpenServerOn(dir.Path(), &files);
      TnxAbstractDatabase* database = server.database;
      ASSERT_NE(database, nullptr);
      TnxAbstractCursor* cursor = nullptr;
      ASSERT_EQ(database->CursorOpen(cursor, "people", nullptr, 2000, nxsmShared, nxomReadWrite),
                0);
      TnxAbstractCursor* others = nullptr;
      ASSERT_EQ(database->CursorOpen(others, "others", nullptr, 2000, nxsmShared, nxomReadWrite),
                0);
      ASSERT_EQ(database->TransactionStart(false, false), 0);
      std::vector<uint8_t> outer = PersonRecord(others->GetDictionary(), "Outer", n);
      ASSERT_EQ(others->RecordInsert(nxltNoLock, outer.data()), 0);
      ASSERT_EQ(database->TransactionStart(false, false), 0);
      std::vector<uint8_t> record = PersonRecord(cursor->GetDictionary(), "New", 1000);
      files.FailRead(n);
      uint64_t blob = 0;
      inserted = cursor->BlobCreate(blob);
      if (inserted == 0) {
        inserted = cursor->BlobWrite(blob, 0, static_cast<uint32_t>(memo.size()),
                                     reinterpret_cast<const uint8_t*>(memo.data()));
      }
      if (inserted == 0) {
        uint8_t number[8];
        putU64(number, blob);
        cursor->GetDictionary().SetField(record.data(), kMemo, number);
        inserted = cursor->RecordInsert(nxltNoLock, record.data());
      }
      const bool fired = files.Fired();
      files.FailRead(0);
      committed = database->TransactionCommit();
      if (committed != 0) {
        EXPECT_EQ(committed, nxe_TransactionCorrupt);
        EXPECT_NE(inserted, 0);
        EXPECT_EQ(database->TransactionRollback(), 0);
      }
      EXPECT_EQ(database->TransactionCommit(), 0) << "the outer level";
      delete server.session;
      if (!fired) {
        EXPECT_EQ(inserted, 0);
        EXPECT_EQ(committed, 0);
      }
      if (!fired || n > 1000) n = -1;
    }
    auto store = TnxTableStore::Open(path);
    EXPECT_EQ(store->Check(), std::vector<std::string>{});
    const uint32_t records = store->RecordCount();
    EXPECT_EQ(records, inserted == 0 && committed == 0 ? 301u : 300u);
    // The auto-increment value of an insert that did not commit is not used up.
    if (GetParam()) {
      EXPECT_EQ(store->Table().AutoIncEngine().AutoIncValue(nullptr), records);
    }
    for (int32_t i = 0; i < store->Indices().IndexCount(); ++i) {
      EXPECT_EQ(store->Indices().IndexEngine(i).KeyCount(nullptr), records) << "index " << i;
    }
    store->ForEachInIndexOrder(0, [&](uint64_t, const uint8_t* stored) {
      if (NameOf(store->Dictionary(), stored) == "New") {
        EXPECT_EQ(store->ReadBlobField(stored, kMemo), memo);
      }
      return true;
    });
    if (n < 0) {
      EXPECT_EQ(TnxTableStore::Open(dir.File("others.nx1"))->RecordCount(), rounds);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IdFields, HalfWayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AutoIncrementId" : "PlainId";
                         });

}  // namespace
}  // namespace tessera::server_test
