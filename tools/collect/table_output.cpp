/*
 * Formats collected reports as a CSV or JSON table behind one base class that owns the output
 * file. Each subclass writes the table's opening in its constructor, then Write formats one report
 * and hands the bytes to Put. Finish must come last, and once: it calls End for the closing bytes,
 * then flushes, syncs and renames the partial file over the target. A writer destroyed before that
 * removes its partial file, so an earlier target keeps its content. With "-" the bytes go straight
 * to standard output and cannot be taken back.
 */
#include "tools/collect/table_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/core/report_record.h"

namespace ostrevia::collect {

// Appends `text` as one CSV field, quoted when it needs to be.
void AppendCsvField(std::string& out, std::string_view text);

namespace {

std::string JoinedProblems(const CollectedReport& report) {
  std::string joined;
  for (const std::string& problem : report.problems) {
    if (!joined.empty()) joined += "; ";
    joined += problem;
  }
  return joined;
}

class CsvWriter : public TableWriter {
 private:
  std::string row_;

 public:
 public:
  explicit CsvWriter(const std::string& target) : TableWriter(target) {
    std::string header = "\xEF\xBB\xBF" + CsvField("File");
    for (const ReportFieldDef& field : ReportFields())
      header += "," + CsvField(std::string(field.name));
    header += "," + CsvField("Problemi") + "\r\n";
    Put(header);
  }
  void Write(const CollectedReport& report) override {
    // The row is a member so that its storage can be reused from one report to the next.
    row_.clear();
    AppendCsvField(row_, report.path);
    for (const ReportValue& value : report.values) {
      // The comma goes in before the kind is looked at, so a null value still takes up its column:
      // path "a" with the values null and 5 and no problems gives "a,,5,".
      row_ += ',';
      if (value.kind == ReportValue::Kind::kText)
        AppendCsvField(row_, value.text);
      else if (value.kind == ReportValue::Kind::kInteger)
        row_ += std::to_string(value.integer);
    }
    row_ += ',';
    AppendCsvField(row_, JoinedProblems(report));
    row_ += "\r\n";
    Put(row_);
  }

 protected:
  void End() override {}
};

class JsonWriter : public TableWriter {
 public:
  explicit JsonWriter(const std::string& target) : TableWriter(target) { Put("["); }
  void Write(const CollectedReport& report) override {
    nlohmann::ordered_json object;
    object["File"] = report.path;
    const auto fields = ReportFields();
    // Stops at the shorter of the two lists, so a report with fewer values than fields leaves out
    // the remaining keys.
    for (size_t i = 0; i < fields.size() && i < report.values.size(); ++i) {
      const ReportValue& value = report.values[i];
      // Indexing inserts the key at once, and ordered_json keeps insertion order. The reference is
      // good only until the next key is inserted, since the members sit in a vector.
      auto& slot = object[std::string(fields[i].name)];
      if (value.kind == ReportValue::Kind::kInteger)
        slot = value.integer;
      else if (value.kind == ReportValue::Kind::kText)
        slot = value.text;
      else
        slot = nullptr;
    }
    object["Problemi"] = report.problems;
    // The separator precedes each object, so no comma trails the last one. Bytes that are not
    // valid UTF-8 are replaced; the default handler would throw.
    Put((first_ ? "\n" : ",\n") +
        object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    first_ = false;
  }

 protected:
  // With no reports this closes the opening bracket directly, giving "[]".
  void End() override { Put(first_ ? "]\n" : "\n]\n"); }

 private:
  bool first_ = true;
};

}  // namespace

void AppendCsvField(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (size_t from = 0;;) {
    const size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    // This piece includes the quote it stopped at, and the next line adds the second one: a"b
    // becomes "a""b".
    out.append(text.substr(from, quote + 1 - from));
    out += '"';
    from = quote + 1;
  }
  out += '"';
}

std::string CsvField(const std::string& text) {
  std::string out;
  AppendCsvField(out, text);
  return out;
}

TableWriter::TableWriter(const std::string& target) : target_(target) {
  if (target_ == "-") {
    file_ = stdout;
    return;
  }
  partial_ = target_ + ".partial";
  file_ = std::fopen(partial_.c_str(), "wb");
  if (!file_)
    throw std::runtime_error(target_ + ": impossibile creare il file: " + std::strerror(errno));
}

// An unfinished file is closed and removed here, also when a subclass constructor throws. For
// standard output partial_ is empty, so nothing is removed.
TableWriter::~TableWriter() {
  if (file_ && file_ != stdout) std::fclose(file_);
  if (!finished_ && !partial_.empty()) std::remove(partial_.c_str());
}

void TableWriter::Put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    throw std::runtime_error(target_ + ": impossibile scrivere il file: " + std::strerror(errno));
}

void TableWriter::Finish() {
  End();
  if (file_ == stdout) {
    if (std::fflush(stdout) != 0)
      throw std::runtime_error("impossibile scrivere sullo standard output");
    finished_ = true;
    return;
  }
  const bool ok = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
  // Saved now because fclose may overwrite errno.
  const int error = errno;
  std::fclose(file_);
  // Keeps the destructor from closing the file a second time if a throw follows.
  file_ = nullptr;
  if (!ok)
    throw std::runtime_error(target_ + ": impossibile scrivere il file: " + std::strerror(error));
  if (std::rename(partial_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error(target_ + ": impossibile scrivere il file: " + std::strerror(errno));
  finished_ = true;
}

std::unique_ptr<TableWriter> MakeCsvWriter(const std::string& target) {
  return std::make_unique<CsvWriter>(target);
}
std::unique_ptr<TableWriter> MakeJsonWriter(const std::string& target) {
  return std::make_unique<JsonWriter>(target);
}

}  // namespace ostrevia::collect
