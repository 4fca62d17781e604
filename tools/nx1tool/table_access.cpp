#include "tools/nx1tool/table_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "infra/exception.h"
#include "infra/memory_stream.h"
#include "platform/bytes/endian.h"
#include "platform/file/file_system.h"
#include "server/server_engine.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"
#include "storage/table/table_file.h"
#include "storage/table/table_recovery.h"
#include "storage/table/table_store.h"
#include "tools/nx1tool/command.h"

namespace nx1tool {

namespace {

using tessera::TnxTableStore;

// The buffer manager's memory limit for the commands that only read, in MiB.
constexpr int32_t kReaderCacheMiB = 32;
// The buffer manager's memory limit for import, in MiB.
constexpr int32_t kWriterCacheMiB = 128;

// The engine's code and message of a failure.
struct Failure {
  int32_t code = 0;
  std::string message;
};

// The first block of the file as it lies on disk; empty when it cannot be read whole.
std::vector<uint8_t> ReadHeaderBytes(const std::string& path) {
  std::vector<uint8_t> header(tessera::kHdrStructuredSize);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  if (!in) header.clear();
  return header;
}

bool LooksLikeTable(const std::vector<uint8_t>& header) {
  if (header.size() < tessera::kHdrStructuredSize) return false;
  if (std::memcmp(header.data(), "NX!1", 4) != 0) return false;
  const uint32_t code = platform::getU32(header.data() + tessera::kHdrBlockSizeCode);
  return code <= 4;
}

// The reason a plain file the user named cannot be read: no file, a directory, no permission.
void CheckReadable(const std::string& path, const std::string& detail = {}) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) RaiseCannotRead(path, errno, detail);
  if (S_ISDIR(info.st_mode)) RaiseCannotRead(path, EISDIR, detail);
}

// True when another program's share mode keeps out an open of `path` as the server makes it
// (a reader lets others only read; a writer at least that).
bool InUseByAnother(const std::string& path, TableMode mode) {
  platform::OpenOptions options;
  options.access =
      mode == TableMode::kWrite ? platform::FileAccess::kReadWrite : platform::FileAccess::kRead;
  options.share = platform::FileShare::kReadOnly;
  options.regularOnly = true;
  platform::FileHandle handle;
  return platform::defaultFileSystem().Open(path, options, &handle) == platform::kFileInUseError;
}

// Turns the engine's failure to open `path` into a message for people.
[[noreturn]] void RaiseOpenFailure(const std::string& path, TableMode mode, bool passphraseGiven,
                                   const Failure& failure) {
  const std::string& detail = failure.message;
  const int32_t code = failure.code;
  CheckReadable(path, detail);
  // Whatever the engine answered, a file another program holds is said to be in use.
  if (InUseByAnother(path, mode)) {
    throw ToolError(kExitCannotOpen, path + ": in use by another program", detail);
  }
  if (access(path.c_str(), mode == TableMode::kWrite ? R_OK | W_OK : R_OK) != 0) {
    throw ToolError(kExitCannotOpen, path + ": permission denied", detail);
  }
  const std::vector<uint8_t> header = ReadHeaderBytes(path);
  if (!LooksLikeTable(header)) {
    throw ToolError(kExitCannotOpen, path + ": not a table file", detail);
  }
  const tessera::TnxHeaderInfo info = tessera::DecodeHeaderInfo(header.data());
  if (code == tessera::nxe_NewerTableVersion) {
    throw ToolError(kExitCannotOpen,
                    path +
                        ": made by a newer version of the table engine, which this tool "
                        "cannot read",
                    detail);
  }
  if (!info.encryptionEngine.empty()) {
    if (!passphraseGiven || code == tessera::nxe_EncryptionNotSupported) {
      throw ToolError(kExitCannotOpen,
                      path + ": enciphered table: give its pass phrase with --passphrase PFILE",
                      detail);
    }
    throw ToolError(kExitCannotOpen, path + ": wrong pass phrase (see --passphrase)", detail);
  }
  const uint64_t expected =
      static_cast<uint64_t>(info.blockCount) * tessera::BlockSizeFromCode(info.blockSizeCode);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  // For check, a file that is a table but cannot be opened is the fault it reports.
  const int damaged = mode == TableMode::kCheck ? kExitFailed : kExitCannotOpen;
  if (!ec && size < expected) {
    throw ToolError(damaged,
                    path + ": table file cut short (" + std::to_string(size) + " of " +
                        std::to_string(expected) + " bytes)" +
                        (mode == TableMode::kCheck ? "" : ": see nx1tool check"),
                    detail);
  }
  if (mode == TableMode::kCheck) {
    throw ToolError(kExitFailed, path + ": damaged table file: it cannot be opened", detail);
  }
  throw ToolError(kExitCannotOpen, path + ": damaged table file: see nx1tool check", detail);
}

void RecoverDirectory(const std::string& path) {
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) directory = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return;
  const tessera::TnxDirectoryRecovery recovery =
      tessera::nxRecoverTableDirectory(directory.string());
  for (const std::string& journal : recovery.applied) {
    std::fprintf(stderr, "nx1tool: recovered the interrupted commit of journal \"%s\"\n",
                 journal.c_str());
  }
  for (const std::string& journal : recovery.skipped) {
    std::fprintf(stderr, "nx1tool: deleted the incomplete journal \"%s\"\n", journal.c_str());
  }
  for (const std::string& journal : recovery.failed) {
    std::fprintf(stderr, "nx1tool: the journal \"%s\" could not be recovered and was kept\n",
                 journal.c_str());
  }
}

}  // namespace

void RaiseCannotRead(const std::string& path, int error, const std::string& detail) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      throw ToolError(kExitCannotOpen, path + ": no such file", detail);
    case EISDIR:
      throw ToolError(kExitCannotOpen, path + ": is a directory, not a file", detail);
    case EACCES:
    case EPERM:
      throw ToolError(kExitCannotOpen, path + ": permission denied", detail);
    default:
      throw ToolError(kExitCannotOpen, path + ": cannot be opened (" + std::strerror(error) + ")",
                      detail);
  }
}

void LoadPassPhrase(const std::string& path) {
  CheckReadable(path);
  try {
    tessera::nxEncryptionSettings().LoadPassPhraseFile(0, path);
  } catch (const tessera::Exception& e) {
    throw ToolError(kExitCannotOpen, path + ": cannot read the pass phrase from it", e.Message());
  }
}

TableAccess::TableAccess() = default;

std::unique_ptr<TableAccess> TableAccess::Open(const std::string& path, TableMode mode,
                                               const std::string& passphraseFile) {
  if (!passphraseFile.empty()) LoadPassPhrase(passphraseFile);
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  // A device or a pipe is never opened as a table (reading one could wait for ever).
  if (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    throw ToolError(kExitCannotOpen, path + ": not a table file (not a regular file)");
  }
  if (!exists || S_ISDIR(info.st_mode)) CheckReadable(path);
  const std::filesystem::path asPath(path);
  const std::string name = asPath.filename().string();
  // The server opens a table by its name in the directory, "NAME.nx1".
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".nx1") != 0) {
    throw ToolError(kExitCannotOpen, path +
                                         ": table files are opened by names ending in \".nx1\"; "
                                         "copy or rename the file to such a name");
  }
  std::string directory = asPath.parent_path().string();
  if (directory.empty()) directory = ".";

  std::unique_ptr<TableAccess> access(new TableAccess());
  access->path_ = path;
  access->mode_ = mode;
  const bool writing = mode == TableMode::kWrite;
  // A reading database is read-only, and the server recovers no journal for it: the journals
  // an interrupted commit left are recovered here first, as a writing database would.
  if (!writing) {
    try {
      RecoverDirectory(path);
    } catch (const tessera::Exception& e) {
      throw ToolError(kExitCannotOpen,
                      path +
                          ": the journals of its directory cannot be recovered; the table is "
                          "not opened until they are",
                      e.Message());
    }
  }
  try {
    access->engine_ = std::make_unique<tessera::TnxServerEngine>(nullptr);
    if (!writing) {
      access->engine_->SetOptions(tessera::nxOption(tessera::TnxServerEngineOption::seoReadOnly));
      // A reader walks the table once: a small cache keeps its memory bounded, whatever the
      // size of the table.
      access->engine_->SetMaxRAM(kReaderCacheMiB);
    } else {
      // A large import keeps this much of its transaction in memory; the buffer manager
      // spills the rest to its temporary storage until the commit.
      access->engine_->SetMaxRAM(kWriterCacheMiB);
    }
    access->engine_->SetActive(true);
  } catch (const tessera::Exception& e) {
    throw ToolError(kExitFailed, "nx1tool: the database server cannot start", e.Message());
  }
  if (const int32_t code = access->engine_->SessionOpen(access->session_, "", 0, ""); code != 0) {
    throw ToolError(kExitFailed, "nx1tool: the database server cannot start",
                    tessera::nxErrorMessage(code));
  }
  const uint8_t openMode = writing ? tessera::nxomReadWrite : tessera::nxomReadOnly;
  if (const int32_t code =
          access->session_->DatabaseOpen(access->database_, tessera::kNxDatabaseByPath, directory,
                                         openMode, tessera::nxsmShared, 0);
      code != 0) {
    std::string message = access->session_->LastErrorMessage();
    if (message.empty()) message = tessera::nxErrorMessage(code);
    throw ToolError(kExitCannotOpen,
                    path + ": its directory cannot be opened" +
                        (writing ? " (its journals could not be recovered)" : ""),
                    message);
  }
  if (const int32_t code = access->database_->CursorOpen(access->cursor_, name, nullptr, 0,
                                                         tessera::nxsmShared, openMode);
      code != 0) {
    Failure failure{code, access->database_->LastErrorMessage()};
    if (failure.message.empty()) failure.message = tessera::nxErrorMessage(code);
    access.reset();  // the server lets go of the file before it is looked at
    RaiseOpenFailure(path, mode, !passphraseFile.empty(), failure);
  }
  // The header as the file holds it (block 0 is never enciphered).
  access->header_ = ReadHeaderBytes(path);
  if (!LooksLikeTable(access->header_)) {
    throw ToolError(kExitCannotOpen, path + ": not a table file");
  }
  const tessera::TnxHeaderInfo header = access->Header();
  access->headerBytes_ =
      static_cast<uint64_t>(header.blockCount) * tessera::BlockSizeFromCode(header.blockSizeCode);
  std::error_code ec;
  access->fileBytes_ = std::filesystem::file_size(path, ec);
  if (mode != TableMode::kCheck && access->fileBytes_ < access->headerBytes_) {
    throw ToolError(kExitCannotOpen, path + ": table file cut short (" +
                                         std::to_string(access->fileBytes_) + " of " +
                                         std::to_string(access->headerBytes_) +
                                         " bytes): see nx1tool check");
  }
  // Records go in the order of the default index (index 0, the sequential access index, when
  // the dictionary names none).
  const int32_t index = access->Dictionary().DefaultIndex();
  if (index > 0) access->Require(access->cursor_->SwitchToIndex("", index, false), "read");
  return access;
}

TableAccess::~TableAccess() {
  try {
    Close();
  } catch (...) {
    // Close() reports; a destructor on an error path only releases.
  }
}

void TableAccess::Require(int32_t code, const char* what) {
  if (code == 0) return;
  std::string message = cursor_ != nullptr ? cursor_->LastErrorMessage() : std::string();
  if (message.empty()) message = tessera::nxErrorMessage(code);
  throw ToolError(kExitFailed, path_ + ": cannot be " + what, message);
}

const tessera::TnxDataDictionary& TableAccess::Dictionary() const {
  return cursor_->GetDictionary();
}

uint32_t TableAccess::RecordCount() {
  uint32_t count = 0;
  Require(cursor_->GetRecordCountEx(tessera::nxrcFast, count), "read");
  return count;
}

void TableAccess::ForEachRecord(const std::function<bool(const uint8_t* record)>& visit) {
  std::vector<uint8_t> record(cursor_->RecordLength());
  Require(cursor_->SetToBegin(), "read");
  for (;;) {
    ThrowIfInterrupted();
    const int32_t code = cursor_->RecordGetNext(tessera::nxltNoLock, record.data());
    if (code == tessera::nxe_EOF) return;
    Require(code, "read");
    if (!visit(record.data())) return;
  }
}

void TableAccess::ReadBlob(const uint8_t* record, int32_t field, std::string& data) {
  data.clear();
  uint8_t bytes[8];
  if (Dictionary().GetField(record, field, bytes)) return;
  const uint64_t number = platform::getU64(bytes);
  if (number == 0) return;
  // A first read into a scratch area: most BLOBs fit, and their length need not be asked
  // for. One that fills it is measured and read whole, as a long one always was.
  constexpr uint32_t kFirstRead = 16 * 1024;
  if (blobScratch_.size() < kFirstRead) blobScratch_.resize(kFirstRead);
  uint32_t read = 0;
  int32_t code = cursor_->BlobRead(number, 0, kFirstRead, read, blobScratch_.data());
  if (code == tessera::nxe_EndOfBlob && read < kFirstRead) {
    data.assign(reinterpret_cast<const char*>(blobScratch_.data()), read);
    return;
  }
  Require(code, "read");
  uint32_t length = 0;
  Require(cursor_->BlobGetLength(number, length), "read");
  data.resize(length);
  read = 0;
  code = cursor_->BlobRead(number, 0, length, read, reinterpret_cast<uint8_t*>(data.data()));
  if (code != tessera::nxe_EndOfBlob || read > length) Require(code, "read");
  data.resize(read);
}

std::vector<uint8_t> TableAccess::NewRecord() const {
  // All fields null: the server gives the null fields their defaults when it inserts.
  std::vector<uint8_t> record(cursor_->RecordLength());
  Dictionary().InitRecord(record.data());
  return record;
}

void TableAccess::StartTransaction() {
  Require(database_->TransactionStart(true, false), "changed");
  inTransaction_ = true;
}

void TableAccess::Commit() {
  const int32_t code = database_->TransactionCommit();
  if (code != 0) {
    std::string message = database_->LastErrorMessage();
    if (message.empty()) message = tessera::nxErrorMessage(code);
    Rollback();
    throw ToolError(kExitFailed,
                    path_ + ": the changes could not be stored; the table is as it was", message);
  }
  inTransaction_ = false;
}

void TableAccess::Rollback() {
  if (!inTransaction_) return;
  inTransaction_ = false;
  database_->TransactionRollback();
}

uint64_t TableAccess::DeleteAllRecords() {
  const uint64_t count = RecordCount();
  Require(cursor_->DeleteRecords(), "changed");
  return count;
}

void TableAccess::InsertRecord(std::vector<uint8_t>& record, std::vector<BlobValue>& blobs) {
  const tessera::TnxDataDictionary& dictionary = Dictionary();
  // The BLOBs first, then the record that names them (the server stores its keys).
  for (const BlobValue& blob : blobs) {
    uint64_t number = 0;
    Insist(cursor_->BlobCreate(number));
    if (!blob.data.empty()) {
      Insist(cursor_->BlobWrite(number, 0, static_cast<uint32_t>(blob.data.size()),
                                reinterpret_cast<const uint8_t*>(blob.data.data())));
    }
    uint8_t bytes[8];
    platform::putU64(bytes, number);
    dictionary.SetField(record.data(), blob.field, bytes);
  }
  Insist(cursor_->RecordInsert(tessera::nxltNoLock, record.data()));
}

void TableAccess::Insist(int32_t code) {
  if (code == 0) return;
  std::string message = cursor_->LastErrorMessage();
  if (message.empty())
    message = tessera::EnxBaseException::FormatMessage(tessera::nxErrorMessage(code), code);
  throw tessera::EnxBaseException(code, message);
}

void TableAccess::Close() {
  Rollback();
  delete cursor_;
  cursor_ = nullptr;
  delete database_;
  database_ = nullptr;
  delete session_;
  session_ = nullptr;
  checkStore_.reset();
  if (engine_) {
    auto engine = std::move(engine_);
    // Stopping the engine closes the table file: every committed block is written.
    engine->SetActive(false);
  }
}

tessera::TnxHeaderInfo TableAccess::Header() const {
  return tessera::DecodeHeaderInfo(header_.data());
}

uint32_t TableAccess::DictionaryBlock() const {
  return platform::getU32(header_.data() +
                          tessera::HeaderAreaOffset(tessera::TnxHeaderArea::StreamEngine));
}

std::vector<std::string> TableAccess::Streams() {
  std::vector<std::string> names;
  Require(cursor_->StreamGetList(names), "read");
  return names;
}

uint64_t TableAccess::StreamBytes(const std::string& name) {
  tessera::TnxMemoryStream stream;
  Require(cursor_->StreamRead(name, stream), "read");
  return static_cast<uint64_t>(stream.Size());
}

std::vector<std::string> TableAccess::Check() {
  // The verification walk reads the file itself beside the server's cursor, which keeps
  // writers out meanwhile.
  if (!checkStore_) {
    tessera::TnxTableOpenOptions options;
    options.readOnly = true;
    options.share = tessera::TnxTableShare::DenyWrite;
    try {
      checkStore_ = tessera::TnxTableStore::Open(path_, options);
    } catch (const tessera::Exception& e) {
      throw ToolError(kExitFailed, path_ + ": damaged table file: it cannot be opened",
                      e.Message());
    }
  }
  return checkStore_->Check();
}

}  // namespace nx1tool
