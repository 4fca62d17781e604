#include "client/report_chain.h"

#include <cctype>
#include <filesystem>

#include "client/data_access.h"
#include "client/dataset.h"
#include "server/server_engine.h"

namespace tessera {

struct TnxReportChain::Parts {
  // Declared masters first: destroyed in reverse, the table first.
  TnxServerEngine engine{nullptr};
  TnxSession session{nullptr};
  TnxDatabase database{nullptr};
  TnxTable table;
};

TnxReportChain::TnxReportChain(const std::string& directory, const std::string& tableName,
                               const TnxReportChainOptions& options)
    : parts_(std::make_unique<Parts>()), readOnly_(options.readOnly) {
  Parts& p = *parts_;
  p.engine.SetName(kReportEngineName);
  p.session.SetName(kReportSessionName);
  p.database.SetName(kReportDatabaseName);
  p.table.SetName(kReportTableComponentName);
  // A reading chain's engine keeps its folders read-only, so the table file is opened for
  // reading only (others may read it too): a writable chain opening it meanwhile falls back to
  // reading instead of being locked out.
  if (options.readOnly) {
    p.engine.SetOptions(nxOption(TnxServerEngineOption::seoReadOnly));
  } else if (options.failSafe) {
    // A writable fail-safe chain journals every change, the implicit transaction of a plain
    // post included: a crash in the middle of a post leaves the old record, never a half-written
    // file.
    p.engine.SetOptions(nxOption(TnxServerEngineOption::seoForceFailSafe));
  }
  p.session.SetServerEngine(&p.engine);
  p.database.SetSession(&p.session);
  p.database.SetAliasPath(directory);
  p.database.SetFailSafe(options.failSafe);
  p.database.SetReadOnly(options.readOnly);
  p.table.SetDatabase(&p.database);
  p.table.SetTableName(tableName);
  p.table.SetReadOnly(options.readOnly);
  p.table.SetStoreDefs(true);
}

TnxReportChain::~TnxReportChain() {
  try {
    Close();
  } catch (...) {
    // The components' own destructors close what is left.
  }
}

TnxServerEngine& TnxReportChain::Engine() { return parts_->engine; }
TnxSession& TnxReportChain::Session() { return parts_->session; }
TnxDatabase& TnxReportChain::Database() { return parts_->database; }
TnxTable& TnxReportChain::Table() { return parts_->table; }
platform::TDataSet& TnxReportChain::DataSet() { return parts_->table; }

void TnxReportChain::Open() {
  Parts& p = *parts_;
  fellBack_ = false;
  // A writable chain asks for writing at every open; the fall-back of an earlier open does not
  // stick.
  if (!p.table.Active() && !readOnly_) p.table.SetReadOnly(false);
  p.engine.SetActive(true);
  p.session.SetActive(true);
  p.database.SetActive(true);
  p.table.Open();
  fellBack_ = p.table.FellBackToReadOnly();
}

void TnxReportChain::Close() {
  Parts& p = *parts_;
  p.engine.SetActive(false);
  p.session.SetActive(false);
  p.database.SetActive(false);
  p.table.Close();
}

bool TnxReportChain::IsOpen() const { return parts_->table.Active(); }

std::string TnxReportChain::Directory() const { return parts_->database.AliasPath(); }

void TnxReportChain::SetDirectory(const std::string& directory) {
  parts_->database.SetAliasPath(directory);
}

std::string TnxReportChain::TableName() const { return parts_->table.TableName(); }

void TnxReportChain::SetTableName(const std::string& tableName) {
  parts_->table.SetTableName(tableName);
}

std::string TnxReportChain::ReadOnlyMessage() const {
  if (!fellBack_) return {};
  const std::string path = (std::filesystem::path(Directory()) / (TableName() + ".nx1")).string();
  return "The table file \"" + path +
         "\" is read-only or in use by another program: it was opened read-only and changes "
         "cannot be saved.";
}

std::unique_ptr<TnxReportChain> nxOpenReportTable(const std::string& directory,
                                                  const std::string& tableName,
                                                  const TnxReportChainOptions& options) {
  auto chain = std::make_unique<TnxReportChain>(directory, tableName, options);
  chain->Open();
  return chain;
}

std::unique_ptr<TnxReportChain> nxOpenReportTableFile(const std::string& filePath,
                                                      const std::string& tableName,
                                                      const TnxReportChainOptions& options) {
  std::filesystem::path path(filePath);
  std::string directory = path.parent_path().string();
  if (directory.empty()) directory.assign(1, '.');
  std::string name = tableName;
  if (name.empty()) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = ext == ".nx1" ? path.stem().string() : path.filename().string();
  }
  return nxOpenReportTable(directory, name, options);
}

}  // namespace tessera
