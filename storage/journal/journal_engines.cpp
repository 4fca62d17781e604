#include "storage/journal/journal_engines.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "infra/endian.h"
#include "infra/error_codes.h"

namespace tessera {

namespace {

// The numbers of the journal files live engines of this process have taken.
class JournalSlots {
 public:
  // The lowest number not taken for which `isFree` holds; taken from now on.
  template <typename Pred>
  uint32_t Take(Pred isFree) {
    std::lock_guard guard(lock_);
    uint32_t number = 1;
    while (taken_.count(number) != 0 || !isFree(number)) ++number;
    taken_.insert(number);
    return number;
  }
  void Give(uint32_t number) {
    std::lock_guard guard(lock_);
    taken_.erase(number);
  }

 private:
  std::mutex lock_;
  std::set<uint32_t> taken_;
};

JournalSlots& Slots() {
  // Never destroyed: a keeper held by a static object may give its number back at exit.
  static JournalSlots* slots = new JournalSlots;
  return *slots;
}

// Records are gathered into writes of about this many bytes.
constexpr size_t kRecordWriteBytes = 256 * 1024;

std::string JournalPath(const std::string& directory, uint32_t number) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += std::to_string(number);
  path += '.';
  path += kJournalExtension;
  return path;
}

// The table file's name as the record keeps it: absolute and without "." or ".." steps, so
// that recovery, which may run with another working directory, finds the same file.
std::string FullName(const std::string& name) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(name, error);
  if (error) return name;
  return path.lexically_normal().string();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- TnxJournalKeeper ---------------------------------------------------------------------

TnxJournalKeeper::~TnxJournalKeeper() {
  if (kept_.file) {
    // The flag is 0 on disk: a file the deletion leaves behind is only deleted by recovery.
    kept_.file->DeleteAndClose();
    kept_.file.reset();
  }
  if (kept_.slot != 0) Slots().Give(kept_.slot);
}

bool TnxJournalKeeper::Empty() {
  std::lock_guard guard(lock_);
  return !kept_.file;
}

bool TnxJournalKeeper::Keep(Kept& kept) {
  std::lock_guard guard(lock_);
  if (kept_.file) return false;
  kept_ = std::move(kept);
  kept = Kept();
  return true;
}

TnxJournalKeeper::Kept TnxJournalKeeper::Take() {
  std::lock_guard guard(lock_);
  Kept taken = std::move(kept_);
  kept_ = Kept();
  return taken;
}

// ---- Tnx1xJournalEngine ---------------------------------------------------------------------

Tnx1xJournalEngine::Tnx1xJournalEngine(std::string directory, platform::FileSystem& fileSystem)
    : directory_(std::move(directory)), fileSystem_(fileSystem) {}

Tnx1xJournalEngine::~Tnx1xJournalEngine() {
  if (keep_) {
    // The journal stays for recovery; only the handle (and with it the owner lock) goes.
    if (file_) {
      try {
        if (file_->IsOpen()) file_->Close();
      } catch (const EnxBaseException&) {
      }
    }
    if (slot_ != 0) Slots().Give(slot_);
    return;
  }
  Discard();
}

void Tnx1xJournalEngine::Discard() noexcept {
  if (file_) {
    if (file_->IsOpen()) {
      // Deleted while the owner lock is still held: recovery in another process must never
      // find the journal of a finished commit unlocked.
      if (file_->FileSystem().DeleteFile(fileName_) != 0 && fileSystem_.FileExists(fileName_)) {
        // A complete journal left behind would be applied again at the next start, undoing or
        // redoing a commit that went through; clearing its complete flag makes recovery only
        // delete it.
        try {
          uint8_t flag[4] = {0, 0, 0, 0};
          file_->WriteAt(sizeof flag, flag, kJournalOffsetCompleteFlag);
          file_->FlushHandle(true);
        } catch (const EnxBaseException&) {
        }
      }
      try {
        file_->Close();
      } catch (const EnxBaseException&) {
      }
    }
    file_.reset();
  }
  if (slot_ != 0) {
    Slots().Give(slot_);
    slot_ = 0;
  }
  fileName_.clear();
  position_ = 0;
  length_ = 0;
  complete_ = false;
  holdsCipheredImages_ = false;
  pending_.clear();
}

void Tnx1xJournalEngine::OpenJournal(TnxBaseTransaction& /*transaction*/) {
  Discard();  // a commit retried after a failure starts afresh
  keep_ = false;
  if (keeper_) {
    TnxJournalKeeper::Kept kept = keeper_->Take();
    if (kept.file && kept.kind == Kind() && kept.file->IsOpen()) {
      // Its header is on disk with complete flag 0; its records are overwritten from the start.
      file_ = std::move(kept.file);
      fileName_ = std::move(kept.fileName);
      slot_ = kept.slot;
      length_ = kept.length;
      position_ = kJournalHeaderSize;
      return;
    }
    if (kept.file) kept.file->DeleteAndClose();
    if (kept.slot != 0) Slots().Give(kept.slot);
  }
  // A name another process creates first, or a fresh file recovery deleted before its lock
  // was held, sends the search on; the bound only guards against a directory that refuses
  // every name in the same way.
  constexpr int kAttempts = 1000;
  for (int attempt = 1;; ++attempt) {
    slot_ = Slots().Take([this](uint32_t number) {
      return !fileSystem_.FileExists(JournalPath(directory_, number));
    });
    fileName_ = JournalPath(directory_, slot_);
    file_ = std::make_unique<TnxJournalFile>(fileName_, fileSystem_);
    int error;
    try {
      error = file_->CreateLocked();
    } catch (...) {
      Discard();
      throw;
    }
    if (error == 0) break;
    file_.reset();
    Slots().Give(slot_);
    slot_ = 0;
    if (attempt == kAttempts) {
      fileName_.clear();
      nxRaiseOSError<EnxJournalException>(nxe_CannotOpenFile, error, "creating a journal");
    }
  }
  try {
    uint8_t header[kJournalHeaderSize];
    nxEncodeJournalHeader(header, {kJournalIncomplete, static_cast<uint32_t>(Kind())});
    file_->WriteAt(sizeof header, header, 0);
    file_->FlushHandle(true);
  } catch (...) {
    Discard();
    throw;
  }
  position_ = kJournalHeaderSize;
  length_ = kJournalHeaderSize;
}

void Tnx1xJournalEngine::AppendRecord(const TnxJournalBlock& block, TnxJournalImageKind kind,
                                      std::span<const uint8_t> image) {
  TnxJournalRecordHeader record;
  record.blockNumber = block.blockNumber;
  record.blockSizeCode = static_cast<uint8_t>(block.blockSizeCode);
  record.imageKind = static_cast<uint8_t>(kind);
  record.fileName = FullName(block.file->FileName());
  if (block.blockNumber != 0) record.engineName = block.file->EncryptionEngineName();
  if (record.fileName.size() > kRecordMaxNameLength ||
      record.engineName.size() > kRecordMaxNameLength) {
    // A shortened name would make recovery write the image into another file.
    throw EnxJournalException(nxe_InvalidParameter,
                              "The name of table file \"%s\" or of its encryption engine is "
                              "too long to be recorded in the journal",
                              record.fileName.c_str());
  }
  const uint32_t blockSize = 4096u << block.blockSizeCode;
  if (image.size() != blockSize || block.blockSizeCode > kMaxBlockSizeCode) {
    throw EnxJournalException(nxe_InvalidParameter);
  }
  const size_t at = pending_.size();
  pending_.resize(at + kJournalRecordHeaderSize + blockSize);
  nxEncodeJournalRecordHeader(pending_.data() + at, record);
  std::memcpy(pending_.data() + at + kJournalRecordHeaderSize, image.data(), blockSize);
  if (pending_.size() >= kRecordWriteBytes) WritePending();
}

// The records gathered since the last write go to the file in one write.
void Tnx1xJournalEngine::WritePending() {
  if (pending_.empty()) return;
  file_->WriteAt(pending_.size(), pending_.data(), position_);
  position_ += static_cast<int64_t>(pending_.size());
  length_ = std::max(length_, position_);
  pending_.clear();
}

void Tnx1xJournalEngine::JournalBlock(TnxBaseTransaction& /*transaction*/,
                                      const TnxJournalBlock& block) {
  if (!file_ || block.file == nullptr) throw EnxJournalException(nxe_InvalidParameter);
  if (block.file->EncryptionEngine() != nullptr) holdsCipheredImages_ = true;
  const TnxJournalKind kind = Kind();
  if (kind != TnxJournalKind::kAfterImages && !block.isNew) {
    AppendRecord(block, TnxJournalImageKind::kBefore, block.committedImage);
  }
  if (kind != TnxJournalKind::kBeforeImages) {
    AppendRecord(block, TnxJournalImageKind::kAfter, block.privateImage);
  }
}

void Tnx1xJournalEngine::CompleteJournal() {
  if (!file_) throw EnxJournalException(nxe_InvalidParameter);
  WritePending();
  // A reused file may hold records of an earlier commit beyond this commit's: cut off while
  // the flag is still 0, so that recovery of a complete journal never finds one.
  if (length_ > position_) {
    file_->SetSize(position_);
    length_ = position_;
  }
  // The records first: the complete flag must never reach the disk ahead of them.
  file_->FlushHandle(true);
  uint8_t flag[4];
  putU32(flag, kJournalComplete);
  file_->WriteAt(sizeof flag, flag, kJournalOffsetCompleteFlag);
  file_->FlushHandle(true);
  complete_ = true;
}

void Tnx1xJournalEngine::FinishJournal() {
  // Only while the factory lives (it holds the keeper too): a keeper about to go would delete
  // the file at once, after a flush for nothing.
  if (!complete_ || !keeper_ || keeper_.use_count() < 2 || !file_ || !keeper_->Empty()) return;
  // The records hold the blocks as they are in memory, deciphered: a journal of a commit to an
  // encrypted table goes at once, as every journal did, instead of lying there until the next.
  if (holdsCipheredImages_) return;
  // The commit returns only once the cleared flag is on disk: a complete journal found after
  // the return would undo it.
  uint8_t flag[4] = {0, 0, 0, 0};
  file_->WriteAt(sizeof flag, flag, kJournalOffsetCompleteFlag);
  file_->FlushHandle(true);
  complete_ = false;
  TnxJournalKeeper::Kept kept;
  kept.file = std::move(file_);
  kept.fileName = fileName_;
  kept.slot = slot_;
  kept.kind = Kind();
  kept.length = length_;
  if (!keeper_->Keep(kept)) {
    file_ = std::move(kept.file);  // another engine's file came first: this one is deleted
    return;
  }
  slot_ = 0;
  fileName_.clear();
  position_ = 0;
  length_ = 0;
}

bool nxJournalEngineClassKind(std::string_view className, TnxJournalKind* kind) {
  static constexpr struct {
    std::string_view name;
    TnxJournalKind kind;
  } kClasses[] = {
      {"Tnx1xJournalEngine", TnxJournalKind::kBothImages},
      {"Tnx1xCommitJournalEngine", TnxJournalKind::kAfterImages},
      {"Tnx1xRollbackJournalEngine", TnxJournalKind::kBeforeImages},
  };
  for (const auto& entry : kClasses) {
    if (EqualsIgnoringCase(entry.name, className)) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

std::unique_ptr<Tnx1xJournalEngine> nxCreateJournalEngine(std::string_view className,
                                                          std::string directory,
                                                          platform::FileSystem& fileSystem) {
  TnxJournalKind kind;
  if (!nxJournalEngineClassKind(className, &kind)) {
    const std::string name(className);
    throw EnxJournalException(nxe_InvalidParameter, "Journal engine class \"%s\" is not registered",
                              name.c_str());
  }
  switch (kind) {
    case TnxJournalKind::kAfterImages:
      return std::make_unique<Tnx1xCommitJournalEngine>(std::move(directory), fileSystem);
    case TnxJournalKind::kBeforeImages:
      return std::make_unique<Tnx1xRollbackJournalEngine>(std::move(directory), fileSystem);
    case TnxJournalKind::kBothImages:
      break;
  }
  return std::make_unique<Tnx1xJournalEngine>(std::move(directory), fileSystem);
}

TnxJournalEngineFactory nxJournalEngineFactory(std::string_view className, std::string directory,
                                               platform::FileSystem& fileSystem) {
  nxCreateJournalEngine(className, directory, fileSystem);  // checks the class name
  std::string name(className);
  // The engines of one factory hand the journal file of a finished commit on to each other.
  auto keeper = std::make_shared<TnxJournalKeeper>();
  return [name, directory, &fileSystem, keeper](TnxBaseTransaction&) {
    std::unique_ptr<Tnx1xJournalEngine> engine = nxCreateJournalEngine(name, directory, fileSystem);
    engine->SetKeeper(keeper);
    return std::unique_ptr<TnxBaseJournalEngine>(std::move(engine));
  };
}

}  // namespace tessera
