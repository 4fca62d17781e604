#include "tools/nx1tool/table_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "infra/exception.h"
#include "platform/bytes/endian.h"
#include "platform/file/file_system.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/format/block_header.h"
#include "storage/format/file_header_layout.h"
#include "storage/format/table_file.h"
#include "storage/table/table_recovery.h"
#include "storage/table/table_store.h"
#include "tools/nx1tool/command.h"

namespace nx1tool {

namespace {

using tessera::TnxTableStore;

std::string EngineMessage(const std::exception& e) {
  if (const auto* t = dynamic_cast<const tessera::Exception*>(&e)) return t->Message();
  return e.what();
}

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

// True when another program's share mode keeps this open of `path` out.
bool InUseByAnother(const std::string& path, TableMode mode) {
  platform::OpenOptions options;
  options.access =
      mode == TableMode::kWrite ? platform::FileAccess::kReadWrite : platform::FileAccess::kRead;
  options.share =
      mode == TableMode::kWrite ? platform::FileShare::kReadOnly : platform::FileShare::kReadWrite;
  options.regularOnly = true;
  platform::FileHandle handle;
  return platform::defaultFileSystem().Open(path, options, &handle) == platform::kFileInUseError;
}

// Turns the engine's failure to open `path` into a message for people.
[[noreturn]] void RaiseOpenFailure(const std::string& path, TableMode mode, bool passphraseGiven,
                                   const std::exception& e) {
  const std::string detail = EngineMessage(e);
  CheckReadable(path, detail);
  const auto* engine = dynamic_cast<const tessera::EnxBaseException*>(&e);
  const int32_t code = engine != nullptr ? engine->ErrorCode() : 0;
  if (code == tessera::nxe_FileInUse) {
    if (InUseByAnother(path, mode)) {
      throw ToolError(kExitCannotOpen, path + ": in use by another program", detail);
    }
    if (access(path.c_str(), mode == TableMode::kWrite ? R_OK | W_OK : R_OK) != 0) {
      throw ToolError(kExitCannotOpen, path + ": permission denied", detail);
    }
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

std::unique_ptr<TableAccess> TableAccess::Open(const std::string& path, TableMode mode,
                                               const std::string& passphraseFile) {
  if (!passphraseFile.empty()) LoadPassPhrase(passphraseFile);
  {
    // A device or a pipe is never opened as a table (reading one could wait for ever).
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      throw ToolError(kExitCannotOpen, path + ": not a table file (not a regular file)");
    }
  }
  try {
    RecoverDirectory(path);
  } catch (const tessera::Exception& e) {
    throw ToolError(kExitCannotOpen,
                    path +
                        ": the journals of its directory cannot be recovered; the table is "
                        "not opened until they are",
                    e.Message());
  }
  std::unique_ptr<TableAccess> access(new TableAccess());
  access->path_ = path;
  tessera::TnxTableOpenOptions options;
  options.readOnly = mode != TableMode::kWrite;
  options.share = mode == TableMode::kWrite ? tessera::TnxTableShare::DenyWrite
                                            : tessera::TnxTableShare::Shared;
  options.failSafe = mode == TableMode::kWrite;
  try {
    access->store_ = TnxTableStore::Open(path, options);
  } catch (const std::exception& e) {
    RaiseOpenFailure(path, mode, !passphraseFile.empty(), e);
  }
  const tessera::TnxHeaderInfo header = access->store_->Header();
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
  return access;
}

TableAccess::~TableAccess() {
  if (store_) {
    try {
      store_->Close();
    } catch (...) {
      // Close() reports; a destructor on an error path only releases.
    }
  }
}

const tessera::TnxDataDictionary& TableAccess::Dictionary() const { return store_->Dictionary(); }

uint32_t TableAccess::RecordCount() { return store_->RecordCount(); }

void TableAccess::ForEachRecord(const std::function<bool(const uint8_t* record)>& visit) {
  const int32_t index = Dictionary().DefaultIndex() < 0 ? 0 : Dictionary().DefaultIndex();
  store_->ForEachInIndexOrder(index, [&](uint64_t, const uint8_t* record) {
    ThrowIfInterrupted();
    return visit(record);
  });
}

void TableAccess::ReadBlob(const uint8_t* record, int32_t field, std::string& data) {
  data.clear();
  const tessera::TnxDataDictionary& dictionary = Dictionary();
  uint8_t bytes[8];
  if (dictionary.GetField(record, field, bytes)) return;
  const uint64_t number = platform::getU64(bytes);
  if (number == 0) return;
  tessera::TnxBaseBlobEngine& blobs = store_->Blobs();
  const uint32_t length = blobs.BlobLength(store_->Transaction(), number);
  data.resize(length);
  const uint32_t read = blobs.ReadBlob(store_->Transaction(), number, 0, length,
                                       reinterpret_cast<uint8_t*>(data.data()));
  data.resize(read);
}

std::vector<uint8_t> TableAccess::NewRecord() const { return store_->NewRecord(); }

void TableAccess::StartTransaction() { store_->StartTransaction(); }

void TableAccess::Commit() { store_->Commit(); }

void TableAccess::Rollback() {
  if (store_->InTransaction()) store_->Rollback();
}

uint64_t TableAccess::DeleteAllRecords() {
  std::vector<uint64_t> refs;
  store_->ForEachInIndexOrder(0, [&](uint64_t ref, const uint8_t*) {
    refs.push_back(ref);
    return true;
  });
  for (const uint64_t ref : refs) {
    ThrowIfInterrupted();
    store_->DeleteRecord(ref);
  }
  return refs.size();
}

void TableAccess::InsertRecord(std::vector<uint8_t>& record, std::vector<BlobValue>& blobs) {
  // The BLOB data is lent to the engine's form and given back, never copied.
  blobScratch_.resize(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    blobScratch_[i].field = blobs[i].field;
    std::swap(blobScratch_[i].data, blobs[i].data);
  }
  struct GiveBack {
    std::vector<tessera::TnxBlobFieldValue>& lent;
    std::vector<BlobValue>& owner;
    ~GiveBack() {
      for (size_t i = 0; i < owner.size(); ++i) std::swap(lent[i].data, owner[i].data);
    }
  } giveBack{blobScratch_, blobs};
  store_->InsertRecord(record, blobScratch_);
}

void TableAccess::Close() {
  if (store_) store_->Close();
}

tessera::TnxHeaderInfo TableAccess::Header() { return store_->Header(); }

tessera::TnxTableFile& TableAccess::TableFile() { return store_->Table(); }

std::vector<std::string> TableAccess::Check() { return store_->Check(); }

}  // namespace nx1tool
