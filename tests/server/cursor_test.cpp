// Cursor operations: navigation, writes, revisions, bookmarks, keys, ranges, counts, batches
// and BLOBs, as tables of the cases that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "infra/str_format.h"
#include "server/server_test_support.h"

namespace tessera::server_test {
namespace {

// Fixture for tests that start from an empty people table. GoogleTest builds a new fixture object
// for each test, so both pointers are set again by SetUp and a test starts with none of the
// records, index switches or filters another test left on its cursor.
class CursorTest : public ServerFixture {
 protected:
  // The base set-up has to come first and the database before the cursor, because CreatePeople
  // builds the table in the database it is handed. Derived fixtures call this one before they
  // insert anything.
  void SetUp() override {
    ServerFixture::SetUp();
    database_ = OpenDatabase();
    cursor_ = CreatePeople(database_);
  }
  TnxAbstractDatabase* database_ = nullptr;
  TnxAbstractCursor* cursor_ = nullptr;
};

// With no records the cursor can only stand at one of the two ends. The step forwards leaves it at
// the end, the step backwards at the beginning, and RecordGet then answers the code of that
// position instead of filling the buffer.
TEST_F(CursorTest, EmptyTableAnswersEndThenBeginning) {
  std::vector<uint8_t> record(cursor_->RecordLength());
  EXPECT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), nxe_EOF);
  EXPECT_EQ(cursor_->RecordGetPrior(nxltNoLock, record.data()), nxe_BOF);
  EXPECT_EQ(cursor_->RecordGet(nxltNoLock, record.data()), nxe_BOF);
}

// The codes 3, 1, 2 are given so that insertion, name and code order all differ: Rossi, Bianchi,
// Verdi as inserted, Bianchi, Rossi, Verdi by name and Bianchi (1), Verdi (2), Rossi (3) by code.
// A switch that silently kept the previous index would therefore show.
TEST_F(CursorTest, InsertedRecordsComeBackInIndexOrder) {
  ASSERT_EQ(Insert(cursor_, "Rossi", 3), 0);
  ASSERT_EQ(Insert(cursor_, "Bianchi", 1), 0);
  ASSERT_EQ(Insert(cursor_, "Verdi", 2), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Rossi", "Bianchi", "Verdi"}));
  ASSERT_EQ(cursor_->SwitchToIndex("ByName", 0, false), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Bianchi", "Rossi", "Verdi"}));
  // An empty name makes the number choose the index; the call before chose by name.
  ASSERT_EQ(cursor_->SwitchToIndex("", kByCode, false), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Bianchi", "Verdi", "Rossi"}));
  // Index -1 walks the table without an index. Only the number of records is checked, so the test
  // does not depend on the order in which they are stored.
  ASSERT_EQ(cursor_->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(Names(cursor_).size(), 3u);
  uint32_t count = 0;
  EXPECT_EQ(cursor_->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace tessera::server_test

namespace tessera::server_test {
namespace {

// Fixture with five known records. Code order and name order are exact opposites, so a walk along
// the wrong index gives a visibly reversed result. The inserts also use up the auto-increment
// values 1 to 5, on which later tests rely.
class FilledCursorTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    // Codes 10, 20, ... 50 with names that sort the other way round.
    const char* names[] = {"Emma", "Dario", "Carla", "Bruno", "Anna"};
    // Gives Emma 10, Dario 20, Carla 30, Bruno 40 and Anna 50. The gaps of ten leave room for
    // searches that fall between two records, such as 35, and for new codes that collide with
    // none.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert(cursor_, names[i], (i + 1) * 10), 0);
    record_.resize(cursor_->RecordLength());
  }
  const TnxDataDictionary& Dict() const { return cursor_->GetDictionary(); }
  // Key values are passed to the cursor as a whole record image, not as a packed key. Only the
  // field of the index in use has to be filled: a code for ByCode, or code 0 and a name for
  // ByName.
  std::vector<uint8_t> Key(int32_t code, const std::string& name = "") const {
    return PersonRecord(Dict(), name, code);
  }
  // Buffer shared by the steps of a test and overwritten by each successful read. A record that is
  // needed after the next read has to be kept in a buffer of its own, as the tests do with
  // "following" or "theirs".
  std::vector<uint8_t> record_;
};

// Counts the record reads notified to the extenders it gives every cursor made while it is
// registered.
class ReadCounter : public TnxBaseEngineMonitor {
 public:
  // Called for the objects the engine creates while the monitor is registered. Anything that is
  // not a cursor gets no extender, so nothing but cursor notifications can reach the counter.
  std::unique_ptr<TnxBaseServerExtender> CreateExtender(
      TnxExtendableServerObject& object) override {
    if (dynamic_cast<TnxAbstractCursor*>(&object) == nullptr) return nullptr;
    return std::make_unique<Extender>(*this);
  }
  int reads = 0;

 private:
  struct Extender : TnxBaseServerExtender {
    explicit Extender(ReadCounter& counter) : counter(counter) {}
    // Looks only at the notification that follows a read, so a read announced both before and
    // after it counts once. The answer 0 reports no error for the operation.
    int32_t Notify(TnxExtendableServerObject&, int32_t operation, bool before,
                   std::span<const TnxExtenderArgument>) override {
      if (operation == nxopRecordRead && !before) ++counter.reads;
      return 0;
    }
    // A reference to the monitor, not a copy, so that the extenders of several cursors would add
    // to one total. The monitor must therefore outlive every cursor that carries such an extender.
    ReadCounter& counter;
  };
};

// A walk along a range: each record read is notified to the cursor's extenders (none for a
// cursor without them), the step past the end answers its code with the code's message, and
// the next successful call clears the message again.
TEST_F(FilledCursorTest, ReadsAreNotifiedAndEachAnswerSetsTheMessage) {
  // The monitor is registered just around OpenCursor. cursor_ was made earlier in SetUp and so has
  // no extender, while "watched" gets one and keeps it after RemoveMonitor. The same walk can then
  // be compared with and without notifications.
  ReadCounter counter;
  engine_->AddMonitor(&counter);
  TnxAbstractCursor* watched = OpenCursor(database_);
  engine_->RemoveMonitor(&counter);
  for (TnxAbstractCursor* cursor : {cursor_, watched}) {
    SCOPED_TRACE(cursor == watched ? "with an extender" : "without extenders");
    // Both passes share the counter, so it starts at zero for each cursor.
    counter.reads = 0;
    ASSERT_EQ(cursor->SwitchToIndex("", kByCode, false), 0);
    const std::vector<uint8_t> low = Key(20);
    const std::vector<uint8_t> high = Key(40);
    ASSERT_EQ(cursor->SetRange(low.data(), 1, 0, true, high.data(), 1, 0, true), 0);
    std::vector<int32_t> codes;
    // The range 20 to 40 includes both ends, so three steps succeed and the fourth ends the loop
    // with nxe_EOF. That fourth step returns no record and is not counted, which is why the total
    // below is 3 and not 4.
    while (cursor->RecordGetNext(nxltNoLock, record_.data()) == 0) {
      EXPECT_EQ(cursor->LastErrorMessage(), "");
      codes.push_back(CodeOf(Dict(), record_.data()));
    }
    EXPECT_EQ(codes, (std::vector<int32_t>{20, 30, 40}));
    EXPECT_EQ(counter.reads, cursor == watched ? 3 : 0);
    const std::string endMessage = cursor->LastErrorMessage();
    // Only the tail of the message, the code between a slash and a closing bracket, is compared,
    // so the wording before it may change.
    EXPECT_NE(endMessage.find(nxFormat("/%d]", nxe_EOF)), std::string::npos) << endMessage;
    EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record_.data()), nxe_EOF);
    EXPECT_EQ(cursor->LastErrorMessage(), endMessage);
    // The repeated step past the end did not move the cursor further, so one step back lands on
    // the last record of the range. It is a fourth successful read and it clears the message.
    EXPECT_EQ(cursor->RecordGetPrior(nxltNoLock, record_.data()), 0);
    EXPECT_EQ(cursor->LastErrorMessage(), "");
    EXPECT_EQ(counter.reads, cursor == watched ? 4 : 0);
  }
  // The extender of this cursor refers to the local counter, so the cursor has to go before the
  // counter leaves scope.
  delete watched;
}

// The insert writes the value it used into the caller's buffer as well as into the table, so both
// are checked: first the record passed in, then the one read back at the cursor's new position.
TEST_F(FilledCursorTest, AutoIncrementTakesNextValueForNullOrZeroAndKeepsAGivenOne) {
  struct Case {
    const char* what;
    bool setValue;
    uint32_t value;
    uint32_t expected;
  };
  // The fixture has drawn 1 to 5, so a null Id becomes 6 and a zero becomes 7, while 500 is stored
  // as given. The codes of the new records are 100 plus the expected value, 106, 107 and 600,
  // which keeps them unique.
  const Case cases[] = {{"null", false, 0, 6}, {"zero", true, 0, 7}, {"given", true, 500, 500}};
  for (const Case& c : cases) {
    std::vector<uint8_t> record =
        PersonRecord(Dict(), c.what, 100 + static_cast<int32_t>(c.expected));
    if (c.setValue) {
      uint8_t bytes[4];
      putU32(bytes, c.value);
      Dict().SetField(record.data(), kId, bytes);
    }
    ASSERT_EQ(cursor_->RecordInsert(nxltNoLock, record.data()), 0) << c.what;
    EXPECT_EQ(U32Of(Dict(), record.data(), kId), c.expected) << c.what;
    ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), 0);
    EXPECT_EQ(U32Of(Dict(), record_.data(), kId), c.expected) << c.what;
  }
}

// The defaults an insert writes into null fields: a constant, an empty value and today's date
// (the local time is read for the last only); a field given a value keeps it.
TEST_F(CursorTest, InsertWritesTheDefaultsOfNullFieldsOnly) {
  // Builds the same three fields for both tables; only the "dated" one gets a default for Day. In
  // "constants" a Day left null must therefore stay null, which shows that null fields without a
  // default are not touched.
  const auto dictionary = [](bool today) {
    auto d = std::make_unique<TnxDataDictionary>();
    d->AddField("Count", "", TnxFieldType::nxtInt32, 0);
    d->AddField("Spare", "", TnxFieldType::nxtInt32, 0);
    d->AddField("Day", "", TnxFieldType::nxtDate, 0);
    const uint8_t seven[4] = {7, 0, 0, 0};
    // SetDefaultValue creates the descriptor from its class name and returns it through a more
    // general type. The cast is valid only as long as the type named here matches the class name
    // in the string.
    static_cast<TnxConstDefaultValueDescriptor*>(
        d->FieldDescriptor(0)->SetDefaultValue("TnxConstDefaultValueDescriptor"))
        ->SetValue(seven);
    d->FieldDescriptor(1)->SetDefaultValue("TnxEmptyDefaultValueDescriptor");
    if (today) d->FieldDescriptor(2)->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
    d->Prepare();
    return d;
  };
  ASSERT_EQ(database_->TableCreate(false, "constants", *dictionary(false)), 0);
  ASSERT_EQ(database_->TableCreate(false, "dated", *dictionary(true)), 0);
  struct Case {
    const char* table;
    bool giveCount;
    bool giveDay;
    bool dayIsToday;  // else null, or the given 12345
  };
  // Rows one and two leave everything null, then give both values: Count is stored as 7 and then
  // 99, Day as null and then 12345. The last row is the telling one for dates, since 12345 must
  // survive in the table where Day has a default.
  const Case cases[] = {
      {"constants", false, false, false}, {"constants", true, true, false},
      {"dated", false, false, true},      {"dated", true, false, true},
      {"dated", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.giveCount ? " count given" : "") +
                 (c.giveDay ? " day given" : ""));
    TnxAbstractCursor* cursor = OpenCursor(database_, c.table);
    const TnxDataDictionary& dict = cursor->GetDictionary();
    std::vector<uint8_t> record(cursor->RecordLength());
    dict.InitRecord(record.data());
    uint8_t bytes[4];
    if (c.giveCount) {
      putU32(bytes, 99);
      dict.SetField(record.data(), 0, bytes);
    }
    if (c.giveDay) {
      putU32(bytes, 12345);
      dict.SetField(record.data(), 2, bytes);
    }
    // The date is read before and after the insert, and the stored day may be either or lie
    // between them. A single reading would make the test fail when midnight passes during the
    // insert.
    const int32_t before = CurrentLocalNow().dayNumber;
    ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data()), 0);
    const int32_t after = CurrentLocalNow().dayNumber;
    std::vector<uint8_t> stored(cursor->RecordLength());
    ASSERT_EQ(cursor->RecordGet(nxltNoLock, stored.data()), 0);
    EXPECT_EQ(U32Of(dict, stored.data(), 0), c.giveCount ? 99u : 7u);
    // An empty default is not the same as null: Spare has to be a real zero. Reading the number
    // alone would not prove that, so the null flag is checked first.
    EXPECT_FALSE(dict.IsNull(stored.data(), 1));
    EXPECT_EQ(U32Of(dict, stored.data(), 1), 0u);
    if (c.dayIsToday) {
      const auto day = static_cast<int32_t>(U32Of(dict, stored.data(), 2));
      EXPECT_GE(day, before);
      EXPECT_LE(day, after);
    } else if (c.giveDay) {
      EXPECT_EQ(U32Of(dict, stored.data(), 2), 12345u);
    } else {
      EXPECT_TRUE(dict.IsNull(stored.data(), 2));
    }
    delete cursor;
  }
}

// Inserts drawing an auto-increment value inside a user transaction, refused for each reason
// that refuses an insert: a refusal draws nothing (the caller's record holds the value the draw
// would have given, and the next insert gets it), the unique check sees the value to be drawn,
// and the transaction commits what went through.
TEST_F(CursorTest, RefusedAutoIncrementInsertsInAUserTransactionDrawNothing) {
  auto d = std::make_unique<TnxDataDictionary>();
  d->AddField("Id", "", TnxFieldType::nxtAutoInc, 0);
  d->AddField("Name", "", TnxFieldType::nxtShortString, 20);
  d->AddField("Code", "", TnxFieldType::nxtInt32, 0);
  // Id is required and yet left null by the inserts that draw a value. The first case succeeds, so
  // the value to be drawn must already stand in the field when required fields are checked.
  d->FieldDescriptor(0)->SetRequired(true);
  d->FieldDescriptor(1)->SetRequired(true);
  auto* byId = d->AddIndex("ById", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(byId->KeyDescriptor())->AddKeyField(0);
  auto* byCode = d->AddIndex("ByCode", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(byCode->KeyDescriptor())->AddKeyField(2);
  d->Prepare();
  ASSERT_EQ(database_->TableCreate(false, "tickets", *d), 0);
  TnxAbstractCursor* tickets = OpenCursor(database_, "tickets");
  const TnxDataDictionary& dict = tickets->GetDictionary();
  // Builds a record in which a null name or an id of 0 leaves the field null. The first provokes
  // the refusal for a required field, the second makes the insert draw an auto-increment value.
  const auto ticket = [&](const char* name, int32_t code, uint32_t id) {
    std::vector<uint8_t> record(static_cast<size_t>(dict.RecordLength()));
    dict.InitRecord(record.data());
    uint8_t bytes[4];
    if (id != 0) {
      putU32(bytes, id);
      dict.SetField(record.data(), 0, bytes);
    }
    if (name != nullptr) {
      // A short string field of 20 characters takes 21 bytes, one of them for the length.
      std::vector<uint8_t> text(21, 0);
      PutShortStringField(text.data(), 20, name);
      dict.SetField(record.data(), 1, text.data());
    }
    putU32(bytes, static_cast<uint32_t>(code));
    dict.SetField(record.data(), 2, bytes);
    return record;
  };
  struct Case {
    const char* what;
    const char* name;
    int32_t code;
    uint32_t givenId;
    uint32_t setCounter;  // AutoIncSet before the insert (0: none)
    int32_t answer;
    uint32_t idInRecord;  // the Id field of the caller's record afterwards
    uint32_t counter;     // AutoIncGet afterwards
  };
  // The rows build on each other and must stay in this order. After 1 is drawn, 2 is given by hand
  // without moving the counter, so the next draw would be 2 and collides with "b". Setting the
  // counter to 2 gets past it: the next insert gets 3, the refused one after it shows 4 but leaves
  // the counter at 3, and the last one really takes 4.
  const Case cases[] = {
      {"drawn", "a", 10, 0, 0, 0, 1, 1},
      {"given", "b", 20, 2, 0, 0, 2, 1},
      {"name missing", nullptr, 30, 0, 0, nxe_FieldValueRequired, 2, 1},
      {"code taken", "c", 10, 0, 0, nxe_KeyViolation, 2, 1},
      {"value to be drawn taken", "d", 40, 0, 0, nxe_KeyViolation, 2, 1},
      {"drawn after the counter moved on", "e", 50, 0, 2, 0, 3, 3},
      {"name missing again", nullptr, 60, 0, 0, nxe_FieldValueRequired, 4, 3},
      {"drawn after refusals", "f", 70, 0, 0, 0, 4, 4},
  };
  // One transaction spans all the cases, so each refused insert has to undo its own work without
  // ending the transaction or losing the tickets accepted before it.
  ASSERT_EQ(database_->TransactionStart(false, false), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setCounter != 0) {
      ASSERT_EQ(tickets->AutoIncSet(c.setCounter), 0);
    }
    std::vector<uint8_t> record = ticket(c.name, c.code, c.givenId);
    EXPECT_EQ(tickets->RecordInsert(nxltNoLock, record.data()), c.answer);
    EXPECT_EQ(getU32(dict.FieldPtr(record.data(), 0)), c.idInRecord);
    uint32_t counter = 0;
    ASSERT_EQ(tickets->AutoIncGet(counter), 0);
    EXPECT_EQ(counter, c.counter);
  }
  ASSERT_EQ(database_->TransactionCommit(), 0);
  // Walks the Id index after the commit. Four of the eight inserts were accepted, and their values
  // 1 to 4 have no gap, although refusals happened in between.
  std::vector<uint32_t> ids;
  std::vector<uint8_t> stored(tickets->RecordLength());
  ASSERT_EQ(tickets->SwitchToIndex("ById", 0, false), 0);
  tickets->SetToBegin();
  while (tickets->RecordGetNext(nxltNoLock, stored.data()) == 0) {
    ids.push_back(getU32(dict.FieldPtr(stored.data(), 0)));
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
  // A value drawn in a transaction rolled back is drawn again.
  ASSERT_EQ(database_->TransactionStart(false, false), 0);
  // The counter stands at 4, so this insert draws 5. The rollback takes back both the record and
  // the draw, which is why the same code 80 is accepted again below and receives 5 once more.
  std::vector<uint8_t> undone = ticket("g", 80, 0);
  ASSERT_EQ(tickets->RecordInsert(nxltNoLock, undone.data()), 0);
  EXPECT_EQ(getU32(dict.FieldPtr(undone.data(), 0)), 5u);
  ASSERT_EQ(database_->TransactionRollback(), 0);
  std::vector<uint8_t> again = ticket("g", 80, 0);
  ASSERT_EQ(tickets->RecordInsert(nxltNoLock, again.data()), 0);
  EXPECT_EQ(getU32(dict.FieldPtr(again.data(), 0)), 5u);
}

// Code 30 already belongs to Carla, so the insert fails on the code index. The count of 5 shows
// that no record stays in the table when one of its keys is refused.
TEST_F(FilledCursorTest, KeyViolationLeavesNothingBehind) {
  EXPECT_EQ(Insert(cursor_, "Copy", 30), nxe_KeyViolation);
  uint32_t count = 0;
  ASSERT_EQ(cursor_->GetRecordCount(count), 0);
  EXPECT_EQ(count, 5u);
  // The key violation inside a user transaction undoes itself; the transaction goes on.
  ASSERT_EQ(database_->TransactionStart(false, false), 0);
  // Code 40 is taken by Bruno and 60 is free. The refusal must leave the transaction usable, so
  // after the commit the count rises by exactly one, from 5 to 6.
  EXPECT_EQ(Insert(cursor_, "Copy", 40), nxe_KeyViolation);
  EXPECT_EQ(Insert(cursor_, "Fresh", 60), 0);
  ASSERT_EQ(database_->TransactionCommit(), 0);
  ASSERT_EQ(cursor_->GetRecordCount(count), 0);
  EXPECT_EQ(count, 6u);
}

// Changes are guarded by the revision field carried in the record itself. Both cursors read the
// same record; the first RecordModify raises its revision to 1, so the buffer the other cursor
// still holds is out of date and its change is refused instead of overwriting "Changed".
TEST_F(FilledCursorTest, ModifyOfARecordChangedByAnotherCursorAnswers10259) {
  TnxAbstractCursor* other = OpenCursor(database_);
  ASSERT_EQ(cursor_->SetToBegin(), 0);
  ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
  std::vector<uint8_t> theirs(cursor_->RecordLength());
  ASSERT_EQ(other->RecordGetNext(nxltNoLock, theirs.data()), 0);
  std::vector<uint8_t> text(21, 0);
  PutShortStringField(text.data(), 20, "Changed");
  Dict().SetField(theirs.data(), kName, text.data());
  ASSERT_EQ(other->RecordModify(theirs.data(), true), 0);
  EXPECT_EQ(U32Of(Dict(), theirs.data(), kRev), 1u);
  PutShortStringField(text.data(), 20, "Mine");
  Dict().SetField(record_.data(), kName, text.data());
  EXPECT_EQ(cursor_->RecordModify(record_.data(), true), nxe_RecordChanged);
  // Reading the record again replaces the whole buffer, the outdated revision included. That also
  // discards the new name, so it has to be set once more before the retry, which then raises the
  // revision to 2.
  ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(NameOf(Dict(), record_.data()), "Changed");
  // With the current revision the change goes through.
  Dict().SetField(record_.data(), kName, text.data());
  EXPECT_EQ(cursor_->RecordModify(record_.data(), true), 0);
  EXPECT_EQ(U32Of(Dict(), record_.data(), kRev), 2u);
}

// Runs the same steps in storage order and on two indexes. After a delete the cursor stands in the
// gap: RecordGet answers nxe_RecDeleted however often it is asked, and the next step returns the
// record that followed the deleted one without skipping it.
TEST_F(FilledCursorTest, DeleteLeavesTheCursorBetweenRecords) {
  for (int32_t index : {-1, kByName, kByCode}) {
    ASSERT_EQ(cursor_->SwitchToIndex("", index, false), 0);
    ASSERT_EQ(cursor_->SetToBegin(), 0);
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
    const std::string deleted = NameOf(Dict(), record_.data());
    std::vector<uint8_t> following(cursor_->RecordLength());
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, following.data()), 0);
    // The step forwards was only there to learn which record follows. This step back makes the
    // second record current again, so that it is the one deleted.
    ASSERT_EQ(cursor_->RecordGetPrior(nxltNoLock, record_.data()), 0);
    ASSERT_EQ(cursor_->RecordDelete(nullptr), 0) << index;
    EXPECT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), nxe_RecDeleted) << index;
    EXPECT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), nxe_RecDeleted) << index;
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0) << index;
    EXPECT_EQ(NameOf(Dict(), record_.data()), NameOf(Dict(), following.data())) << index;
    EXPECT_NE(NameOf(Dict(), record_.data()), deleted);
    // Puts a record of the same name back, so that each pass starts with five. The code is 1000
    // plus the index number, for example 999 for index -1, and so differs from pass to pass.
    ASSERT_EQ(Insert(cursor_, deleted, 1000 + index), 0);
  }
}

TEST_F(FilledCursorTest, BookmarksReturnToTheRecordAndRefuseForeignOnes) {
  ASSERT_EQ(cursor_->SwitchToIndex("ByName", 0, false), 0);
  ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
  ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);  // "Bruno"
  std::vector<uint8_t> mark(cursor_->BookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(mark.data(), static_cast<uint32_t>(mark.size())), 0);
  // A buffer size that is too small is refused. The bookmark taken a line earlier is used again
  // below, so the refused call must not have written into it.
  EXPECT_EQ(cursor_->GetBookmark(mark.data(), 10), nxe_InvalidParameter);
  ASSERT_EQ(cursor_->SetToEnd(), 0);
  ASSERT_EQ(cursor_->SetToBookmark(mark.data(), static_cast<uint32_t>(mark.size())), 0);
  ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(NameOf(Dict(), record_.data()), "Bruno");
  ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(NameOf(Dict(), record_.data()), "Carla");
  std::vector<uint8_t> later(cursor_->BookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(later.data(), static_cast<uint32_t>(later.size())), 0);
  // Starts at a value that no comparison gives, so the check below fails if the call leaves it
  // unset. Bruno comes before Carla in name order, hence -1.
  int32_t comparison = 5;
  ASSERT_EQ(cursor_->CompareBookmarks(mark.data(), later.data(), static_cast<uint32_t>(mark.size()),
                                      comparison),
            0);
  EXPECT_EQ(comparison, -1);
  ASSERT_EQ(cursor_->CompareBookmarks(later.data(), later.data(),
                                      static_cast<uint32_t>(mark.size()), comparison),
            0);
  EXPECT_EQ(comparison, 0);

  // Each case can damage a copy of the bookmark, change the state of the cursor, or both. The
  // undamaged bookmark is copied afresh for each case, so the damage does not add up.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    std::function<void()> before;
  };
  // The index switch has to stay the last case. The cursor remains on ByCode afterwards, so any
  // later case would be refused because of the index and no longer because of its own damage.
  const Case cases[] = {
      {"checksum", [](std::vector<uint8_t>& b) { b[30] ^= 1; }, [] {}},
      {"too short", [](std::vector<uint8_t>& b) { b.resize(20); }, [] {}},
      {"another index", [](std::vector<uint8_t>&) {},
       [&] { ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> spoilt = mark;
    c.spoil(spoilt);
    c.before();
    EXPECT_EQ(cursor_->SetToBookmark(spoilt.data(), static_cast<uint32_t>(spoilt.size())),
              nxe_BookmarkMismatch)
        << c.what;
  }
}

// Returning to the bookmark still succeeds after its record is gone; only reading there answers
// nxe_RecDeleted. The position survives as a gap, and the next step gives the record that
// followed. This is checked on indexes and in storage order.
TEST_F(FilledCursorTest, ABookmarkOfARecordDeletedMeanwhileAnswers8708) {
  for (int32_t index : {0, kByName, -1}) {
    ASSERT_EQ(cursor_->SwitchToIndex("", index, false), 0);
    ASSERT_EQ(cursor_->SetToBegin(), 0);
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);
    std::vector<uint8_t> mark(cursor_->BookmarkSize());
    ASSERT_EQ(cursor_->GetBookmark(mark.data(), static_cast<uint32_t>(mark.size())), 0);
    std::vector<uint8_t> following(cursor_->RecordLength());
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, following.data()), 0);
    // Another cursor deletes the bookmarked record.
    TnxAbstractCursor* other = OpenCursor(database_);
    ASSERT_EQ(other->SwitchToIndex("", index, false), 0);
    // A bookmark is not tied to the cursor that made it: another cursor on the same table accepts
    // it, provided that it was switched to the same index first.
    ASSERT_EQ(other->SetToBookmark(mark.data(), static_cast<uint32_t>(mark.size())), 0);
    ASSERT_EQ(other->RecordDelete(nullptr), 0);
    delete other;
    ASSERT_EQ(cursor_->SetToBookmark(mark.data(), static_cast<uint32_t>(mark.size())), 0);
    EXPECT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), nxe_RecDeleted) << index;
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0) << index;
    EXPECT_EQ(NameOf(Dict(), record_.data()), NameOf(Dict(), following.data())) << index;
    // Restores the number of records for the next pass. Names may repeat but codes may not, so the
    // code is derived from the index number.
    ASSERT_EQ(Insert(cursor_, "Again", 2000 + index), 0);
  }
}

// The cursor is placed beside the record found, not on it: the First modes stop just before it, so
// a step forwards returns it, and the Last modes just after it, so a step backwards does. Each
// case therefore steps in the direction that fits its mode.
TEST_F(FilledCursorTest, SetToKeyPositionsBeforeOrAfterTheFoundRecord) {
  ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
  struct Case {
    TnxIndexSearchMode mode;
    int32_t code;
    int32_t answer;
    bool forward;      // step after positioning
    int32_t stepCode;  // code of the record the step returns (0: the step answers end)
  };
  // Two rows cover a search without a match. FirstEqual 35 answers nxe_RecordNotFound and leaves
  // the cursor at the end, so the step back gives 50. FirstGreater 50 answers 0 although nothing
  // follows, and only the step forwards reports nxe_EOF.
  const Case cases[] = {
      {TnxIndexSearchMode::FirstEqual, 30, 0, true, 30},
      {TnxIndexSearchMode::FirstEqual, 35, nxe_RecordNotFound, false, 50},
      {TnxIndexSearchMode::FirstGreaterOrEqual, 35, 0, true, 40},
      {TnxIndexSearchMode::FirstGreater, 30, 0, true, 40},
      {TnxIndexSearchMode::LastEqual, 30, 0, false, 30},
      {TnxIndexSearchMode::LastLessOrEqual, 35, 0, false, 30},
      {TnxIndexSearchMode::LastLess, 30, 0, false, 20},
      {TnxIndexSearchMode::FirstGreater, 50, 0, true, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> key = Key(c.code);
    EXPECT_EQ(cursor_->SetToKey(c.mode, 0, 0, key.data()), c.answer) << static_cast<int>(c.mode);
    const int32_t step = c.forward ? cursor_->RecordGetNext(nxltNoLock, record_.data())
                                   : cursor_->RecordGetPrior(nxltNoLock, record_.data());
    if (c.stepCode == 0) {
      EXPECT_EQ(step, c.forward ? nxe_EOF : nxe_BOF);
    } else {
      ASSERT_EQ(step, 0) << static_cast<int>(c.mode) << " " << c.code;
      EXPECT_EQ(CodeOf(Dict(), record_.data()), c.stepCode) << static_cast<int>(c.mode);
    }
  }
  // Without an index there is no key to search by, so the call is refused whatever the key holds.
  EXPECT_EQ(cursor_->SwitchToIndex("", -1, false), 0);
  const std::vector<uint8_t> key = Key(10);
  EXPECT_EQ(cursor_->SetToKey(TnxIndexSearchMode::FirstEqual, 0, 0, key.data()),
            nxe_NoAssociatedIndex);
}

TEST_F(FilledCursorTest, RangesLimitNavigationAndCounts) {
  ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
  struct Case {
    int32_t start;  // 0: open
    bool startInclusive;
    int32_t end;  // 0: open
    bool endInclusive;
    std::vector<int32_t> codes;
  };
  // A bound of 0 stands for an open side and is passed as a null pointer. The exclusive range 20
  // to 40 keeps only 30, a bound of 35 that no record has starts at 40, and a range from 60 is
  // valid but empty.
  const Case cases[] = {
      {20, true, 40, true, {20, 30, 40}},
      {20, false, 40, false, {30}},
      {0, true, 30, true, {10, 20, 30}},
      {35, true, 0, true, {40, 50}},
      {60, true, 0, true, {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> start = Key(c.start);
    const std::vector<uint8_t> end = Key(c.end);
    ASSERT_EQ(cursor_->SetRange(c.start ? start.data() : nullptr, 0, 0, c.startInclusive,
                                c.end ? end.data() : nullptr, 0, 0, c.endInclusive),
              0);
    std::vector<int32_t> forward;
    // No SetToBegin is needed here, because SetRange leaves the cursor before the first record of
    // the new range.
    while (cursor_->RecordGetNext(nxltNoLock, record_.data()) == 0) {
      forward.push_back(CodeOf(Dict(), record_.data()));
    }
    EXPECT_EQ(forward, c.codes) << c.start << ".." << c.end;
    std::vector<int32_t> backward;
    ASSERT_EQ(cursor_->SetToEnd(), 0);
    while (cursor_->RecordGetPrior(nxltNoLock, record_.data()) == 0) {
      // Records arrive in descending order on the way back, so each goes to the front and the
      // result can be compared with the same list.
      backward.insert(backward.begin(), CodeOf(Dict(), record_.data()));
    }
    EXPECT_EQ(backward, c.codes) << c.start << ".." << c.end;
    // Starts at 99 so that the zero expected for the empty range must really be written by the
    // call.
    uint32_t count = 99;
    ASSERT_EQ(cursor_->GetRecordCountEx(nxrcRange, count), 0);
    EXPECT_EQ(count, c.codes.size());
    // The fast count ignores the range and gives all five records of the table, unlike nxrcRange
    // above.
    ASSERT_EQ(cursor_->GetRecordCountEx(nxrcFast, count), 0);
    EXPECT_EQ(count, 5u);
  }
  // A partial range on names: every name beginning with "B" or "C".
  ASSERT_EQ(cursor_->SwitchToIndex("ByName", 0, false), 0);
  const std::vector<uint8_t> b = Key(0, "B");
  const std::vector<uint8_t> c = Key(0, "C");
  // The 1 after the field count compares only the first character of the name. Compared whole,
  // "Carla" is greater than "C" and would fall outside the upper bound; cut to one character it is
  // equal and included.
  ASSERT_EQ(cursor_->SetRange(b.data(), 0, 1, true, c.data(), 0, 1, true), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Bruno", "Carla"}));
  ASSERT_EQ(cursor_->ResetRange(), 0);
  EXPECT_EQ(Names(cursor_).size(), 5u);
}

TEST_F(FilledCursorTest, BatchReadsToTheEndAndInsertsIntoAnotherTable) {
  ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
  // Give two records a memo.
  for (int n = 0; n < 2; ++n) {
    // The record is read with a write lock because it is changed a few lines below. The two passes
    // reach codes 10 and 20, so the memos follow code order.
    ASSERT_EQ(cursor_->RecordGetNext(nxltWriteLock, record_.data()), 0);
    uint64_t blob = 0;
    ASSERT_EQ(cursor_->BlobCreate(blob), 0);
    const std::string memo = "memo number " + std::to_string(n);
    ASSERT_EQ(cursor_->BlobWrite(blob, 0, static_cast<uint32_t>(memo.size()),
                                 reinterpret_cast<const uint8_t*>(memo.data())),
              0);
    // The record does not hold the memo text, only the 64-bit number of the BLOB. Without this
    // field and the RecordModify after it, the BLOB would exist but no record would lead to it.
    uint8_t bytes[8];
    putU64(bytes, blob);
    Dict().SetField(record_.data(), kMemo, bytes);
    ASSERT_EQ(cursor_->RecordModify(record_.data(), true), 0);
  }
  struct Case {
    int32_t recordLimit;
    int32_t options;
    int32_t expectedCount;
    int32_t expectedStatus;
  };
  // A record limit of 0 means no limit, so all five records are read and the status is nxe_EOF.
  // With a limit of 2 the batch stops while records remain, and the status is 0.
  const Case cases[] = {
      {0, 0, 5, nxe_EOF}, {2, gboBookmarks, 2, 0}, {0, gboBlobs | gboBookmarks, 5, nxe_EOF}};
  for (const Case& c : cases) {
    // A batch begins at the cursor's position and moves it, so each case has to go back to the
    // start.
    ASSERT_EQ(cursor_->SetToBegin(), 0);
    TnxMemoryStream stream;
    ASSERT_EQ(cursor_->RecordGetBatch(1 << 20, c.options, c.recordLimit, stream), 0);
    // The stream opens with two 32-bit numbers: the status that ended the batch, then the number
    // of records in it.
    EXPECT_EQ(static_cast<int32_t>(getU32(stream.Memory())), c.expectedStatus);
    EXPECT_EQ(static_cast<int32_t>(getU32(stream.Memory() + 4)), c.expectedCount);
  }
  // The last stream (BLOBs included) goes into a fresh table whole.
  ASSERT_EQ(cursor_->SetToBegin(), 0);
  TnxMemoryStream stream;
  ASSERT_EQ(cursor_->RecordGetBatch(0, gboBlobs, 0, stream), 0);
  TnxAbstractCursor* copy = CreatePeople(database_, "copy");
  ASSERT_EQ(copy->RecordInsertBatch(stream), 0) << copy->LastErrorMessage();
  ASSERT_EQ(copy->SwitchToIndex("ByCode", 0, false), 0);
  std::vector<std::string> memos;
  while (copy->RecordGetNext(nxltNoLock, record_.data()) == 0) {
    if (Dict().IsNull(record_.data(), kMemo)) continue;
    // The number is read from the copied record and used with the copy's cursor, since it has to
    // name the BLOB stored in that table. The memo text coming back shows that the insert carried
    // the BLOB contents over.
    const uint64_t blob = getU64(Dict().FieldPtr(record_.data(), kMemo));
    std::string text(64, '\0');
    uint32_t read = 0;
    // Asks for 64 bytes although a memo has 13. Reaching the end is answered with nxe_EndOfBlob,
    // but the bytes before it are delivered and counted in "read", to which the text is then cut.
    EXPECT_EQ(copy->BlobRead(blob, 0, 64, read, reinterpret_cast<uint8_t*>(text.data())),
              nxe_EndOfBlob);
    text.resize(read);
    memos.push_back(text);
  }
  EXPECT_EQ(memos, (std::vector<std::string>{"memo number 0", "memo number 1"}));
  EXPECT_EQ(Names(copy).size(), 5u);
}

// BlobFree answers 0 and keeps the three bytes of a BLOB that has content. For the empty one
// nxe_BlobModified is the expected answer, not a failure of the test, and the number 0, which
// names no BLOB, is accepted with 0.
TEST_F(FilledCursorTest, BlobFreeDeletesOnlyAnEmptyBlob) {
  uint64_t empty = 0;
  uint64_t full = 0;
  ASSERT_EQ(cursor_->BlobCreate(empty), 0);
  ASSERT_EQ(cursor_->BlobCreate(full), 0);
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(cursor_->BlobWrite(full, 0, 3, data), 0);
  EXPECT_EQ(cursor_->BlobFree(full), 0);
  uint32_t length = 0;
  EXPECT_EQ(cursor_->BlobGetLength(full, length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(cursor_->BlobFree(empty), nxe_BlobModified);
  EXPECT_EQ(cursor_->BlobFree(0), 0);
  ASSERT_EQ(cursor_->BlobTruncate(full, 1), 0);
  EXPECT_EQ(cursor_->BlobGetLength(full, length), 0);
  EXPECT_EQ(length, 1u);
}

TEST_F(FilledCursorTest, FiltersOverNullsAndPartialStringsAndAHubLosingAMember) {
  // Record "Anna" gets a null code... codes are unique, so clear the name of one instead.
  ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
  ASSERT_EQ(cursor_->RecordGetNext(nxltWriteLock, record_.data()), 0);  // Emma, 10
  Dict().SetNull(record_.data(), kName, true);
  ASSERT_EQ(cursor_->RecordModify(record_.data(), true), 0);
  int evens = 0;
  TnxFilterHandle even = nullptr;
  // The pointer given first is handed back to the callback as its first argument, so the counter
  // must live as long as the filter. Adding a filter only yields a handle; it is FilterActivate
  // that puts it to work.
  ASSERT_EQ(cursor_->AddCallbackFilter(
                &evens,
                [this](void* counter, const uint8_t* record) {
                  ++*static_cast<int*>(counter);
                  return CodeOf(Dict(), record) % 20 == 0;
                },
                even),
            0);
  ASSERT_EQ(cursor_->FilterActivate(even), 0);
  // Of the codes 10 to 50 only 20 and 40 are divisible by 20, which leaves Dario and Bruno.
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Dario", "Bruno"}));
  TnxFilterHandle small = nullptr;
  ASSERT_EQ(
      cursor_->AddCallbackFilter(
          nullptr, [this](void*, const uint8_t* record) { return CodeOf(Dict(), record) < 30; },
          small),
      0);
  ASSERT_EQ(cursor_->FilterActivate(small), 0);
  // Active filters are combined, and a record has to pass them all. The second one accepts 10 and
  // 20, so only 20, Dario, passes both; the exact count below applies the filters too and gives 1.
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Dario"}));
  uint32_t count = 0;
  ASSERT_EQ(cursor_->GetRecordCountEx(nxrcExact, count), 0);
  EXPECT_EQ(count, 1u);
  // The hub loses its second-last member: the other one stays installed alone.
  ASSERT_EQ(cursor_->FilterRemove(even), 0);
  EXPECT_EQ(cursor_->FilterActivate(even), nxe_InvalidFilterHandle);
  // With only the limit below 30 left, codes 10 and 20 pass. The first has the name that was set
  // to null above, which Names returns as an empty string.
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"", "Dario"}));
  // A null handle removes the filters that are left, so the handle of the second one becomes
  // invalid too and all five records are visible again.
  ASSERT_EQ(cursor_->FilterRemove(nullptr), 0);
  EXPECT_EQ(cursor_->FilterActivate(small), nxe_InvalidFilterHandle);
  EXPECT_EQ(Names(cursor_).size(), 5u);
}

TEST_F(FilledCursorTest, StreamsAndAutoIncrementThroughTheCursor) {
  TnxMemoryStream out;
  out.Write("hello", 5);
  ASSERT_EQ(cursor_->StreamWrite("NOTE", out), 0);
  std::vector<std::string> names;
  ASSERT_EQ(cursor_->StreamGetList(names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "NOTE"), names.end());
  TnxMemoryStream in;
  ASSERT_EQ(cursor_->StreamRead("NOTE", in), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.Memory()), static_cast<size_t>(in.Size())),
            "hello");
  ASSERT_EQ(cursor_->StreamDelete("NOTE"), 0);
  EXPECT_EQ(cursor_->StreamRead("NOTE", in), nxe_ObjectNotFound);
  uint32_t value = 0;
  ASSERT_EQ(cursor_->AutoIncGet(value), 0);
  // The counter holds the last value drawn, not the next one: 5 after five inserts. Set to 100, it
  // therefore gives 101 to the next record.
  EXPECT_EQ(value, 5u);
  ASSERT_EQ(cursor_->AutoIncSet(100), 0);
  ASSERT_EQ(Insert(cursor_, "Next", 77), 0);
  ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(U32Of(Dict(), record_.data(), kId), 101u);
}

}  // namespace
}  // namespace tessera::server_test

namespace tessera::server_test {
namespace {

// Adds nothing to the fixture. The name only places the tests below in a suite of their own, with
// the same five records.
class MoreCursorTest : public FilledCursorTest {};

// Accepts the record whose name is given.
class NameMatcher : public TnxBaseRecordMatcher {
 public:
  explicit NameMatcher(std::string name) : name_(std::move(name)) {}
  // Keeps the address only, so the dictionary has to outlive the search. It must be set before
  // Matches is called, which uses the pointer without a check.
  void SetDictionary(const TnxDataDictionary& d) override { dictionary_ = &d; }
  bool Matches(const uint8_t* record) override { return NameOf(*dictionary_, record) == name_; }

 private:
  std::string name_;
  const TnxDataDictionary* dictionary_ = nullptr;
};

TEST_F(MoreCursorTest, MatchForKeyCloneAndSetToCursor) {
  ASSERT_EQ(cursor_->SwitchToIndex("ByName", 0, false), 0);
  NameMatcher carla("Carla");
  ASSERT_EQ(cursor_->SetToMatch(carla), 0);
  ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(CodeOf(Dict(), record_.data()), 30);
  NameMatcher nobody("Nobody");
  EXPECT_EQ(cursor_->SetToMatch(nobody), nxe_NoCurrentRecord);
  // Records for one key, forwards.
  ASSERT_EQ(Insert(cursor_, "Carla", 31), 0);
  const std::vector<uint8_t> key = Key(0, "Carla");
  std::vector<int32_t> codes;
  // Tells RecordGetForKey to look up the key from its start. It must turn false after the first
  // record; left true, each call would begin again at the same record and the loop would not end.
  bool first = true;
  while (cursor_->RecordGetForKey(0, 0, first, 1, record_.data(), key.data()) == 0) {
    codes.push_back(CodeOf(Dict(), record_.data()));
    first = false;
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{30, 31}));
  int32_t comparison = 0;
  const std::vector<uint8_t> anna = Key(0, "Anna");
  ASSERT_EQ(cursor_->CompareKeys(0, 0, comparison, anna.data(), key.data()), 0);
  EXPECT_EQ(comparison, -1);
  // A clone starts where its original stands, with the same index.
  ASSERT_EQ(cursor_->SetToBegin(), 0);
  ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record_.data()), 0);  // Anna
  TnxAbstractCursor* clone = nullptr;
  // The original stands on Anna in name order, so the first step of the clone gives Bruno.
  // Starting at the beginning, or on another index, would give a different name.
  ASSERT_EQ(cursor_->CursorClone(nxomReadWrite, clone), 0);
  ASSERT_EQ(clone->RecordGetNext(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(NameOf(Dict(), record_.data()), "Bruno");
  int32_t index = -5;
  ASSERT_EQ(clone->GetIndex(index), 0);
  EXPECT_EQ(index, kByName);
  // Another cursor in storage order takes the clone's record.
  TnxAbstractCursor* storage = OpenCursor(database_);
  ASSERT_EQ(storage->SwitchToIndex("", -1, false), 0);
  // The two cursors use different orders, so it is the record that is carried over, not a place in
  // an index. RecordGet confirms that Bruno is current in storage order as well.
  ASSERT_EQ(storage->SetToCursor(clone), 0);
  ASSERT_EQ(storage->RecordGet(nxltNoLock, record_.data()), 0);
  EXPECT_EQ(NameOf(Dict(), record_.data()), "Bruno");
  EXPECT_EQ(storage->SetToCursor(nullptr), nxe_InvalidHandle);
}

TEST_F(MoreCursorTest, DeleteRecordsInARangeAndCopyRecordsIntoAnotherTable) {
  TnxAbstractCursor* copy = CreatePeople(database_, "copy");
  // The cursor called is the target and the one passed is the source. Source and target must be
  // different tables, which is why the call with "copy" as both is refused.
  ASSERT_EQ(copy->CopyRecords(cursor_, nxbcmCopy, 0, 0), 0) << copy->LastErrorMessage();
  EXPECT_EQ(Names(copy).size(), 5u);
  EXPECT_EQ(copy->CopyRecords(copy, nxbcmCopy, 0, 0), nxe_SameTable);
  ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
  const std::vector<uint8_t> from = Key(20);
  const std::vector<uint8_t> to = Key(40);
  ASSERT_EQ(cursor_->SetRange(from.data(), 0, 0, true, to.data(), 0, 0, true), 0);
  // Deletes only what the cursor's range lets through, here the codes 20, 30 and 40. The range has
  // to be reset before the check, or the walk could not see the remaining codes 10 and 50.
  ASSERT_EQ(cursor_->DeleteRecords(), 0);
  ASSERT_EQ(cursor_->ResetRange(), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Emma", "Anna"}));
  EXPECT_EQ(Names(copy).size(), 5u);
  // Dictionaries that cannot be mapped field by field are refused.
  TnxDataDictionary other;
  other.AddField("Only", "", TnxFieldType::nxtInt32, 0);
  other.Prepare();
  ASSERT_EQ(database_->TableCreate(false, "other", other), 0);
  TnxAbstractCursor* unlike = OpenCursor(database_, "other");
  EXPECT_EQ(unlike->CopyRecords(cursor_, nxbcmCopy, 0, 0), nxe_IncompatibleDictionaries);
}

TEST_F(MoreCursorTest, TemporaryTablesAndSnapshotTransactions) {
  auto dictionary = PeopleDictionary();
  // The angle brackets in the name make the table temporary. It is used like any other, but no
  // file appears for it in the database folder.
  ASSERT_EQ(database_->TableCreate(false, "<scratch>", *dictionary), 0);
  TnxAbstractCursor* temporary = OpenCursor(database_, "<scratch>");
  ASSERT_EQ(Insert(temporary, "Temp", 1), 0);
  EXPECT_EQ(Names(temporary), (std::vector<std::string>{"Temp"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("<scratch>.nx1")));
  // A snapshot transaction reads, but may not write into a table on disk.
  ASSERT_EQ(database_->TransactionStart(false, true), 0);
  EXPECT_EQ(Names(cursor_).size(), 5u);
  EXPECT_EQ(Insert(cursor_, "Refused", 99), nxe_TableReadOnly);
  ASSERT_EQ(database_->TransactionCommit(), 0);
  // Claiming tables up front: a cursor of another database is refused.
  TnxAbstractSession* other = NewSession();
  TnxAbstractDatabase* otherDb = OpenDatabase(other);
  TnxAbstractCursor* foreign = OpenCursor(otherDb);
  // The list is refused because one of its cursors belongs to another database, even though the
  // other cursor is valid. The call after it, with that cursor alone, starts the transaction.
  EXPECT_EQ(database_->TransactionStartWith(false, false, {cursor_, foreign}), nxe_InvalidHandle);
  ASSERT_EQ(database_->TransactionStartWith(false, false, {cursor_}), 0);
  ASSERT_EQ(Insert(cursor_, "Claimed", 99), 0);
  ASSERT_EQ(database_->TransactionCommit(), 0);
  delete other;
}

}  // namespace
}  // namespace tessera::server_test
