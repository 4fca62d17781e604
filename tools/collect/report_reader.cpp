/*
 * Finds received report tables, opens each through a read-only link or a scratch copy, checks its
 * contents and returns its values, optionally filling an RTF template. ReadReport first asks a
 * JournalIndex which journals name the file. With none, it opens the file through a symbolic link;
 * otherwise it copies file and journals into a scratch directory, points the journals at the copy
 * and lets recovery run there. Either way ReadTable compares the dictionary, converts the first
 * record with ValueOf, runs CheckValues and calls FillTemplate if asked. Exceptions raised while
 * opening or reading become entries in the report's problems.
 */
#include "tools/collect/report_reader.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "app/core/file_copy.h"
#include "app/core/report_record.h"
#include "app/core/weights_rule.h"
#include "client/dataset.h"
#include "client/report_chain.h"
#include "platform/time/date_time.h"
#include "platform/data/field.h"
#include "platform/text/cp1252.h"
#include "report/run/rtf_report.h"
#include "storage/journal/journal_format.h"

namespace ostrevia::collect {

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsReportFileName(const fs::path& path) { return Lower(path.extension().string()) == ".nx1"; }

// A private directory below the temporary folder, removed with its contents when freed.
class ScratchDirectory {
 public:
  // Throws rather than leaving path_ empty, so the destructor can remove path_ without testing it:
  // it runs only for a fully constructed object.
  ScratchDirectory() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ostrevia-collect-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error(std::string("impossibile creare una cartella temporanea: ") +
                               std::strerror(errno));
    path_ = pattern;
  }
  // Copying would give two owners that each delete the same directory.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A link removed when freed.
struct RemovedLink {
  std::string path;
  ~RemovedLink() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// The journals of `directory` (files "*.n$1") by the file names their records name. A journal
// whose records cannot be read names nothing: recovery would refuse it, and it can then not have
// touched a table file either.
std::map<std::string, std::vector<std::string>> ScanJournals(const fs::path& directory) {
  std::map<std::string, std::vector<std::string>> named;
  std::error_code ec;
  const std::string extension = "." + std::string(tessera::kJournalExtension);
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension().string() != extension) continue;
    std::error_code typeError;
    if (it->is_regular_file(typeError)) journals.push_back(it->path());
  }
  // Directory order is arbitrary. The lists in `named` are appended to in this sorted order, which
  // is how they come out in name order.
  std::sort(journals.begin(), journals.end());
  for (const fs::path& journal : journals) {
    std::ifstream in(journal, std::ios::binary);
    uint8_t header[tessera::kJournalHeaderSize];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) continue;
    tessera::TnxJournalHeader journalHeader;
    if (!tessera::nxDecodeJournalHeader(header, &journalHeader)) continue;
    std::vector<std::string> names;
    // One buffer is reused for each fixed-size record header; a short read, at the end or in a
    // cut-off file, ends the loop.
    std::vector<uint8_t> record(tessera::kJournalRecordHeaderSize);
    while (in.read(reinterpret_cast<char*>(record.data()),
                   static_cast<std::streamsize>(record.size()))) {
      tessera::TnxJournalRecordHeader recordHeader;
      std::string problem;
      // A record that does not decode ends this journal, but names taken from its earlier records
      // stay.
      if (!tessera::nxDecodeJournalRecordHeader(record.data(), &recordHeader, &problem)) break;
      // Only the last path component counts, so a journal still matches when its records give the
      // table another directory.
      const std::string name = fs::path(recordHeader.fileName).filename().string();
      // Keeps a journal from being listed twice for one table: three records naming dati.nx1 add
      // the journal once.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        named[name].push_back(journal.string());
      }
      // Skips the data block that follows the header, landing on the next record header.
      in.seekg(recordHeader.BlockSize(), std::ios::cur);
    }
  }
  return named;
}

// Copies `journal` to `target`, every record that names a file called `fileName` pointed at
// `copyPath` instead. Throws std::runtime_error when a file cannot be read or written.
void CopyJournalFor(const fs::path& journal, const fs::path& target, const std::string& fileName,
                    const std::string& copyPath) {
  std::ifstream in(journal, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw std::runtime_error("impossibile leggere " + journal.string());
  // Records start right after the journal header; the loop condition makes sure a whole record
  // header lies in the buffer before it is decoded.
  size_t position = tessera::kJournalHeaderSize;
  while (position + tessera::kJournalRecordHeaderSize <= bytes.size()) {
    uint8_t* record = reinterpret_cast<uint8_t*>(bytes.data() + position);
    tessera::TnxJournalRecordHeader header;
    std::string problem;
    // Later bytes are kept as they are: the whole buffer is written out whether or not this loop
    // got to its end.
    if (!tessera::nxDecodeJournalRecordHeader(record, &header, &problem)) break;
    if (fs::path(header.fileName).filename().string() == fileName &&
        copyPath.size() <= tessera::kRecordMaxNameLength) {
      header.fileName = copyPath;
      // The new header is encoded over the old one, so the block data and the positions of later
      // records do not move.
      tessera::nxEncodeJournalRecordHeader(record, header);
    }
    position += tessera::kJournalRecordHeaderSize + header.BlockSize();
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("impossibile scrivere " + target.string());
}

std::string DateText(platform::TDateTime value) {
  int year = 0, month = 0, day = 0;
  // A value that does not decode gives an empty text; one that does gives, for example,
  // "2023-04-09", which fits the buffer with its terminator.
  if (!platform::DecodeDate(value, &year, &month, &day)) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

// Windows-1252 text as UTF-8: runs of plain ASCII (the same in both) are copied, only the runs
// of other bytes go through the conversion.
std::string Utf8Of(const std::string& text) {
  // The cast matters: where char is signed, bytes from 0x80 up would compare as negative.
  auto high = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  auto it = std::find_if(text.begin(), text.end(), high);
  if (it == text.end()) return text;
  std::string utf8;
  utf8.reserve(text.size() + text.size() / 8);
  utf8.append(text.begin(), it);
  while (it != text.end()) {
    const auto ascii = std::find_if_not(it, text.end(), high);
    // With "Forlì 2", "Forl" was copied above, the byte 0xEC becomes two UTF-8 bytes here, and "
    // 2" is copied below, where `it` reaches the end.
    utf8 += platform::Cp1252ToUtf8(std::string_view(&*it, static_cast<size_t>(ascii - it)));
    it = std::find_if(ascii, text.end(), high);
    utf8.append(ascii, it);
  }
  return utf8;
}

ReportValue ValueOf(const platform::TField& field) {
  ReportValue value;
  // A null field keeps kind kNull, so it stays distinct from a stored 0 or an empty text.
  if (field.IsNull()) return value;
  switch (field.DataType()) {
    case platform::TFieldType::ftSmallint:
    case platform::TFieldType::ftInteger:
    case platform::TFieldType::ftWord:
      value.kind = ReportValue::Kind::kInteger;
      value.integer = field.AsInteger();
      break;
    case platform::TFieldType::ftDate:
    case platform::TFieldType::ftDateTime:
      value.kind = ReportValue::Kind::kText;
      value.text = DateText(field.AsDateTime());
      break;
    default:
      value.kind = ReportValue::Kind::kText;
      value.text = Utf8Of(field.AsString());
      break;
  }
  return value;
}

std::string KindName(platform::TFieldType kind) {
  return std::string(platform::FieldTypeName(kind));
}

// The differences between the table's fields and the report record's, in Italian; empty when
// the table is a report table.
std::string DictionaryProblem(const platform::TDataSet& table) {
  const std::span<const ReportFieldDef> fields = ReportFields();
  if (table.FieldCount() != static_cast<int>(fields.size()))
    return "non è una tabella di relazioni: ha " + std::to_string(table.FieldCount()) +
           " campi invece di " + std::to_string(fields.size());
  // Compared by position, not just by name: ReadTable fills values[i] from field i, and FieldIndex
  // later looks values up by the order of ReportFields().
  for (size_t i = 0; i < fields.size(); ++i) {
    const platform::TField& field = *table.Fields()[static_cast<int>(i)];
    const ReportFieldDef& def = fields[i];
    if (field.FieldName() != def.name)
      return "non è una tabella di relazioni: il campo " + std::to_string(i + 1) + " è " +
             field.FieldName() + " invece di " + std::string(def.name);
    if (field.DataType() != def.kind ||
        (def.kind == platform::TFieldType::ftString && field.Size() != def.size))
      return "non è una tabella di relazioni: il campo " + field.FieldName() + " è di tipo " +
             KindName(field.DataType()) + " invece di " + KindName(def.kind);
  }
  return {};
}

// Null and text count as 0, so an unfilled weight adds nothing to the sum and an unfilled total is
// compared as 0.
int32_t IntegerOr0(const ReportValue& v) {
  return v.kind == ReportValue::Kind::kInteger ? static_cast<int32_t>(v.integer) : 0;
}

size_t FieldIndex(std::string_view name) {
  const std::span<const ReportFieldDef> fields = ReportFields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  // One past the last value. CheckValues indexes `values` with the result directly, so the names
  // it passes must exist in ReportFields().
  return fields.size();
}

// Null, empty and whitespace-only text are blank (all_of is true for an empty range); an integer
// never is.
bool Blank(const ReportValue& v) {
  return v.kind == ReportValue::Kind::kNull ||
         (v.kind == ReportValue::Kind::kText &&
          std::all_of(v.text.begin(), v.text.end(),
                      [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }));
}

// The checks of the record's contents.
void CheckValues(CollectedReport& report) {
  const auto& v = report.values;
  for (const std::string_view name : {std::string_view("Cognome"), std::string_view("Nome")}) {
    if (Blank(v[FieldIndex(name)]))
      report.problems.push_back("il campo " + std::string(name) + " non è compilato");
  }
  std::array<int32_t, 8> weights{};
  for (size_t i = 0; i < weights.size(); ++i)
    weights[i] = IntegerOr0(v[FieldIndex(kWeightFields[i])]);
  const int32_t sum = WeightsSum(weights);
  if (!WeightsComplete(weights))
    report.problems.push_back("la somma dei pesi (Peso1..Peso8) è " + std::to_string(sum) +
                              " invece di " + std::to_string(kWeightsTotal));
  const struct {
    std::string_view total;
    const char* section;
    size_t from;
  } totals[] = {{kTotalA1Field, "Peso1..Peso4", 0}, {kTotalA2Field, "Peso5..Peso8", 4}};
  for (const auto& t : totals) {
    // Takes four weights from t.from on. With Peso5..Peso8 at 10, 5, 10 and 5 and a stored total
    // of 28, the expected sum is 30 and a problem is added.
    const int32_t expected = WeightsSum(std::span<const int32_t>(weights.data() + t.from, 4));
    const int32_t stored = IntegerOr0(v[FieldIndex(t.total)]);
    if (stored != expected)
      report.problems.push_back("il campo " + std::string(t.total) + " vale " +
                                std::to_string(stored) + " ma la somma di " + t.section + " è " +
                                std::to_string(expected));
  }
}

void FillTemplate(platform::TDataSet& table, const ReadOptions& options) {
  rg::TRgRTF report;
  report.Name = "RgRTF1";
  report.SetInFile(options.templatePath);
  report.OutFile = options.rtfPath;
  report.SetTrueValue("True");
  report.SetFalseValue("False");
  // Charset 0 (ANSI): the accented letters of Windows-1252 text show in LibreOffice.
  report.Charset = 0;
  report.Lang = 0;
  report.Options = {rg::TRgRTFOption::eoGraphicsBinary, rg::TRgRTFOption::eoDotAsColon};
  report.DisableControls = true;
  // Counting the records in ReadTable has left the table at its end; this goes back to the record
  // to be printed.
  table.First();
  report.Execute({&table});
}

// Reads the open table into `report`.
void ReadTable(platform::TDataSet& table, CollectedReport& report, const ReadOptions& options) {
  const std::string dictionary = DictionaryProblem(table);
  // Stops before values are taken: with another layout the positional reads below would mix up
  // fields. `read` stays false.
  if (!dictionary.empty()) {
    report.problems.push_back(dictionary);
    return;
  }
  table.First();
  if (table.Eof()) {
    report.problems.push_back("la tabella non contiene alcuna relazione");
    return;
  }
  const std::span<const ReportFieldDef> fields = ReportFields();
  for (size_t i = 0; i < fields.size(); ++i)
    report.values[i] = ValueOf(*table.Fields()[static_cast<int>(i)]);
  // Set before the remaining checks, so a report with a wrong record count or wrong sums still
  // counts as read.
  report.read = true;
  int records = 1;
  for (table.Next(); !table.Eof(); table.Next()) ++records;
  if (records != 1)
    report.problems.push_back("la tabella contiene " + std::to_string(records) +
                              " relazioni invece di una: si legge solo la prima");
  CheckValues(report);
  if (!options.rtfPath.empty()) {
    // The values are already stored here, so a template that fails costs only the RTF file: its
    // error becomes a problem and rtfWritten stays false.
    try {
      FillTemplate(table, options);
      report.rtfWritten = true;
    } catch (const std::exception& e) {
      report.problems.push_back(std::string("il modello della relazione non si compila: ") +
                                e.what());
    }
  }
}

}  // namespace

const std::vector<std::string>& JournalIndex::JournalsOf(const std::string& path) {
  const fs::path file(path);
  // A bare file name has no parent path; "." gives a directory that can be listed.
  const std::string directory =
      file.parent_path().empty() ? std::string(".") : file.parent_path().string();
  auto found = directories_.find(directory);
  // The scan is kept even when it found nothing, so a directory without journals is not listed
  // again. Journals that appear later go unnoticed by this index.
  if (found == directories_.end())
    found = directories_.emplace(directory, ScanJournals(directory)).first;
  const auto journals = found->second.find(file.filename().string());
  // The reference points into the index. Map nodes do not move when others are added, so it stays
  // valid as long as the index lives.
  return journals == found->second.end() ? none_ : journals->second;
}

std::vector<std::string> FindReportFiles(const std::vector<std::string>& names,
                                         std::vector<std::string>* errors) {
  std::vector<std::string> files;
  for (const std::string& name : names) {
    std::error_code ec;
    const fs::file_status status = fs::status(name, ec);
    if (ec || !fs::exists(status)) {
      errors->push_back(name + ": il file o la cartella non esiste");
      continue;
    }
    if (!fs::is_directory(status)) {
      // Kept in the order given, without removing duplicates: a file both named and found below a
      // named directory appears twice.
      files.push_back(name);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(name, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      errors->push_back(name + ": la cartella non si può leggere: " + ec.message());
      continue;
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        errors->push_back(name + ": la cartella non si può leggere fino in fondo: " + ec.message());
        break;
      }
      std::error_code typeError;
      if (it->is_regular_file(typeError) && IsReportFileName(it->path()))
        found.push_back(it->path().string());
    }
    // Sorted within each named directory, so the result does not depend on listing order while the
    // order of `names` is kept.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

CollectedReport ReadReport(const std::string& path, const ReadOptions& options) {
  CollectedReport report;
  report.path = path;
  // Done before the file is touched, so callers get one null value per field even when it cannot
  // be opened.
  report.values.resize(ReportFields().size());
  std::string openedAs;  // the link or copy the chain opened, named in the engine's messages
  try {
    const fs::path file(path);
    const std::string fileName = file.filename().string();
    JournalIndex ownIndex;
    JournalIndex& index = options.journals ? *options.journals : ownIndex;
    std::vector<fs::path> journals;
    for (const std::string& journal : index.JournalsOf(path)) journals.push_back(journal);
    // Declared before the link and the chain so that it is destroyed after both: the directory
    // must outlast the table opened in it.
    std::unique_ptr<ScratchDirectory> scratch;
    RemovedLink link;  // closed after the chain (declared before it)
    std::unique_ptr<tessera::TnxReportChain> chain;
    tessera::TnxReportChainOptions chainOptions;
    if (!journals.empty()) {
      // Recovery must not write into the received file: it runs on a copy.
      scratch = std::make_unique<ScratchDirectory>();
      // The base name must match the table name "dati" passed to nxOpenReportTable; the link below
      // follows the same rule.
      const std::string copy = scratch->Path() + "/dati.nx1";
      openedAs = copy;
      CopyFileContents(path, copy);
      for (size_t i = 0; i < journals.size(); ++i)
        CopyJournalFor(journals[i], fs::path(scratch->Path()) / journals[i].filename(), fileName,
                       copy);
      // Recovery writes into the table, so the chain on the copy must be writable.
      chainOptions.readOnly = false;
      chain = tessera::nxOpenReportTable(scratch->Path(), "dati", chainOptions);
      for (const fs::path& journal : journals) {
        if (fs::exists(fs::path(scratch->Path()) / journal.filename()))
          report.problems.push_back("il journal " + journal.filename().string() +
                                    " accanto al file non si è potuto applicare: si leggono i "
                                    "dati come sono nel file");
      }
    } else {
      chainOptions.readOnly = true;
      chainOptions.failSafe = false;
      // The chain opens the link "dati.nx1" in a private directory: the file may have any name,
      // and the server's folder holds no other table file to look through.
      std::string linkDirectory = options.linkDirectory;
      if (linkDirectory.empty()) {
        scratch = std::make_unique<ScratchDirectory>();
        linkDirectory = scratch->Path();
      }
      link.path = linkDirectory + "/dati.nx1";
      openedAs = link.path;
      std::error_code ec;
      // create_symlink fails when the name exists, and a linkDirectory used across calls could
      // still hold an earlier link.
      fs::remove(link.path, ec);
      // The target is made absolute because a relative one would be resolved from the link's
      // directory, not from the current one.
      fs::create_symlink(fs::absolute(file), link.path);
      chain = tessera::nxOpenReportTable(linkDirectory, "dati", chainOptions);
    }
    platform::TDataSet& table = chain->DataSet();
    table.SetName(std::string(kReportDataSetName));
    ReadTable(table, report, options);
    // Closed inside the try, so an exception from closing also becomes a problem; values already
    // read are kept.
    chain->Close();
  } catch (const std::exception& e) {
    // The user knows the received file, not the private name it was opened under.
    std::string why = e.what();
    // `openedAs` is empty when the failure came before a private name was chosen; the test is
    // needed because an empty search text would match at 0 without end.
    for (size_t at; !openedAs.empty() && (at = why.find(openedAs)) != std::string::npos;)
      why.replace(at, openedAs.size(), path);
    report.problems.push_back("il file non si legge come tabella di relazioni: " + why);
  }
  return report;
}

}  // namespace ostrevia::collect
