// Test doubles for the document commands: a scripted prompter, a table chain over a memory data
// set that keeps its records in the working file, a recording mail client and shell opener, and
// a view whose edit texts a test sets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/document_controller.h"
#include "app/core/report_record.h"
#include "app/core/table_chain.h"
#include "platform/data/data_source.h"
#include "platform/data/db_error.h"
#include "platform/data/memory_dataset.h"

namespace ostrevia::testing {

// The file is read in binary, so line ends come back unchanged. A file that cannot be opened gives
// an empty string, not an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream closes on return, so a ReadFile that follows sees the new
// bytes.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Makes a directory with a unique name and deletes it with everything in it on destruction, so the
// object must outlive whatever still uses files there.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, hence a string that can be modified.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrevia-app-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // Only joins the names; nothing is created on disk.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Answers message boxes from a queue; a box whose only button is OK is answered without one.
class ScriptedPrompter : public Prompter {
 public:
  std::vector<MessageRequest> shown;
  // Taken front to back, one for each box that offers more than OK.
  std::deque<MsgButton> answers;
  std::vector<FileRequest> openRequests, saveRequests;
  // A queued nullopt has the same effect as an empty queue: no file name is returned.
  std::deque<std::optional<std::string>> openAnswers, saveAnswers;
  std::vector<std::string> errors;
  std::vector<bool> busy;

  MsgButton Message(const MessageRequest& request) override {
    shown.push_back(request);
    if (request.buttons == kOk) return kOk;
    if (answers.empty()) {
      // The failure is recorded without stopping the test, so a button must still be returned:
      // Cancel where the box has it, otherwise No.
      ADD_FAILURE() << "no scripted answer for \"" << request.text << "\"";
      return (request.buttons & kCancel) ? kCancel : kNo;
    }
    const MsgButton answer = answers.front();
    answers.pop_front();
    EXPECT_TRUE(request.buttons & answer) << "answer not among the buttons of " << request.text;
    return answer;
  }
  std::optional<std::string> OpenFileName(const FileRequest& request) override {
    openRequests.push_back(request);
    if (openAnswers.empty()) return std::nullopt;
    auto a = openAnswers.front();
    openAnswers.pop_front();
    return a;
  }
  std::optional<std::string> SaveFileName(const FileRequest& request) override {
    saveRequests.push_back(request);
    if (saveAnswers.empty()) return std::nullopt;
    auto a = saveAnswers.front();
    saveAnswers.pop_front();
    return a;
  }
  void ShowError(const std::string& message) override { errors.push_back(message); }
  void SetBusy(bool on) override { busy.push_back(on); }

  // The texts of the boxes shown, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& r : shown) t.push_back(r.text);
    return t;
  }
  // Scripted answers still queued and the recorded file requests are kept.
  void Clear() {
    shown.clear();
    errors.clear();
    busy.clear();
  }
};

// A memory table that keeps its records in the working file: every post and delete rewrites
// it; opening reads it. A file that is not in this form (the blank table) reads as one blank
// record.
class FileBackedTable : public platform::TMemoryDataSet {
 public:
  std::string path;
  bool loading = false;

  // Writes a "FAKE" line, then for each record one name=hex line per field that is not null,
  // closed by "--". FakeChain::Open reads the same form, so the two must change together.
  void Save() {
    // While FakeChain::Open fills the table, a save would overwrite the file with a partly loaded
    // set.
    if (loading) return;
    std::ostringstream out;
    out << "FAKE\n";
    DisableControls();
    // The loop below moves the cursor to the end; the bookmark brings it back to the user's
    // record.
    const platform::TBookmark here = GetBookmark();
    for (First(); !Eof(); Next()) {
      for (int i = 0; i < FieldCount(); ++i) {
        platform::TField* f = Fields()[i];
        if (f->IsNull()) continue;
        std::string v = f->AsString();
        std::string hex;
        // Hex keeps line breaks and "=" inside a value from breaking the line format. The unsigned
        // type keeps the index in range: byte 0xE8 gives d[14] and d[8], "e8".
        for (unsigned char c : v) {
          static const char* d = "0123456789abcdef";
          hex += d[c >> 4];
          hex += d[c & 15];
        }
        out << f->FieldName() << '=' << hex << '\n';
      }
      out << "--\n";
    }
    if (!here.empty() && BookmarkValid(here)) GotoBookmark(here);
    EnableControls();
    WriteFile(path, out.str());
  }

 protected:
  // Only marks the change. Save moves the cursor, so it has to wait until the post is over and
  // FakeChain::Flush finds the table browsing again.
  void InternalPost() override {
    TMemoryDataSet::InternalPost();
    pendingSave_ = true;
  }
  void InternalDelete() override {
    TMemoryDataSet::InternalDelete();
    pendingSave_ = true;
  }

 public:
  bool pendingSave_ = false;
};

class FakeChain : public TableChain {
 public:
  // Prepares fields and defaults only. The file is not made here, and Open throws until it exists.
  explicit FakeChain(std::string directory) : path_(directory + "/dati.nx1") {
    AddReportFields(table_);
    for (auto name : kWeightFields)
      table_.SetDefaultValue(std::string(name), platform::Variant::FromInteger(0));
    table_.SetDefaultValue(std::string(kTotalA1Field), platform::Variant::FromInteger(0));
    table_.SetDefaultValue(std::string(kTotalA2Field), platform::Variant::FromInteger(0));
    table_.path = path_;
  }
  void Open() override {
    if (failOpen) throw platform::EDatabaseError("Tessera: nxDati: Table not found.");
    if (!std::filesystem::exists(path_))
      throw platform::EDatabaseError("Tessera: nxDati: Table not found. [$2718/10008]");
    // Counts only the opens that got past both checks above.
    ++opens;
    table_.Open();
    table_.loading = true;
    table_.EmptyDataSet();
    const std::string bytes = ReadFile(path_);
    // Tests for the prefix; substr(5) then skips its five bytes.
    if (bytes.rfind("FAKE\n", 0) == 0) {
      std::istringstream in(bytes.substr(5));
      std::string line;
      bool inRecord = false;
      while (std::getline(in, line)) {
        if (line == "--") {
          if (inRecord) table_.Post();
          inRecord = false;
          continue;
        }
        // The record is appended at its first field line and posted at the "--" that ends it.
        if (!inRecord) {
          table_.Append();
          inRecord = true;
        }
        const auto eq = line.find('=');
        std::string value;
        // Decodes two digits at a time. For "NAME=4131", eq is 4, so i takes 5 and 7 and the value
        // is "A1".
        for (std::size_t i = eq + 1; i + 1 < line.size(); i += 2)
          value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        table_.FieldByName(line.substr(0, eq))->SetAsString(value);
      }
    } else {
      table_.Append();
      table_.Post();
    }
    table_.First();
    table_.loading = false;
    // The posts made while loading set this mark; left on, it would make the first event rewrite
    // the file just read.
    table_.pendingSave_ = false;
    // Saves after posts: checked on every state change through a data source.
    source_.SetDataSet(&table_);
    source_.OnStateChange = [this](platform::TDataSource&) { Flush(); };
    source_.OnDataChange = [this](platform::TDataSource&, platform::TField*) { Flush(); };
  }
  void Close() override {
    ++closes;
    // Detached first, so that closing the table no longer reaches the handlers that call Flush.
    source_.SetDataSet(nullptr);
    table_.Close();
  }
  bool IsOpen() const override { return table_.Active(); }
  platform::TDataSet& Table() override { return table_; }

  // Saves once per batch of changes, and only in the browse state. The mark is cleared before
  // Save, so an event raised during the save finds nothing pending and does not start another.
  void Flush() {
    if (table_.pendingSave_ && table_.State() == platform::TDataSetState::dsBrowse) {
      table_.pendingSave_ = false;
      table_.Save();
    }
  }

  bool failOpen = false;
  int opens = 0;
  int closes = 0;

 private:
  std::string path_;
  FileBackedTable table_;
  // Declared after table_, so it is destroyed before the table it points to.
  platform::TDataSource source_;
};

class RecordingMail : public platform::MailClient {
 public:
  std::vector<platform::TMailMessage> sent;
  // Parallel to sent, with an empty entry for a message without attachment. The bytes are read
  // during the send, so a test can check them even if the file is deleted afterwards.
  std::vector<std::string> attachmentBytes;
  int status = 0;
  platform::MailSendResult SendMail(const platform::TMailMessage& message) override {
    sent.push_back(message);
    attachmentBytes.push_back(message.AttachmentPath.empty() ? ""
                                                             : ReadFile(message.AttachmentPath));
    platform::MailSendResult r;
    r.status = status;
    return r;
  }
};

class RecordingShell : public platform::ShellOpener {
 public:
  std::vector<std::string> opened;
  // The content at the moment of opening, at the same index as its path in opened.
  std::vector<std::string> openedBytes;
  platform::ShellOpenStatus status = platform::ShellOpenStatus::kOpened;
  platform::ShellOpenResult OpenDocument(const std::string& path, int) override {
    opened.push_back(path);
    openedBytes.push_back(ReadFile(path));
    platform::ShellOpenResult r;
    r.status = status;
    return r;
  }
};

// Edit texts set by the test; a text not set reads from the field.
class MapView : public FormView {
 public:
  std::map<std::string, std::string> texts;
  platform::TDataSet* table = nullptr;
  // A text set by the test wins even when it is empty; next comes the field of the open table, and
  // without one the result is empty.
  std::string EditText(const std::string& fieldName) override {
    auto it = texts.find(fieldName);
    if (it != texts.end()) return it->second;
    if (table && table->Active()) return table->FieldByName(fieldName)->AsString();
    return "";
  }
};

}  // namespace ostrevia::testing
