/*
 * Opens and creates table files, tying together the header format, the data dictionary and the
 * stream, autoinc and record engines. Open goes from the raw header to the encryption engine, then
 * the stream engine, and through it to the dictionary, which names the remaining engines. Create
 * runs the other way: it settles the dictionary and block size first, then writes the header, the
 * engine areas and finally the dictionary stream in one transaction. Both end with a read-only
 * dictionary and decoded header information.
 */
#include "storage/table/table_file.h"

#include <cstring>
#include <vector>

#include "storage/crypto/encryption_engine.h"
#include "storage/file/base_file.h"

namespace tessera {

namespace {

constexpr char kTessera1xSignature[] = "NX!1";

// `className` serves the message alone; the test is the same whichever engine is about to be
// bound.
void CheckTessera1x(const TnxDataDictionary& dictionary, const char* className) {
  if (dictionary.FileFormatSignature() != kTessera1xSignature) {
    throw EnxFileHeaderException(nxe_IncompatibleSubEngine,
                                 "%s can only be used with Tessera 1.x files", className);
  }
}

// Indexes or BLOBs kept in further block files ("<table>.<extension>") are not built: such a
// table must never be read from, or written into, the main file alone.
void RefuseCompanionFiles(const TnxDataDictionary& dictionary, const std::string& fileName) {
  // -1 stands for "nothing kept elsewhere". With two or more files the answer is 1 at once and the
  // index loop is skipped; with a single file an index may still name another number.
  int32_t elsewhere = dictionary.FileCount() > 1 ? 1 : -1;
  for (int32_t i = 0; elsewhere < 0 && i < dictionary.IndexCount(); ++i) {
    if (dictionary.IndexDescriptor(i)->FileNumber() != 0) {
      elsewhere = dictionary.IndexDescriptor(i)->FileNumber();
    }
  }
  if (elsewhere < 0) return;
  // An index can name a file that the dictionary does not describe. With one file and an index in
  // file 2, no descriptor 2 exists, so the message shows "2" in place of an extension.
  const std::string extension = elsewhere < dictionary.FileCount()
                                    ? dictionary.FileDescriptor(elsewhere)->Extension()
                                    : std::to_string(elsewhere);
  throw EnxFileHeaderException(nxe_CapabilityNotSupported,
                               "Table \"%s\": its data dictionary describes %d files; tables "
                               "whose indexes or BLOBs are kept in further files (file %d, "
                               "\"%s\") are not supported",
                               fileName.c_str(), dictionary.FileCount(), elsewhere,
                               extension.c_str());
}

}  // namespace

std::string RecordEngineNameOf(const TnxDataDictionary& dictionary) {
  if (const TnxBaseRecordDescriptor* record = dictionary.RecordDescriptor()) {
    return record->EngineName();
  }
  return std::string(kDefaultEngineName);
}

// `engineFile_` is built by dereferencing `formatOwner_`, so `format` must not be null and
// `formatOwner_` must be declared before `engineFile_` in the class.
TnxTableFile::TnxTableFile(TnxBufferManager& manager, TnxBaseFile& file,
                           std::shared_ptr<const TnxBaseFileHeaderAccessFactory> format)
    : manager_(manager),
      file_(file),
      formatOwner_(std::move(format)),
      engineFile_{manager, file, *formatOwner_} {}

TnxTableFile::~TnxTableFile() = default;

// Needs `dictionary_` to be filled already, because the engine names and the record length come
// from it. An engine is created only after the signature check has passed.
void TnxTableFile::BindDictionaryEngines() {
  CheckTessera1x(*dictionary_, "Tnx1xAutoIncEngine");
  autoInc_ = AutoIncEngines().Create(dictionary_->AutoIncEngine(), engineFile_);
  CheckTessera1x(*dictionary_, "Tnx1xRecordEngine");
  record_ = RecordEngines().Create(RecordEngineNameOf(*dictionary_), engineFile_,
                                   static_cast<uint32_t>(dictionary_->RecordLength()));
  if (dictionary_->FileCount() > 0) {
    const TnxFileDescriptor* main = dictionary_->FileDescriptor(0);
    file_.SetGrowth(static_cast<uint32_t>(main->InitialSize()),
                    static_cast<uint32_t>(main->GrowSize()));
  }
}

std::shared_ptr<const TnxBaseFileHeaderAccessFactory> TnxTableFile::ReadFileHeader(
    TnxBaseFile& file, TnxFileHeaderAccessRegistry& registry) {
  std::vector<uint8_t> probe(kHeaderProbeSize);
  // Reads from offset 0 before any block size is known; the leading bytes decide which header
  // format applies.
  file.ReadAt(probe.size(), probe.data(), 0);
  if (registry.Empty()) throw EnxFileHeaderException(nxe_NoFileHeaderAccess);
  auto format = registry.Find(probe.data());
  if (!format) {
    throw EnxFileHeaderException(nxe_CannotOpenFile,
                                 "\"%s\" is not a Tessera formatted file, or its file header is "
                                 "corrupt",
                                 file.FileName().c_str());
  }
  // Has to precede the rest of Open, which relies on the file's block sizes and engine names.
  format->ReadHeader(file);
  return format;
}

std::unique_ptr<TnxTableFile> TnxTableFile::Open(TnxBufferManager& manager, TnxBaseFile& file,
                                                 TnxFileHeaderAccessRegistry& registry) {
  auto format = ReadFileHeader(file, registry);
  // The engine the header names deciphers every block but block 0 (none for a clear table).
  // Errors: 15503 for an unknown engine; 10503 without a pass phrase.
  SetFileEncryptionEngine(file);
  // Every engine lays its blocks out within the usable size: it must be the block size less
  // the named engine's overhead, or every block would be read from the wrong offsets.
  const uint32_t overhead = file.EncryptionEngineName().empty()
                                ? 0
                                : EngineOverhead(file.EncryptionEngineName(), file.BlockSizeCode());
  // For example, 8192-byte blocks with an overhead of 32 must give a usable size of 8160, and
  // without an engine the full 8192.
  if (file.UsableBlockSize() != file.BlockSize() - overhead) {
    const std::string engine =
        file.EncryptionEngineName().empty() ? "none" : "\"" + file.EncryptionEngineName() + "\"";
    throw EnxFileHeaderException(nxe_CannotOpenFile,
                                 "\"%s\" is not a Tessera formatted file, or its file header is "
                                 "corrupt (usable block size %u; a block of %u bytes with "
                                 "encryption engine %s has %u)",
                                 file.FileName().c_str(), file.UsableBlockSize(), file.BlockSize(),
                                 engine.c_str(), file.BlockSize() - overhead);
  }
  std::unique_ptr<TnxTableFile> table(new TnxTableFile(manager, file, format));
  {
    std::vector<uint8_t> header(kHeaderProbeSize);
    file.ReadAt(header.size(), header.data(), 0);
    table->header_ = DecodeHeaderInfo(header.data());
  }
  // The stream engine's name comes from the file header, since the dictionary that names the other
  // engines is itself a stream and cannot be read before this.
  table->stream_ = StreamEngines().Create(file.StreamEngineName(), table->engineFile_);
  std::vector<uint8_t> bytes;
  // The null transaction asks for the committed state. A non-zero result means that there is no
  // dictionary stream.
  if (table->stream_->ReadStream(nullptr, kDictStreamName, bytes) != nxe_NoError) {
    throw EnxFileHeaderException(nxe_CannotOpenFile, "The data dictionary is missing (%s)",
                                 file.FileName().c_str());
  }
  table->dictionary_ = std::make_unique<TnxDataDictionary>();
  table->dictionary_->LoadFromStream(bytes);
  // Checked before the autoinc and record engines are bound, so a table with further files is
  // refused before its records can be reached.
  RefuseCompanionFiles(*table->dictionary_, file.FileName());
  table->dictionary_->SetReadOnly(true);
  table->BindDictionaryEngines();
  return table;
}

std::unique_ptr<TnxTableFile> TnxTableFile::Create(TnxBufferManager& manager, TnxBaseFile& file,
                                                   TnxDataDictionary& dictionary,
                                                   TnxFileHeaderAccessRegistry& registry,
                                                   TnxBaseTransaction* callerTransaction) {
  // Works on the caller's dictionary, which may also have its block size raised below.
  dictionary.Prepare();
  RefuseCompanionFiles(dictionary, file.FileName());
  const std::string& signature = dictionary.FileFormatSignature();
  if (registry.Empty()) throw EnxFileHeaderException(nxe_NoFileHeaderAccess);
  // Find receives a bare pointer without a length, so a signature of another size is not looked up
  // and ends in the "not supported" error.
  auto format = signature.size() == 4
                    ? registry.Find(reinterpret_cast<const uint8_t*>(signature.data()))
                    : nullptr;
  if (!format) throw EnxFileHeaderException(nxe_FileHeaderAccessNotSupported);
  const std::string& encryption = dictionary.EncryptionEngine();
  // Guards the use of file descriptor 0 further down.
  if (dictionary.FileCount() == 0) throw EnxFileHeaderException(nxe_InvalidDescriptor);
  // The record engine decides the smallest block size that holds one record.
  if (!RecordEngines().IsRegistered(RecordEngineNameOf(dictionary))) {
    const std::string name = RecordEngineNameOf(dictionary);
    throw EnxEngineRegistryException(nxe_SubEngineNotSupported, "Unknown %s engine: \"%s\"",
                                     "Record", name.c_str());
  }
  Tnx1xRecordEngine::CheckDictionary(dictionary);
  TnxFileDescriptor* main = dictionary.FileDescriptor(0);
  if (!encryption.empty()) {
    // The encryption engine's overhead comes off every block: the block must still hold one
    // record. Errors: 15503 for an unknown engine, 15495.
    const uint32_t code = ChooseRecordBlockSizeCode(
        static_cast<uint32_t>(dictionary.RecordLength()), [&encryption](uint32_t blockSize) {
          return EngineOverhead(encryption,
                                static_cast<uint32_t>(BlockSizeCodeFromSize(blockSize)));
        });
    // The size is raised but not lowered: a required code of 2 replaces 1, while a configured code
    // of 3 stays 3.
    if (static_cast<int32_t>(code) > main->BlockSizeCode()) {
      main->SetBlockSizeCode(static_cast<int32_t>(code));
    }
  }
  TnxNewHeaderParams params;
  params.blockSizeCode = static_cast<uint32_t>(main->BlockSizeCode());
  params.encryptionOverhead =
      encryption.empty() ? dictionary.BlockOverhead(BlockSizeFromCode(params.blockSizeCode))
                         : EngineOverhead(encryption, params.blockSizeCode);
  params.encryptionEngine = dictionary.EncryptionEngine();
  params.streamEngine = dictionary.StreamEngine();
  params.version = kFormatVersion;

  std::unique_ptr<TnxTableFile> table(new TnxTableFile(manager, file, format));
  table->dictionary_ = std::make_unique<TnxDataDictionary>();
  // The copy is taken after the block size is final, so the dictionary stored in the file agrees
  // with its header.
  table->dictionary_->Assign(dictionary);
  // BindDictionaryEngines sets the same growth, but runs only after the header has been created.
  file.SetGrowth(static_cast<uint32_t>(main->InitialSize()),
                 static_cast<uint32_t>(main->GrowSize()));
  // Every block but block 0 is enciphered from the first write on (selector 0, the user
  // engine). Errors: 15503; 10503 without a pass phrase.
  file.SetEncryptionEngineName(encryption, 0);
  SetFileEncryptionEngine(file);

  std::unique_ptr<TnxBaseTransaction> own;
  // Without a caller's transaction the work gets its own, committed or rolled back here. A
  // caller's transaction is left open in both cases, and after an exception the caller must roll
  // it back.
  if (callerTransaction == nullptr) own = manager.BeginTransaction(false, false);
  TnxBaseTransaction* const transaction =
      callerTransaction != nullptr ? callerTransaction : own.get();
  try {
    // The header comes first, as the engines below initialise their areas inside it.
    format->CreateHeader(manager, file, *transaction, params, signature);
    table->stream_ = StreamEngines().Create(params.streamEngine, table->engineFile_);
    table->BindDictionaryEngines();
    table->stream_->InitializeHeader(*transaction);
    table->autoInc_->InitializeHeader(*transaction);
    table->record_->InitializeHeader(*transaction);
    {
      // The memo engine's area stays 0 (no heap yet); the index header block is
      // -1 until the first index is created.
      auto header = table->engineFile_.AccessHeader(transaction, true);
      putU32(header->Area(TnxHeaderArea::BlobEngine), 0);
      putU32(header->Area(TnxHeaderArea::IndicesEngine), kNoFreeBlock);
    }
    // Serialised from the table's own copy, before that copy is made read-only.
    const std::vector<uint8_t> bytes = table->dictionary_->SaveToStream();
    table->stream_->WriteStream(*transaction, kDictStreamName, bytes);
    // Inside the try block, so a failed commit also reaches the rollback.
    if (own) manager.CommitLevel(*own);
  } catch (...) {
    // The commit may have ended the transaction before throwing, hence the check that it is still
    // active.
    if (own && own->IsActive()) manager.RollbackLevel(*own);
    throw;
  }
  table->dictionary_->SetReadOnly(true);
  {
    // Reading through the caller's transaction shows its uncommitted header. When the transaction
    // was our own, this is null and the committed header is read.
    auto header = table->engineFile_.AccessHeader(callerTransaction, false);
    table->header_ = DecodeHeaderInfo(header->Header());
  }
  return table;
}

}  // namespace tessera
