/*
 * Opens a report table file as a data set for the run. Split takes a source text apart into file
 * and table name, and the three public functions rely on it, so they agree on what counts as a
 * table source. OpenTableDataSet refuses malformed sources and builds an OpenTable, which opens
 * the file directly or, for a differing table name, through a symbolic link in a temporary
 * directory. Database errors are rethrown as EDataSetJson, so the caller handles one error type.
 */
#include "tools/rtfreport/table_dataset.h"

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/report_chain.h"
#include "infra/error_codes.h"

namespace rtfreport {
namespace {

namespace fs = std::filesystem;

// Changes bytes in place and keeps the length, so positions found in the result also hold in the
// original text.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "FILE.nx1[:TABLE]"; false when `source` is not of that form.
bool Split(const std::string& source, std::string* file, std::string* table) {
  const std::string lower = Lower(source);
  // Tested first, so a source that ends in ".nx1" is a plain file even if ".nx1:" occurs earlier
  // in it.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".nx1") == 0) {
    *file = source;
    table->clear();
    return true;
  }
  // For "a/Rossi.nx1:dati" the match is at 7: the file is the first 11 characters, "a/Rossi.nx1",
  // and the table starts at 12, "dati".
  const std::size_t at = lower.rfind(".nx1:");
  if (at == std::string::npos || at == 0) return false;
  *file = source.substr(0, at + 4);
  *table = source.substr(at + 5);
  return true;
}

// A private directory removed with everything in it when freed.
struct LinkDirectory {
  std::string path;
  ~LinkDirectory() {
    if (path.empty()) return;
    std::error_code ignored;
    // remove_all deletes a symbolic link itself, not its target, so the table file stays. The
    // error_code form keeps the destructor from throwing.
    fs::remove_all(path, ignored);
  }
};

class OpenTable : public TableDataSet {
 public:
  OpenTable(const std::string& name, const std::string& file, const std::string& table) {
    tessera::TnxReportChainOptions options;
    options.readOnly = true;
    options.failSafe = false;
    const fs::path path(file);
    const std::string stem = path.stem().string();
    // A table name equal to the file's stem needs no link.
    if (!table.empty() && table != stem) {
      // The name becomes a file name inside the temporary directory, so it must not lead out of
      // it.
      if (table.find('/') != std::string::npos || table == "." || table == "..") {
        throw EDataSetJson(file + ": \"" + table +
                           "\" is not a table name (give the name alone, without a directory)");
      }
      std::error_code error;
      // A relative link target would be resolved from the link's directory, not from the current
      // one.
      const fs::path target = fs::absolute(path, error);
      if (error || !fs::exists(target)) throw EDataSetJson(file + ": no such file", true);
      std::string pattern = (fs::temp_directory_path() / "rtfreport-XXXXXX").string();
      // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
      if (mkdtemp(pattern.data()) == nullptr) {
        throw EDataSetJson(file + ": cannot make a temporary directory to open it as table " +
                               table + ": " + std::strerror(errno),
                           true);
      }
      // Set before the link is made, so that a later throw in this constructor still removes the
      // directory.
      linkDir_.path = pattern;
      fs::create_symlink(target, fs::path(linkDir_.path) / (table + ".nx1"), error);
      if (error) {
        throw EDataSetJson(file + ": cannot open it as table " + table + ": " + error.message(),
                           true);
      }
      chain_ = tessera::nxOpenReportTable(linkDir_.path, table, options);
    } else {
      chain_ = tessera::nxOpenReportTableFile(file, "", options);
    }
    chain_->Table().SetName(name);
  }

  // The chain closes before its link directory goes (members in reverse order).

  platform::TDataSet& DataSet() override { return chain_->DataSet(); }

 private:
  LinkDirectory linkDir_;
  std::unique_ptr<tessera::TnxReportChain> chain_;
};

}  // namespace

bool IsTableSource(const std::string& source) {
  std::string file, table;
  return Split(source, &file, &table);
}

std::string DataSourceFile(const std::string& source) {
  std::string file, table;
  return Split(source, &file, &table) ? file : source;
}

std::unique_ptr<TableDataSet> OpenTableDataSet(const std::string& name, const std::string& source) {
  std::string file, table;
  if (!Split(source, &file, &table)) {
    throw EDataSetJson(source + ": not a table file (FILE.nx1 or FILE.nx1:TABLE)");
  }
  // "x.nx1:" passes Split with an empty table; only the leftover colon, 6 characters against 5,
  // tells it from "x.nx1".
  if (table.empty() && source.size() > file.size()) {
    throw EDataSetJson(file + ": the table name after \":\" is empty");
  }
  try {
    return std::make_unique<OpenTable>(name, file, table);
  } catch (const tessera::EnxDatabaseError& e) {
    // These three codes mean that the file could not be reached; other codes count as a refused
    // table.
    const int32_t code = e.ErrorCode();
    const bool cannotOpen = code == tessera::nxe_NoSuchTable ||
                            code == tessera::nxe_AliasDirectoryMissing ||
                            code == tessera::nxe_FileInUse;
    throw EDataSetJson(file + ": " + e.what(), cannotOpen);
  }
}

}  // namespace rtfreport
