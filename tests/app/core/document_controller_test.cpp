// The document commands through the controller with scripted answers: messages shown, files on
// disk and the table's state.
#include "app/core/document_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/core/app_test_support.h"
#include "app/core/messages.h"
#include "platform/file/forwarding_file_system.h"

namespace ostrevia {
namespace {

using namespace ostrevia::testing;
using platform::TDataSetState;
namespace fs = std::filesystem;

constexpr const char* kTemplate =
    "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fcharset1 Times New Roman;}}\\f0 "
    "\\\\nxDati:Cognome\\\\ \\\\nxDati:Nome\\\\ attivit\\'e0\\par}";
// Lacks the FAKE header of the other table files, so checkReportFile in Make has to accept these
// bytes by comparing them whole.
constexpr const char* kBlank = "BLANK-TABLE";

// A file system whose writes fail once `budget` bytes have been written through it.
class FailingWrites : public platform::ForwardingFileSystem {
 public:
  // Bytes that may still be written. The tests set it just before the command that should fail, so
  // that the writes of the setup don't use it up.
  long budget = -1;  // -1: no failure
  int Write(int fd, const void* buffer, size_t count, size_t* done) override {
    if (budget >= 0) {
      // Behaves like a disk filling up: the part that fits is written and reported in done, then
      // the call fails. With a budget of 8292 and blocks of 8192, the first block leaves 100, and
      // the second writes these 100 and returns ENOSPC.
      if (static_cast<long>(count) > budget) {
        size_t part = 0;
        ForwardingFileSystem::Write(fd, buffer, static_cast<size_t>(budget), &part);
        *done = part;
        // Zero and not -1, so that later writes go on failing until a test lifts the limit.
        budget = 0;
        return ENOSPC;
      }
      budget -= static_cast<long>(count);
    }
    return ForwardingFileSystem::Write(fd, buffer, count, done);
  }
};

// Converts by copying the filled report under the PDF's name.
class FakePdf : public PdfConverter {
 public:
  bool available = true;
  std::string failure;
  std::vector<std::string> inputs;
  bool Available() override { return available; }
  // An empty result means success. The input is recorded before the failure is looked at, so
  // inputs counts failed conversions too, and it keeps the bytes because the filled report is
  // deleted after the export.
  std::string Convert(const std::string& rtf, const std::string& pdf) override {
    inputs.push_back(ReadFile(rtf));
    if (failure.empty()) WriteFile(pdf, "PDF of " + ReadFile(rtf));
    return failure;
  }
};

// Drives a real controller whose services are the doubles held here. The controller gets plain
// pointers to them, so c is declared last: members are destroyed in reverse order, and the
// controller ends while the doubles are still alive. Make reads work and data when it is called,
// so a test that wants other folders must set them before Start.
class ControllerTest : public ::testing::Test {
 protected:
  FakePdf pdf;
  TempDir dir;
  std::string work = dir / "work";
  std::string data = dir / "data";
  ScriptedPrompter prompter;
  RecordingMail mail;
  RecordingShell shell;
  MapView view;
  FailingWrites files;
  // Borrowed from the controller, which owns the chain through the unique_ptr returned by
  // makeChain. It dangles once that controller is gone, and another Make points it at the newer
  // controller's chain.
  FakeChain* chain = nullptr;
  std::unique_ptr<DocumentController> c;

  std::unique_ptr<DocumentController> Make() {
    ControllerConfig config;
    config.workingDirectory = work;
    config.dataDirectory = data;
    config.templateBytes = kTemplate;
    config.blankTableBytes = kBlank;
    config.reportRecipient = "relazioni@ostrevia.example";
    config.suggestionRecipient = "suggerimenti@ostrevia.example";
    ControllerServices s;
    s.prompter = &prompter;
    s.makeChain = [this](const std::string& d) {
      auto made = std::make_unique<FakeChain>(d);
      chain = made.get();
      return made;
    };
    // An empty string accepts the file, any other text is the reason for refusing it. rfind with
    // position 0 tests for the prefix FAKE and a newline.
    s.checkReportFile = [](const std::string& p) -> std::string {
      const std::string bytes = ReadFile(p);
      return bytes.rfind("FAKE\n", 0) == 0 || bytes == kBlank ? "" : "not a report table";
    };
    s.mail = &mail;
    s.shell = &shell;
    s.fileSystem = &files;
    s.view = &view;
    s.pdf = &pdf;
    return std::make_unique<DocumentController>(config, s);
  }
  // Points the view at the new controller's table before Startup runs. A failed ASSERT here leaves
  // just this helper, and the calling test goes on.
  void Start() {
    c = Make();
    view.table = &c->Table();
    ASSERT_EQ(c->Startup(), StartupResult::kStarted);
    ASSERT_TRUE(c->ChainOpen());
  }
  platform::TDataSet& T() { return c->Table(); }
  // Types a value into a field as a data-aware control does (edit state first).
  void Type(const std::string& field, const std::string& value) {
    // On an empty table Edit starts an insert with the default values, so this also works right
    // after a start or FileNew.
    T().Edit();
    T().FieldByName(field)->SetAsString(value);
  }
  void TypeName(const std::string& cognome = "Rossi", const std::string& nome = "Mario") {
    Type("Cognome", cognome);
    Type("Nome", nome);
  }
  // Numbers the fields from 1 and leaves those beyond the list as they are. somma isn't called, so
  // neither the limit of sixty nor the totals are touched.
  void SetWeights(std::initializer_list<int> weights) {
    int i = 0;
    for (int w : weights) Type("Peso" + std::to_string(++i), std::to_string(w));
  }
  // Saves as RossiMario.nx1 in the data folder and answers every question with yes.
  std::string SaveAsRossi() {
    const std::string path = data + "/RossiMario.nx1";
    prompter.saveAnswers.push_back(path);
    // The overwrite question comes up just when the file is already there. An answer queued
    // without its question would stay in the script and be taken by a later box.
    if (fs::exists(path)) prompter.answers.push_back(kYes);
    c->FileSaveAs();
    EXPECT_EQ(c->CurrentFileName(), path);
    return path;
  }
  // Checks the boxes in order and that no error was reported. errors.front() is evaluated when the
  // expectation fails, so an empty list is no problem.
  void ExpectOnly(const std::vector<std::string>& texts) {
    EXPECT_EQ(prompter.Texts(), texts);
    EXPECT_TRUE(prompter.errors.empty()) << prompter.errors.front();
  }
};

TEST_F(ControllerTest, StartWritesTheWorkingFilesOpensTheBlankRecordAndShutdownCleansUp) {
  Start();
  EXPECT_EQ(ReadFile(work + "/relazione.rtf"), kTemplate);
  EXPECT_EQ(ReadFile(work + "/dati.nx1"), kBlank);
  EXPECT_EQ(T().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(T().FieldByName("Peso1")->AsInteger(), 0);
  EXPECT_TRUE(T().FieldByName("Cognome")->IsNull());
  EXPECT_TRUE(c->CurrentFileName().empty());
  EXPECT_FALSE(c->HasUnsavedWork());
  // Stands in for the output of an earlier print. Shutdown has to delete it along with the
  // template, while the working copy stays.
  WriteFile(work + "/OutFile.doc", "old output");
  c->Shutdown();
  EXPECT_FALSE(fs::exists(work + "/relazione.rtf"));
  EXPECT_FALSE(fs::exists(work + "/OutFile.doc"));
  EXPECT_TRUE(fs::exists(work + "/dati.nx1"));
  EXPECT_FALSE(fs::exists(work + "/dati.nx1.unsaved"));
}

TEST_F(ControllerTest, AFailingChainAtStartIsShownAndTheWindowStillOpens) {
  c = Make();
  // The controller has its chain as soon as Make returns, so the failure can be set here, after
  // the construction and before Startup opens the table.
  chain->failOpen = true;
  EXPECT_EQ(c->Startup(), StartupResult::kStarted);
  ASSERT_EQ(prompter.errors.size(), 1u);
  EXPECT_NE(prompter.errors[0].find("Table not found"), std::string::npos);
  EXPECT_FALSE(c->ChainOpen());
}

// A refused file must change nothing: the working copy, the current file name and the open chain
// are checked after each case.
TEST_F(ControllerTest, OpenRefusesWorkingCopyNamesAndFilesThatAreNoReportTable) {
  Start();
  fs::create_directories(dir / "other");
  // The three dati.nx1 cases carry valid table bytes, so the name, compared without regard to
  // case, is the one thing that can cause the refusal. An empty message means that the box is
  // matched by a part of its text.
  struct Case {
    std::string file;
    std::string bytes;
    std::string message;
  } cases[] = {
      {dir / "other/dati.nx1", "FAKE\n--\n", msg::kCannotOpen},
      {dir / "other/DATI.NX1", "FAKE\n--\n", msg::kCannotOpen},
      {dir / "other/Dati.Nx1", "FAKE\n--\n", msg::kCannotOpen},
      {dir / "other/letter.nx1", "Dear Sir", ""},
  };
  const std::string before = ReadFile(work + "/dati.nx1");
  for (const Case& k : cases) {
    WriteFile(k.file, k.bytes);
    prompter.Clear();
    prompter.openAnswers.push_back(k.file);
    c->FileOpen();
    ASSERT_EQ(prompter.shown.size(), 1u) << k.file;
    if (!k.message.empty())
      EXPECT_EQ(prompter.shown[0].text, k.message);
    else
      EXPECT_NE(prompter.shown[0].text.find("non è un file di dati della relazione"),
                std::string::npos);
    EXPECT_EQ(prompter.shown[0].caption, msg::kErrore);
    EXPECT_EQ(ReadFile(work + "/dati.nx1"), before) << k.file;
    EXPECT_TRUE(c->CurrentFileName().empty());
    EXPECT_TRUE(c->ChainOpen());
    fs::remove(k.file);
  }
  // The files chosen above lie in another folder, yet the dialog is still offered the data folder.
  EXPECT_EQ(prompter.openRequests.back().folder, data);
  EXPECT_EQ(prompter.openRequests.back().filter, "File di dati (*.nx1)");
  EXPECT_EQ(prompter.openRequests.back().defaultExt, "nx1");
}

// The saved file has to equal the working copy byte for byte. FileNew in between empties the table
// and forgets the name, so Roma can come back from nowhere but the file.
TEST_F(ControllerTest, SaveAsThenOpenBringsTheReportBack) {
  Start();
  TypeName();
  Type("Luogo", "Roma");
  const std::string path = SaveAsRossi();
  ExpectOnly({});
  EXPECT_EQ(ReadFile(path), ReadFile(work + "/dati.nx1"));
  EXPECT_EQ(prompter.saveRequests[0].presetName, "RossiMario");
  EXPECT_EQ(prompter.saveRequests[0].folder, data);

  prompter.answers.push_back(kOk);
  c->FileNew();
  EXPECT_TRUE(T().IsEmpty());
  EXPECT_TRUE(c->CurrentFileName().empty());

  prompter.openAnswers.push_back(path);
  c->FileOpen();
  EXPECT_EQ(c->CurrentFileName(), path);
  EXPECT_EQ(T().FieldByName("Luogo")->AsString(), "Roma");
  EXPECT_EQ(T().State(), TDataSetState::dsBrowse);
  EXPECT_FALSE(c->HasUnsavedWork());
}

// Each case runs in folders of its own and scripts the dialog's choice and the answers to the
// boxes. The texts must match exactly, so a question too many fails as well as a missing one.
TEST_F(ControllerTest, SaveAsAsksWhatThePartAsksAndWritesOnlyWhenAllowed) {
  struct Case {
    const char* what;
    std::string cognome, nome;
    std::string chosen;  // empty: dialog cancelled
    bool exists;
    std::vector<MsgButton> answers;
    std::vector<std::string> texts;  // boxes shown
    bool written;
  };
  const std::string exact = "RossiMario.nx1";
  // The full question ends with the target path, which is known only once the case has its
  // temporary folder. The loop below checks the whole text and then cuts it to this prefix, so
  // that it can be compared with the table.
  const std::string over = std::string("Sto per sovrascrivere ");
  const Case cases[] = {
      {"no first name", "Rossi", "", exact, false, {}, {msg::kNeedName}, false},
      {"no surname", "", "Mario", exact, false, {}, {msg::kNeedName}, false},
      {"exact name", "Rossi", "Mario", exact, false, {}, {}, true},
      {"no extension", "Rossi", "Mario", "RossiMario", false, {}, {}, true},
      {"case differs, yes",
       "Rossi",
       "Mario",
       "rossimario.nx1",
       false,
       {kYes},
       {msg::kNameMismatch},
       true},
      {"case differs, no",
       "Rossi",
       "Mario",
       "rossimario.nx1",
       false,
       {kNo},
       {msg::kNameMismatch},
       false},
      {"exists, yes", "Rossi", "Mario", exact, true, {kYes}, {over}, true},
      {"exists, no", "Rossi", "Mario", exact, true, {kNo}, {over}, false},
      {"exists, cancel", "Rossi", "Mario", exact, true, {kCancel}, {over}, false},
      {"dialog cancelled", "Rossi", "Mario", "", false, {}, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir caseDir;
    work = caseDir / "work";
    data = caseDir / "data";
    // Assigning to the same object drops old answers and records while the address handed to the
    // controller stays valid.
    prompter = ScriptedPrompter();
    Start();
    if (!k.cognome.empty()) Type("Cognome", k.cognome);
    if (!k.nome.empty()) Type("Nome", k.nome);
    std::string target;
    if (!k.chosen.empty()) {
      target = data + "/" + k.chosen;
      fs::create_directories(data);
      if (k.exists) WriteFile(target, "OLD");
      prompter.saveAnswers.push_back(target);
    }
    for (MsgButton b : k.answers) prompter.answers.push_back(b);
    c->FileSaveAs();
    std::vector<std::string> texts = prompter.Texts();
    for (auto& t : texts)
      if (t.rfind(over, 0) == 0) {
        EXPECT_EQ(t, over + target);
        t = over;
      }
    EXPECT_EQ(texts, k.texts);
    // The controller adds .nx1 to a name without an extension, so RossiMario is expected on disk
    // and as the current file as RossiMario.nx1.
    if (target.size() && !fs::path(target).has_extension()) target += ".nx1";
    if (k.written) {
      EXPECT_EQ(ReadFile(target), ReadFile(work + "/dati.nx1"));
      EXPECT_EQ(c->CurrentFileName(), target);
    } else {
      if (!target.empty()) {
        // After a refusal an existing file must still hold OLD, and a name that was free must
        // still be free.
        EXPECT_EQ(fs::exists(target) ? ReadFile(target) : "", k.exists ? "OLD" : "");
      }
      EXPECT_TRUE(c->CurrentFileName().empty());
    }
    // The post of step 2 stays even when the save stops later.
    if (!k.cognome.empty() && !k.nome.empty()) {
      EXPECT_EQ(T().State(), TDataSetState::dsBrowse);
    }
    // The controller has to end before caseDir goes out of scope and takes the working folder with
    // it.
    c.reset();
  }
}

// Here source and target of the copy would be the same file. The refusal must leave the working
// copy in place and the chain open.
TEST_F(ControllerTest, SaveAsOntoTheWorkingCopyIsRefused) {
  Start();
  TypeName();
  const std::string before = ReadFile(work + "/dati.nx1");
  prompter.saveAnswers.push_back(work + "/dati.nx1");
  c->FileSaveAs();
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_NE(prompter.shown[0].text.find("file di lavoro"), std::string::npos);
  EXPECT_TRUE(c->CurrentFileName().empty());
  EXPECT_TRUE(c->ChainOpen());
  EXPECT_TRUE(fs::exists(work + "/dati.nx1"));
}

// The first FileSave finds no scripted answer, which counts as a cancelled dialog; SaveAsRossi
// opens the second. FileNew forgets the current file, so the last FileSave has to ask again, which
// makes three requests.
TEST_F(ControllerTest, SaveWithoutCurrentFileRunsSaveAsAlsoAfterNew) {
  Start();
  TypeName();
  c->FileSave();
  ASSERT_EQ(prompter.saveRequests.size(), 1u);
  SaveAsRossi();
  prompter.answers.push_back(kOk);
  c->FileNew();
  TypeName();
  c->FileSave();
  EXPECT_EQ(prompter.saveRequests.size(), 3u);
}

// The user's file must hold either the old report or the complete new one, so a copy that breaks
// off may leave neither a cut file nor a temporary one in the data folder.
TEST_F(ControllerTest, ACopyFailingMidwayLeavesTheUsersFileIntact) {
  Start();
  TypeName();
  Type("Varie", std::string(20000, 'x'));
  const std::string path = SaveAsRossi();
  const std::string saved = ReadFile(path);
  Type("Varie", std::string(30000, 'y'));
  files.budget = 8192 + 100;  // fails in the second block
  c->FileSave();
  ASSERT_EQ(prompter.errors.size(), 1u);
  EXPECT_NE(prompter.errors[0].find("Cannot write file"), std::string::npos);
  EXPECT_EQ(ReadFile(path), saved);
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string(), "RossiMario.nx1") << "temporary file left behind";
  // The working copy is open again and holds the new text; a later save gets through.
  EXPECT_TRUE(c->ChainOpen());
  EXPECT_EQ(T().FieldByName("Varie")->AsString(), std::string(30000, 'y'));
  files.budget = -1;
  prompter.Clear();
  c->FileSave();
  EXPECT_EQ(ReadFile(path), ReadFile(work + "/dati.nx1"));
}

TEST_F(ControllerTest, AnOpenWhoseCopyFailsLeavesTheWorkingCopyAndTheCurrentFile) {
  Start();
  TypeName();
  const std::string first = SaveAsRossi();
  // The FAKE header gets the file past the type check, so the failure comes from the copy itself:
  // more than 40000 bytes against a budget of 9000.
  WriteFile(dir / "big.nx1", "FAKE\nVarie=" + std::string(40000, '7') + "\n--\n");
  const std::string before = ReadFile(work + "/dati.nx1");
  files.budget = 9000;
  prompter.openAnswers.push_back(dir / "big.nx1");
  c->FileOpen();
  EXPECT_EQ(prompter.errors.size(), 1u);
  EXPECT_EQ(ReadFile(work + "/dati.nx1"), before);
  EXPECT_EQ(c->CurrentFileName(), first);
  EXPECT_TRUE(c->ChainOpen());
}

// Work counts as unsaved while a record is being edited and also once it is posted but not yet
// copied to a file of the user's. The question must not depend on the edit state alone.
TEST_F(ControllerTest, ExitAsksOnlyForUnsavedWork) {
  struct Case {
    const char* what;
    bool edit;
    bool postThenCancelSaveAs;  // the record posted by Save As, whose dialog is cancelled
    MsgButton answer;           // 0: no question expected
    bool mayExit;
  } cases[] = {
      {"nothing changed", false, false, MsgButton(0), true},
      {"editing, cancel", true, false, kCancel, false},
      {"editing, no", true, false, kNo, true},
      {"posted, save as cancelled, cancel", false, true, kCancel, false},
      {"posted, save as cancelled, no", false, true, kNo, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir caseDir;
    work = caseDir / "work";
    prompter = ScriptedPrompter();
    Start();
    if (k.edit) Type("Luogo", "Roma");
    if (k.postThenCancelSaveAs) {
      TypeName();
      // No answer is scripted, so the dialog is cancelled, but the record has been posted by then.
      // This gives browse state with unsaved work.
      c->FileSaveAs();  // dialog cancelled after the post
      ASSERT_EQ(T().State(), TDataSetState::dsBrowse);
    }
    if (k.answer) prompter.answers.push_back(k.answer);
    EXPECT_EQ(c->CanExit(), k.mayExit);
    EXPECT_EQ(prompter.shown.size(), k.answer ? 1u : 0u);
    if (k.answer) {
      EXPECT_EQ(prompter.shown[0].text, msg::kExitQuestion);
    }
    // Cancel must leave the edit open, so that the user can go on typing where he was.
    if (k.edit && !k.mayExit) {
      EXPECT_EQ(T().State(), TDataSetState::dsEdit);
    }
    c.reset();
  }
}

// The edit is still open when Yes is answered, so the exit has to post it before copying. Equal
// files alone would not show this, as they were equal before the edit too; hence the search for
// the field.
TEST_F(ControllerTest, ExitWithYesSavesToTheCurrentFile) {
  Start();
  TypeName();
  const std::string path = SaveAsRossi();
  Type("Luogo", "Napoli");
  prompter.answers.push_back(kYes);
  EXPECT_TRUE(c->CanExit());
  EXPECT_EQ(ReadFile(path), ReadFile(work + "/dati.nx1"));
  EXPECT_NE(ReadFile(path).find("Luogo="), std::string::npos);
}

// Cancel keeps both the records and the current file name, OK drops both. The emptied table has no
// record at all until the first edit.
TEST_F(ControllerTest, NewAsksAndEmptiesTheTable) {
  Start();
  TypeName();
  SaveAsRossi();
  prompter.answers.push_back(kCancel);
  c->FileNew();
  EXPECT_FALSE(T().IsEmpty());
  EXPECT_FALSE(c->CurrentFileName().empty());
  prompter.answers.push_back(kOk);
  c->FileNew();
  EXPECT_EQ(prompter.shown.back().text, msg::kNewQuestion);
  EXPECT_EQ(prompter.shown.back().icon, MsgIcon::kQuestion);
  EXPECT_TRUE(T().IsEmpty());
  EXPECT_TRUE(c->CurrentFileName().empty());
  // The first change inserts a record with the defaults.
  T().Edit();
  EXPECT_EQ(T().State(), TDataSetState::dsInsert);
  EXPECT_EQ(T().FieldByName("TotalePesiA2")->AsInteger(), 0);
}

// --- weights rule --------------------------------------------------------------------------------

TEST_F(ControllerTest, SommaRefusesASumAboveSixtyAndKeepsTheTotals) {
  struct Case {
    const char* what;
    std::vector<std::string> weights;  // typed one after the other (the last is the sender)
    bool refused;
    int total1, total2;
  } cases[] = {
      {"10 10 10 10 5 5 5 5", {"10", "10", "10", "10", "5", "5", "5", "5"}, false, 40, 20},
      {"55 then 6", {"10", "10", "10", "10", "5", "5", "5", "6"}, true, 40, 15},
      {"55 then 5", {"10", "10", "10", "10", "5", "5", "5", "5"}, false, 40, 20},
      {"-10 then 70", {"-10", "70"}, false, 60, 0},
      {"exactly 60 in one", {"60"}, false, 60, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir caseDir;
    work = caseDir / "work";
    prompter = ScriptedPrompter();
    Start();
    for (std::size_t i = 0; i < k.weights.size(); ++i) {
      Type("Peso" + std::to_string(i + 1), k.weights[i]);
      // Called after every single weight, as a change in the control would do, with the sender's
      // number counted from 1. The order matters, since a refusal resets the sender and not the
      // weights before it.
      c->somma(static_cast<int>(i + 1));
    }
    const int last = static_cast<int>(k.weights.size());
    if (k.refused) {
      EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kWeightsOver});
      EXPECT_EQ(prompter.shown[0].caption, msg::kErrore);
      EXPECT_EQ(T().FieldByName("Peso" + std::to_string(last))->AsInteger(), 0);
    } else {
      EXPECT_TRUE(prompter.shown.empty());
    }
    EXPECT_EQ(T().FieldByName("TotalePesiA1")->AsInteger(), k.total1);
    EXPECT_EQ(T().FieldByName("TotalePesiA2")->AsInteger(), k.total2);
    c.reset();
  }
}

// The sum is taken from the text in the edit, which may be ahead of the field. 6 passes, 61 is
// above 60, and the field is set to 0.
TEST_F(ControllerTest, TypingSixtyOneIsRefusedAtTheSecondKeystroke) {
  Start();
  view.texts["Peso3"] = "6";
  // somma writes to the record, which needs edit state; in browse state the data set raises an
  // error, as a later test shows.
  T().Edit();
  c->somma(3);
  EXPECT_TRUE(prompter.shown.empty());
  view.texts["Peso3"] = "61";
  c->somma(3);
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kWeightsOver});
  view.texts.erase("Peso3");  // the edit shows the field again
  EXPECT_EQ(T().FieldByName("Peso3")->AsInteger(), 0);
}

// A minus sign counts only in a well-formed number: -7 stays -7, while 7- and -7a both give 7. A
// sign alone and an empty text give 0, so half-typed input raises no error.
TEST_F(ControllerTest, WeightsReadTheEditTextsWithThePlatformConversion) {
  Start();
  const struct {
    std::string text;
    int value;
  } cases[] = {{"", 0}, {"7", 7}, {"-7", -7}, {"7-", 7}, {"-", 0}, {"-7a", 7}};
  for (const auto& k : cases) {
    view.texts["Peso1"] = k.text;
    EXPECT_EQ(c->WeightValues()[0], k.value) << k.text;
  }
  // The lone dash counts as 0, and 0 + 60 is exactly the sum that WeightsOk asks for.
  view.texts["Peso1"] = "-";
  view.texts["Peso2"] = "60";
  c->CheckWeights();
  EXPECT_TRUE(c->WeightsOk());
}

// The weights -10 and 70 are within the limit, but 10 and 70 make 80. somma shows its message and
// then tries to reset Peso1, which the data set refuses in browse state. That error is shown as
// well, and the 10 stays.
TEST_F(ControllerTest, ARefillAboveSixtyInBrowseStateShowsTheMessageAndTheDataSetError) {
  Start();
  SetWeights({-10, 70});
  Type("Peso1", "10");  // accepted by the field, never passed through somma
  T().Post();
  c->somma(1);
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kWeightsOver});
  ASSERT_EQ(prompter.errors.size(), 1u);
  EXPECT_EQ(prompter.errors[0], "DataSet not in editing mode");
  EXPECT_EQ(T().FieldByName("Peso1")->AsInteger(), 10);
}

// --- gates of print preparation and Send
// -----------------------------------------------------------

TEST_F(ControllerTest, PrintAndSendNeedASavedReportAndWeightsOfSixty) {
  struct Case {
    const char* what;
    bool saved;
    std::vector<int> weights;
  } cases[] = {
      {"never saved", false, {60}},
      {"sum 59", true, {50, 9}},
      {"all empty", true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir caseDir;
    work = caseDir / "work";
    data = caseDir / "data";
    prompter = ScriptedPrompter();
    Start();
    int i = 0;
    for (int w : k.weights) Type("Peso" + std::to_string(++i), std::to_string(w));
    if (k.saved) {
      TypeName();
      SaveAsRossi();
    }
    prompter.Clear();
    c->PrintPreparation();
    c->FileSend();
    if (!k.saved)
      ExpectOnly({msg::kPrintNeedSave, msg::kSendNeedSave});
    else
      ExpectOnly({msg::kWeightsNotPrinted, msg::kWeightsNotSent});
    if (k.saved) {
      EXPECT_EQ(prompter.shown[0].caption, msg::kVerificare);
    }
    EXPECT_TRUE(mail.sent.empty());
    EXPECT_TRUE(shell.opened.empty());
    c.reset();
  }
}

// --- print preparation ---------------------------------------------------------------------------

class PrintTest : public ControllerTest {
 protected:
  std::string report;
  void SetUp() override {
    Start();
    TypeName();
    SetWeights({60});
    report = SaveAsRossi();
    prompter.Clear();
  }
};

// The question comes before the record is posted or saved, so after No the edit is still open.
TEST_F(PrintTest, AnsweringNoStopsBeforeAnythingElse) {
  prompter.answers.push_back(kNo);
  Type("Luogo", "Bari");
  c->PrintPreparation();
  ExpectOnly({msg::kPrintQuestion});
  EXPECT_TRUE(shell.opened.empty());
  EXPECT_EQ(T().State(), TDataSetState::dsEdit);
}

TEST_F(PrintTest, RunsTheReportIntoTheWorkingDirectoryAndOpensIt) {
  // Saving closes the chain to copy the working file, so an unchanged count shows that no save
  // took place.
  const int closesBefore = chain->closes;
  prompter.answers.push_back(kYes);
  c->PrintPreparation();
  ExpectOnly({msg::kPrintQuestion, msg::kPrintCloseWordProcessor});
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0], work + "/OutFile.doc");
  EXPECT_NE(shell.openedBytes[0].find("Rossi \\lang0 Mario"), std::string::npos)
      << shell.openedBytes[0];
  // Charset 0: the accented letter of the template stays a Windows-1252 letter.
  EXPECT_NE(shell.openedBytes[0].find("\\fcharset0"), std::string::npos);
  EXPECT_EQ(chain->closes, closesBefore) << "no save without a change";
  EXPECT_EQ(prompter.busy, (std::vector<bool>{true, false}));
}

// The printed text must show the new surname. The save goes to the current file, which keeps its
// name RossiMario.nx1 although the record now says Bianchi.
TEST_F(PrintTest, AnEditIsPostedAndSavedFirst) {
  Type("Cognome", "Bianchi");
  prompter.answers.push_back(kYes);
  c->PrintPreparation();
  EXPECT_EQ(T().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ReadFile(report), ReadFile(work + "/dati.nx1"));
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_NE(shell.openedBytes[0].find("Bianchi \\lang0 Mario"), std::string::npos);
}

TEST_F(PrintTest, AFailingRunIsShownAndTheCursorRestored) {
  shell.status = platform::ShellOpenStatus::kNoAssociation;
  prompter.answers.push_back(kYes);
  c->PrintPreparation();
  ASSERT_EQ(prompter.errors.size(), 1u);
  EXPECT_NE(prompter.errors[0].find("Failed to open report results"), std::string::npos);
  EXPECT_EQ(prompter.busy, (std::vector<bool>{true, false}));
  // The second failure comes from the run itself, since its template is gone, and not from opening
  // the result. In both cases the busy cursor must be switched off again.
  fs::remove(work + "/relazione.rtf");
  prompter.Clear();
  prompter.answers.push_back(kYes);
  c->PrintPreparation();
  EXPECT_EQ(prompter.errors.size(), 1u);
  EXPECT_EQ(prompter.busy, (std::vector<bool>{true, false}));
}

TEST_F(PrintTest, ExportPdfWritesBesideTheReportFile) {
  const std::string target = data + "/RossiMario.pdf";
  c->ExportPdf();
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(prompter.shown[0].text, "La relazione è stata esportata nel file " + target);
  EXPECT_NE(ReadFile(target).find("Rossi \\lang0 Mario"), std::string::npos);
  EXPECT_FALSE(fs::exists(work + "/RossiMario.rtf")) << "the filled report is removed";
  EXPECT_EQ(prompter.busy.back(), false);

  prompter.Clear();
  pdf.failure = "soffice failed (status 1)";
  c->ExportPdf();
  EXPECT_EQ(prompter.Texts(),
            std::vector<std::string>{"Non è stato possibile esportare la relazione in PDF: soffice "
                                     "failed (status 1)"});
  prompter.Clear();
  pdf.available = false;
  c->ExportPdf();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kPdfNoOffice});
  prompter.Clear();
  // The converter is still unavailable here, yet the message is about the weights: 59 is refused
  // before the search for an office program. So neither this call nor the one before reaches
  // Convert, and the inputs stay at two, one good run and one failed.
  Type("Peso1", "59");
  c->ExportPdf();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kPdfNotPrinted});
  EXPECT_EQ(pdf.inputs.size(), 2u);
  EXPECT_TRUE(shell.opened.empty());
}

TEST_F(PrintTest, ThePrintButtonOnlyExplains) {
  c->PrintButton();
  ExpectOnly({msg::kPrintButtonInfo});
  EXPECT_EQ(prompter.shown[0].caption, msg::kInformazione);
  EXPECT_TRUE(shell.opened.empty());
}

// --- mail dispatch -------------------------------------------------------------------------------

TEST_F(PrintTest, SendMailsTheSavedFileWithTheBodyOfThePart) {
  c->FileSend();
  ExpectOnly({});
  ASSERT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(mail.sent[0].Subject, "Invio relazione compilata");
  EXPECT_EQ(mail.sent[0].Body, "Relazione del dr.Rossi Mario");
  EXPECT_EQ(mail.sent[0].AttachmentPath, report);
  EXPECT_EQ(mail.sent[0].RecipientAddress, "relazioni@ostrevia.example");
}

// The bytes are those the attachment had when the mail was sent. A file rewritten after the mail
// would have the right content in the end, but not here.
TEST_F(PrintTest, SendWhileEditingRewritesTheFileBeforeTheMail) {
  Type("Luogo", "Torino");
  c->FileSend();
  ASSERT_EQ(mail.attachmentBytes.size(), 1u);
  EXPECT_EQ(mail.attachmentBytes[0], ReadFile(work + "/dati.nx1"));
  EXPECT_NE(mail.attachmentBytes[0].find("Luogo="), std::string::npos);
}

// Negative and positive codes alike count as failures, and the code is shown with its sign.
TEST_F(PrintTest, ANonZeroStatusShowsTheErrorBox) {
  for (int status : {-1, 1, 3}) {
    prompter.Clear();
    mail.status = status;
    c->FileSend();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text,
              "Errore nell'invio della posta (" + std::to_string(status) + ").");
    EXPECT_EQ(prompter.shown[0].icon, MsgIcon::kError);
  }
}

// The attachment and the body belong to the report mail; here both must stay empty although a
// saved report is open.
TEST_F(PrintTest, TheSuggestionLinkGivesOnlyRecipientAndSubject) {
  c->SendSuggestion();
  ASSERT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(mail.sent[0].Subject, "Suggerimenti o richieste di chiarimenti");
  EXPECT_EQ(mail.sent[0].RecipientAddress, "suggerimenti@ostrevia.example");
  EXPECT_TRUE(mail.sent[0].Body.empty());
  EXPECT_TRUE(mail.sent[0].AttachmentPath.empty());
}

// --- one instance, recovery
// ------------------------------------------------------------------------

TEST_F(ControllerTest, ASecondInstanceLeavesTheFirstsWorkingCopyAlone) {
  Start();
  TypeName();
  T().Post();
  const std::string before = ReadFile(work + "/dati.nx1");
  std::unique_ptr<DocumentController> second = Make();
  EXPECT_EQ(second->Startup(), StartupResult::kAlreadyRunning);
  second.reset();
  EXPECT_EQ(ReadFile(work + "/dati.nx1"), before);
  EXPECT_TRUE(fs::exists(work + "/relazione.rtf"));
  EXPECT_TRUE(c->ChainOpen());
  // Ends without Shutdown, so the mark of the posted record stays on disk and the third start asks
  // about it.
  c.reset();
  // Once the first has ended, a start gets through.
  std::unique_ptr<DocumentController> third = Make();
  prompter.answers.push_back(kNo);  // the first left unsaved work
  EXPECT_EQ(third->Startup(), StartupResult::kStarted);
}

// A post outside the user's file leaves the mark dati.nx1.unsaved. With Yes, the next start on the
// same folders brings back the posted Genova and the name of the current file; with No it begins
// with a blank record and no name.
TEST_F(ControllerTest, UnsavedWorkLeftByACrashIsOfferedAtTheNextStart) {
  struct Case {
    MsgButton answer;
    bool recovered;
  } cases[] = {{kYes, true}, {kNo, false}};
  for (const Case& k : cases) {
    TempDir caseDir;
    work = caseDir / "work";
    data = caseDir / "data";
    prompter = ScriptedPrompter();
    Start();
    TypeName();
    SaveAsRossi();
    Type("Luogo", "Genova");
    T().Post();
    EXPECT_TRUE(fs::exists(work + "/dati.nx1.unsaved"));
    c.reset();  // ends without the exit routine, as a crash does
    prompter.answers.push_back(k.answer);
    Start();
    EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kRecoverQuestion});
    EXPECT_EQ(T().FieldByName("Luogo")->AsString(), k.recovered ? "Genova" : "");
    EXPECT_EQ(c->CurrentFileName(), k.recovered ? data + "/RossiMario.nx1" : "");
    c.reset();
  }
}

// The counterpart of the crash: No in CanExit gives up the edit and Shutdown removes the mark, so
// the next start has nothing to ask.
TEST_F(ControllerTest, ACleanExitLeavesNoMark) {
  Start();
  Type("Luogo", "Roma");
  prompter.answers.push_back(kNo);
  EXPECT_TRUE(c->CanExit());
  c->Shutdown();
  EXPECT_FALSE(fs::exists(work + "/dati.nx1.unsaved"));
  c.reset();
  prompter.Clear();
  Start();
  EXPECT_TRUE(prompter.shown.empty());
}

}  // namespace
}  // namespace ostrevia
