/*
 * Stores BLOBs as segments of a heap, where the first byte of a root or child segment tells its
 * kind: empty, external file, handler, small, data or list. A BLOB's number is the heap address of
 * its root; a short one keeps its bytes in the root, a longer one has a list there that leads to
 * data segments, directly or through further lists. Reads load the root, derive the length from it
 * and walk down by offset, while writes and truncations rework the tree and store the root's list
 * last. List entries carry end offsets counted from the start of the BLOB, so a change of length
 * has to reach the last entry on every level. Registries at both ends of the code map names to
 * handlers and to engines.
 */
#include "storage/blob/blob_engine.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "infra/endian.h"
#include "infra/str_format.h"
#include "storage/blob/heap_layout.h"
#include "storage/dict/data_dictionary.h"
#include "storage/file/base_file.h"

namespace tessera {
namespace {

// Marked noreturn so that functions with a result, such as LengthOf, may end a branch with this
// call and no return value.
[[noreturn]] void GeneralBlobError() { throw EnxBlobEngineException(nxe_GeneralBlobError); }

// The deepest nesting of lists a walk follows: a damaged tree must not send it round a loop.
constexpr int kMaxListDepth = 64;

// Every decoder starts here, so an empty segment is refused before its first byte is read.
uint8_t KindOf(const std::vector<uint8_t>& content) {
  if (content.empty()) GeneralBlobError();
  return content[0];
}

}  // namespace

// ---- Handlers -----------------------------------------------------------------------------

bool TnxBlobHandlerRegistry::Register(std::string name, std::shared_ptr<TnxBlobHandler> handler) {
  // A name that EngineNamesEqual finds already present is refused with false and the earlier
  // handler stays; replacing one takes an Unregister first.
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_) {
    if (EngineNamesEqual(h.first, name)) return false;
  }
  handlers_.emplace_back(std::move(name), std::move(handler));
  return true;
}

// Erasing drops the registry's own share of the handler. A caller that still holds the pointer
// from Find keeps the object alive.
bool TnxBlobHandlerRegistry::Unregister(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (EngineNamesEqual(it->first, name)) {
      handlers_.erase(it);
      return true;
    }
  }
  return false;
}

// The shared pointer is copied while the lock is held, so a concurrent Unregister cannot destroy
// the handler between the lookup and the return. An unknown name gives null.
std::shared_ptr<TnxBlobHandler> TnxBlobHandlerRegistry::Find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_) {
    if (EngineNamesEqual(h.first, name)) return h.second;
  }
  return nullptr;
}

// The registry is allocated once and not deleted, so it remains usable while other static objects
// are being destroyed at exit.
TnxBlobHandlerRegistry& BlobHandlers() {
  static TnxBlobHandlerRegistry* registry = new TnxBlobHandlerRegistry();
  return *registry;
}

// ---- Base engine --------------------------------------------------------------------------

TnxBaseBlobEngine::TnxBaseBlobEngine(TnxEngineFile file, TnxBlobEngineContext context)
    : file_(file),
      fileSystem_(context.fileSystem != nullptr ? *context.fileSystem
                                                : platform::defaultFileSystem()),
      handlers_(context.handlers != nullptr ? *context.handlers : BlobHandlers()) {}

// Sets the first map block in the header's BLOB area to 0, as part of the given transaction.
void TnxBaseBlobEngine::InitializeHeader(TnxBaseTransaction& transaction) {
  auto header = file_.AccessHeader(&transaction, true);
  putU32(header->Area(TnxHeaderArea::BlobEngine) + kBlobAreaFirstMapBlock, 0);
}

uint32_t TnxBaseBlobEngine::ExternalFileLength(const std::string& fileName) {
  platform::FileHandle handle;
  platform::OpenOptions options;  // read only, shared for reading and writing
  options.regularOnly = true;     // a FIFO or device named in a table must not block or stream
  if (fileSystem_.Open(fileName, options, &handle) != 0) {
    throw EnxBlobEngineException(nxe_FileBlobOpenFailed);
  }
  int64_t size = 0;
  if (handle.GetSize(&size) != 0) throw EnxBlobEngineException(nxe_FileBlobReadFailed);
  if (handle.Close() != 0) throw EnxBlobEngineException(nxe_FileBlobCloseFailed);
  // BLOB lengths are 32 bits wide, so a larger file is reported at the limit: a file of 5 GiB
  // gives 4294967295.
  return size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// Returns the number of bytes really read, which can be below count. With count 0 the file is
// still opened, so a missing file raises an error even then.
uint32_t TnxBaseBlobEngine::ReadExternalFile(const std::string& fileName, uint32_t offset,
                                             uint32_t count, uint8_t* target) {
  platform::FileHandle handle;
  platform::OpenOptions options;  // read only, shared for reading and writing
  options.regularOnly = true;
  if (fileSystem_.Open(fileName, options, &handle) != 0) {
    throw EnxBlobEngineException(nxe_FileBlobOpenFailed);
  }
  size_t done = 0;
  if (count > 0 && handle.ReadAt(target, count, offset, &done) != 0) {
    throw EnxBlobEngineException(nxe_FileBlobReadFailed);
  }
  if (handle.Close() != 0) throw EnxBlobEngineException(nxe_FileBlobCloseFailed);
  return static_cast<uint32_t>(done);
}

void TnxBaseBlobEngine::RaiseOffsetBeyondLength(uint64_t number, uint32_t offset,
                                                uint32_t length) const {
  throw EnxBlobEngineException(
      nxe_InvalidBlobOffset,
      "Offset value is greater than the length of the BLOB [%s, (%lld), offset %d, length %d]",
      file_.file.FileName().c_str(), static_cast<long long>(number), static_cast<int32_t>(offset),
      static_cast<int32_t>(length));
}

// The wanted new length is printed in the place the message text calls offset.
void TnxBaseBlobEngine::RaiseTruncateBeyondLength(uint64_t number, uint32_t newLength,
                                                  uint32_t length) const {
  throw EnxBlobEngineException(
      nxe_InvalidBlobLength,
      "Truncate length is greater than length of BLOB [%s, (%lld), offset %d, length %d]",
      file_.file.FileName().c_str(), static_cast<long long>(number),
      static_cast<int32_t>(newLength), static_cast<int32_t>(length));
}

// Turns an unknown handler name into an exception, so callers can use the result without a null
// test.
TnxBlobHandler& TnxBaseBlobEngine::Handler(std::string_view name) {
  auto handler = handlers_.Find(name);
  if (!handler) GeneralBlobError();
  return *handler;  // the registry keeps it alive while registered
}

// ---- Tree engine --------------------------------------------------------------------------

Tnx1xBlobEngine::Tnx1xBlobEngine(TnxEngineFile file, std::unique_ptr<TnxBaseHeapEngine> heap,
                                 TnxBlobEngineContext context)
    : TnxBaseBlobEngine(file, context), heap_(std::move(heap)) {}

// Returns a copy of the segment. Callers rely on that: they go on using the old content after they
// have resized, overwritten or freed the segment it came from.
std::vector<uint8_t> Tnx1xBlobEngine::Load(TnxBaseTransaction* transaction, uint64_t address) {
  TnxHeapSegment s = heap_->GetSegment(transaction, address, false);
  return std::vector<uint8_t>(s.data, s.data + s.size);
}

// Looks at the kind byte in place, which spares the copy Load would make of a whole data segment.
uint8_t Tnx1xBlobEngine::KindAt(TnxBaseTransaction* transaction, uint64_t address) {
  TnxHeapSegment s = heap_->GetSegment(transaction, address, false);
  if (s.size == 0) GeneralBlobError();
  return s.data[0];
}

void TnxBaseBlobEngine::ChangeFailed(TnxBaseTransaction& transaction) {
  // Half-done changes must not be committed: the level is marked corrupt (the caller rolls it
  // back), and the cached heap map may no longer match the blocks.
  DropHeapCache();
  if (transaction.IsActive()) transaction.SetCorrupt();
}

// Overwrites bytes inside a segment's present size and never grows it. A caller that needs more
// room must call ResizeSegmentInBlock first, or the range check raises an error.
void Tnx1xBlobEngine::Store(TnxBaseTransaction& transaction, uint64_t address, uint32_t at,
                            const uint8_t* bytes, uint32_t count) {
  if (count == 0) return;
  TnxHeapSegment s = heap_->GetSegment(&transaction, address, true);
  if (at + count > s.size) GeneralBlobError();
  CopyBytes(s.data + at, bytes, count);
}

// Accepts the kind byte followed by one or more whole entries, so callers may use back() on the
// result without an empty test. Whether the end offsets rise is not checked here; the walks that
// depend on it test that themselves.
std::vector<Tnx1xBlobEngine::Entry> Tnx1xBlobEngine::ParseList(
    const std::vector<uint8_t>& content) {
  if (content.size() < 1 + kBlobListEntrySize || (content.size() - 1) % kBlobListEntrySize != 0) {
    GeneralBlobError();
  }
  std::vector<Entry> entries((content.size() - 1) / kBlobListEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry is the child's 64-bit heap address followed by the 32-bit end offset. The start is
    // not stored: it is the previous entry's end, or the list's own start for the first entry.
    const uint8_t* e = content.data() + 1 + kBlobListEntrySize * i;
    entries[i] = {getU64(e), getU32(e + 8)};
  }
  return entries;
}

std::vector<uint8_t> Tnx1xBlobEngine::ListImage(const std::vector<Entry>& entries) {
  std::vector<uint8_t> image;
  ListImage(entries, image);
  return image;
}

// The inverse of ParseList. Writing into the caller's vector lets a buffer such as listImage_ keep
// its capacity from one call to the next.
void Tnx1xBlobEngine::ListImage(const std::vector<Entry>& entries, std::vector<uint8_t>& image) {
  image.resize(1 + kBlobListEntrySize * entries.size());
  image[0] = static_cast<uint8_t>(TnxBlobKind::List);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = image.data() + 1 + kBlobListEntrySize * i;
    putU64(e, entries[i].address);
    putU32(e + 8, entries[i].end);
  }
}

// One byte of the segment is taken by the kind, the rest is divided into whole entries.
uint32_t Tnx1xBlobEngine::MaxListEntries() const {
  return (heap_->MaxSegmentSize() - 1) / kBlobListEntrySize;
}

// Works from the root alone, without visiting any child. A root list whose entries end at 8000,
// 16000 and 17500 gives 17500, since the last end is the BLOB's length. File and handler BLOBs ask
// their outside source each time.
uint32_t Tnx1xBlobEngine::LengthOf(TnxBaseTransaction*, uint64_t,
                                   const std::vector<uint8_t>& root) {
  switch (KindOf(root)) {
    case 0:
      return 0;
    case 1:
      return ExternalFileLength(std::string(root.begin() + 1, root.end()));
    case 2: {
      // The fixed part of a handler root is the kind byte and two 32-bit values, 9 bytes; the rest
      // is the handler's name.
      if (root.size() < 9) GeneralBlobError();
      const std::string name(root.begin() + 9, root.end());
      return Handler(name).Length(getU32(root.data() + 1), getU32(root.data() + 5));
    }
    case 3:
      // A small root has a fixed size whatever it holds, so its length needs a byte of its own.
      // That byte is checked because it later bounds copies out of the root.
      if (root.size() != kBlobRootSize || root[kBlobSmallLength] > kBlobSmallMax) {
        GeneralBlobError();
      }
      return root[kBlobSmallLength];
    case 4:
      // A data root stores no length: everything after the kind byte is content. Its segment must
      // therefore be exactly one byte longer than the BLOB.
      return static_cast<uint32_t>(root.size() - 1);
    case 5: {
      // A list covers what its data segments hold, and they are in this file: a length beyond
      // the file's blocks is a damaged entry, and writing at or up to it would make gigabytes.
      const uint32_t end = ParseList(root).back().end;
      if (end > static_cast<uint64_t>(file_.file.BlockCount()) * file_.file.UsableBlockSize()) {
        GeneralBlobError();
      }
      return end;
    }
    default:
      GeneralBlobError();
  }
}

// The returned address is the BLOB's number. Later writes and truncations resize this segment
// within its block instead of moving it, so the number stays valid as the BLOB changes kind.
uint64_t Tnx1xBlobEngine::CreateBlob(TnxBaseTransaction& transaction) {
  const uint8_t empty[kBlobRootSize] = {};
  return heap_->AllocSegment(transaction, {TnxSegmentPiece(empty, kBlobRootSize)});
}

// The name's length is not stored; it follows from the segment size. The name is not looked up
// here, so an unregistered handler shows up when the BLOB's length or bytes are asked for.
uint64_t Tnx1xBlobEngine::CreateHandlerBlob(TnxBaseTransaction& transaction, std::string_view name,
                                            uint32_t value1, uint32_t value2) {
  uint8_t head[9];
  head[0] = static_cast<uint8_t>(TnxBlobKind::Handler);
  putU32(head + 1, value1);
  putU32(head + 5, value2);
  return heap_->AllocSegment(
      transaction, {TnxSegmentPiece(head, 9),
                    TnxSegmentPiece(reinterpret_cast<const uint8_t*>(name.data()), name.size())});
}

// Stores the name without opening the file. A file that cannot be opened is reported at the first
// length query or read.
uint64_t Tnx1xBlobEngine::CreateFileBlob(TnxBaseTransaction& transaction,
                                         std::string_view fileName) {
  const uint8_t kind = static_cast<uint8_t>(TnxBlobKind::File);
  return heap_->AllocSegment(
      transaction,
      {TnxSegmentPiece(&kind, 1),
       TnxSegmentPiece(reinterpret_cast<const uint8_t*>(fileName.data()), fileName.size())});
}

// Starts with a fresh set of visited addresses, so repeats are detected within this one tree.
void Tnx1xBlobEngine::FreeTree(TnxBaseTransaction& transaction, uint64_t address) {
  std::set<uint64_t> seen;
  FreeTree(transaction, address, seen, 0);
}

void Tnx1xBlobEngine::FreeTree(TnxBaseTransaction& transaction, uint64_t address,
                               std::set<uint64_t>& seen, int depth) {
  // A damaged list that names a segment twice (itself, or a child another list holds) would
  // free it twice, or recurse without end.
  if (depth > kMaxListDepth || !seen.insert(address).second) GeneralBlobError();
  // The content must be loaded before the segment is freed, as a list is the sole record of where
  // its children are. Children go first, then the list itself.
  const std::vector<uint8_t> content = Load(&transaction, address);
  if (KindOf(content) == static_cast<uint8_t>(TnxBlobKind::List)) {
    for (const Entry& e : ParseList(content)) FreeTree(transaction, e.address, seen, depth + 1);
  }
  heap_->FreeSegment(transaction, address);
}

// For a file or handler BLOB just the root segment goes; the external data is not touched. The
// kind is checked before Changing begins, while nothing has been altered yet.
void Tnx1xBlobEngine::DeleteBlob(TnxBaseTransaction& transaction, uint64_t number) {
  const std::vector<uint8_t> root = Load(&transaction, number);
  if (KindOf(root) > 5) GeneralBlobError();
  Changing(transaction, [&] { FreeTree(transaction, number); });
}

// Tests for kind 0, which a new BLOB has and which truncation to 0 restores through MakeEmpty.
// Returns false and leaves the BLOB alone in every other case.
bool Tnx1xBlobEngine::DeleteIfEmpty(TnxBaseTransaction& transaction, uint64_t number) {
  const std::vector<uint8_t> root = Load(&transaction, number);
  if (KindOf(root) != static_cast<uint8_t>(TnxBlobKind::Empty)) return false;
  heap_->FreeSegment(transaction, number);
  return true;
}

uint32_t Tnx1xBlobEngine::BlobLength(TnxBaseTransaction* transaction, uint64_t number) {
  return LengthOf(transaction, number, Load(transaction, number));
}

std::string Tnx1xBlobEngine::FileBlobName(TnxBaseTransaction* transaction, uint64_t number) {
  const std::vector<uint8_t> root = Load(transaction, number);
  if (KindOf(root) != static_cast<uint8_t>(TnxBlobKind::File)) GeneralBlobError();
  return std::string(root.begin() + 1, root.end());
}

TnxHandlerBlobInfo Tnx1xBlobEngine::HandlerBlobInfo(TnxBaseTransaction* transaction,
                                                    uint64_t number) {
  const std::vector<uint8_t> root = Load(transaction, number);
  if (KindOf(root) != static_cast<uint8_t>(TnxBlobKind::Handler) || root.size() < 9) {
    GeneralBlobError();
  }
  return {std::string(root.begin() + 9, root.end()), getU32(root.data() + 1),
          getU32(root.data() + 5)};
}

// Copies the BLOB range [offset, offset + count) from a list that starts at start. With ends 100,
// 250 and 400, offset 120 and count 200, the search lands on the second entry: 130 bytes come from
// position 20 of that child, then 70 from the beginning of the third.
void Tnx1xBlobEngine::ReadList(TnxBaseTransaction* transaction, const std::vector<Entry>& entries,
                               uint32_t start, uint32_t offset, uint32_t count, uint8_t* target,
                               int depth) {
  // A damaged list must not send the copy outside [offset, offset + count) or round a loop.
  if (depth > kMaxListDepth) GeneralBlobError();
  // The ends must rise strictly. The binary search below needs sorted entries, and the
  // subtractions on unsigned offsets would wrap if a child had an end below its start.
  uint32_t previous = start;
  for (const Entry& e : entries) {
    if (e.end <= previous) GeneralBlobError();
    previous = e.end;
  }
  const uint32_t stop = offset + count;
  // Finds the first child whose end lies above offset. An offset equal to an end belongs to the
  // next child, because ends are exclusive.
  auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                             [](uint32_t x, const Entry& e) { return x < e.end; });
  for (; it != entries.end() && offset < stop; ++it) {
    const uint32_t childStart = it == entries.begin() ? start : (it - 1)->end;
    const uint32_t n = std::min(stop, it->end) - offset;
    const std::vector<uint8_t> child = Load(transaction, it->address);
    if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::Data)) {
      // The segment must hold exactly the bytes its entry covers, otherwise the copy could run
      // past the loaded child.
      if (child.size() - 1 != it->end - childStart) GeneralBlobError();
      CopyBytes(target, child.data() + 1 + (offset - childStart), n);
    } else if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::List)) {
      const std::vector<Entry> inner = ParseList(child);
      // The inner list has to end where the parent's entry says. Its own ends are tested for order
      // in the recursive call.
      if (inner.back().end != it->end) GeneralBlobError();
      ReadList(transaction, inner, childStart, offset, n, target, depth + 1);
    } else {
      GeneralBlobError();
    }
    target += n;
    offset += n;
  }
}

// Returns the number of bytes delivered, 0 at or beyond the end. A file or handler BLOB passes the
// request on before any length is worked out, so its source decides how much it returns.
uint32_t Tnx1xBlobEngine::ReadBlob(TnxBaseTransaction* transaction, uint64_t number,
                                   uint32_t offset, uint32_t count, uint8_t* target) {
  const std::vector<uint8_t> root = Load(transaction, number);
  const uint8_t kind = KindOf(root);
  if (kind == static_cast<uint8_t>(TnxBlobKind::File)) {
    return ReadExternalFile(std::string(root.begin() + 1, root.end()), offset, count, target);
  }
  if (kind == static_cast<uint8_t>(TnxBlobKind::Handler)) {
    const TnxHandlerBlobInfo info = HandlerBlobInfo(transaction, number);
    return Handler(info.name).Read(info.value1, info.value2, offset, count, target);
  }
  const uint32_t length = LengthOf(transaction, number, root);
  if (offset >= length) return 0;
  // Clips the request to the content: length 500, offset 450 and count 100 leave 50. It also keeps
  // offset + n within the length, so the sum in ReadList cannot wrap.
  const uint32_t n = std::min(count, length - offset);
  if (kind == static_cast<uint8_t>(TnxBlobKind::List)) {
    ReadList(transaction, ParseList(root), 0, offset, n, target);
  } else {
    // Small and data roots both keep their content right after the kind byte. An empty root does
    // not get here, its length being 0.
    CopyBytes(target, root.data() + 1 + offset, n);
  }
  return n;
}

// Spreads the bytes over as many new data segments as the heap grants and returns their entries in
// order. The BLOB offset of the first byte is base: with base 1000 and granted sizes of 501 and
// 301, the ends are 1500 and 1800.
std::vector<Tnx1xBlobEngine::Entry> Tnx1xBlobEngine::NewDataSegments(
    TnxBaseTransaction& transaction, const uint8_t* source, uint32_t count, uint32_t base) {
  // Each segment holds the kind byte, then as many of the bytes as it was granted.
  const uint8_t kind = static_cast<uint8_t>(TnxBlobKind::Data);
  const std::vector<TnxGrantedSegment> granted =
      heap_->AllocSegmentsUpTo(transaction, TnxSegmentPiece(&kind, 1), 2, source, count);
  std::vector<Entry> entries;
  entries.reserve(granted.size());
  uint32_t done = 0;
  for (const TnxGrantedSegment& s : granted) {
    // The granted size includes the kind byte, which is not content.
    done += s.size - 1;
    entries.push_back({s.address, base + done});
  }
  return entries;
}

// Puts entries into new list segments and returns one entry for each. If a list can hold 300
// entries, 700 become lists of 300, 300 and 100. The work goes through listImage_ and pieces_, so
// a caller must not expect either to keep its content across this call.
std::vector<Tnx1xBlobEngine::Entry> Tnx1xBlobEngine::PackEntries(
    TnxBaseTransaction& transaction, const std::vector<Entry>& entries) {
  std::vector<Entry> packed;
  const size_t perList = MaxListEntries();
  for (size_t i = 0; i < entries.size(); i += perList) {
    const size_t n = std::min(perList, entries.size() - i);
    const std::vector<Entry> part(entries.begin() + static_cast<ptrdiff_t>(i),
                                  entries.begin() + static_cast<ptrdiff_t>(i + n));
    ListImage(part, listImage_);
    pieces_.assign({TnxSegmentPiece(listImage_)});
    // A list's entry ends where its last child ends; this works without adjustment because all
    // ends are counted from the start of the BLOB.
    packed.push_back({heap_->AllocSegment(transaction, pieces_), part.back().end});
  }
  return packed;
}

// Writes the entries into the root, making the tree deeper when they do not fit. The first keep
// entries are left in place at the first attempt to pack. With two list children and 50 data
// entries, keep is 2 and the 50 move into one list if it can hold them, which leaves three entries
// for the next try.
void Tnx1xBlobEngine::StoreRootList(TnxBaseTransaction& transaction, uint64_t root,
                                    std::vector<Entry> entries, size_t keep) {
  for (;;) {
    const uint32_t size = static_cast<uint32_t>(1 + kBlobListEntrySize * entries.size());
    if (size <= heap_->MaxSegmentSize()) {
      ListImage(entries, listImage_);
      pieces_.assign({TnxSegmentPiece(listImage_)});
      // A false result means the root's block has no room for this size, even though a segment may
      // be that large. Packing then shortens the list before the next round.
      if (heap_->ResizeSegmentInBlock(transaction, root, size, pieces_)) return;
    }
    // A root holds one entry in its own room (kBlobRootSize): when even that does not fit, its
    // block is damaged, and packing the one entry again would only go round.
    if (entries.size() <= 1) GeneralBlobError();
    // Move the tail of the list into list segments; when that would not shorten it, the whole.
    if (keep >= entries.size() || entries.size() - keep < 2) keep = 0;
    std::vector<Entry> tail(entries.begin() + static_cast<ptrdiff_t>(keep), entries.end());
    std::vector<Entry> packed = PackEntries(transaction, tail);
    entries.resize(keep);
    entries.insert(entries.end(), packed.begin(), packed.end());
    // All entries now count as kept, so if the root still cannot take them the next round resets
    // keep to 0 and packs the whole list one level deeper.
    keep = entries.size();
  }
}

// Replaces bytes within the present length. No segment changes size and no end offset moves, so
// the lists on the way are read but not written.
void Tnx1xBlobEngine::OverwriteList(TnxBaseTransaction& transaction,
                                    const std::vector<Entry>& entries, uint32_t start,
                                    uint32_t offset, uint32_t count, const uint8_t* data,
                                    int depth) {
  // A damaged list must not send the write outside [offset, offset + count) or round a loop.
  if (depth > kMaxListDepth) GeneralBlobError();
  const uint32_t stop = offset + count;
  auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                             [](uint32_t x, const Entry& e) { return x < e.end; });
  for (; it != entries.end() && offset < stop; ++it) {
    const uint32_t childStart = it == entries.begin() ? start : (it - 1)->end;
    // The order of the ends was not checked up front as in ReadList, so each step makes sure the
    // child really contains offset. Without this the unsigned differences below could wrap.
    if (it->end <= offset || childStart > offset) GeneralBlobError();
    const uint32_t n = std::min(stop, it->end) - offset;
    const std::vector<uint8_t> child = Load(&transaction, it->address);
    if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::Data)) {
      // Position 0 of the segment is the kind byte, hence the 1. Store raises an error if the
      // child is shorter than its entry claims.
      Store(transaction, it->address, 1 + (offset - childStart), data, n);
    } else if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::List)) {
      OverwriteList(transaction, ParseList(child), childStart, offset, n, data, depth + 1);
    } else {
      GeneralBlobError();
    }
    data += n;
    offset += n;
  }
}

void Tnx1xBlobEngine::WriteBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t offset,
                                uint32_t count, const uint8_t* data) {
  WriteLoaded(transaction, number, Load(&transaction, number), offset, count, data);
}

// Size of a root list when every data segment is filled to the maximum. For 10000 bytes and 4000
// per segment the rounded-up division gives 3 entries. This is the least that can be needed:
// smaller grants make more entries, and StoreRootList settles the final size. The sum is 64 bits
// wide so a length near the 32-bit limit does not wrap.
uint64_t Tnx1xBlobEngine::ListRootSize(uint32_t length) const {
  const uint32_t maxData = heap_->MaxSegmentSize() - 1;
  const uint64_t expected = (static_cast<uint64_t>(length) + maxData - 1) / maxData;
  return 1 + kBlobListEntrySize * expected;
}

// Turns the root into a list over freshly allocated data segments. The content must be a copy or
// the caller's own buffer, not a pointer into the root segment, because the root is resized first.
// Pass rootSized when the root already has the size ListRootSize gives.
void Tnx1xBlobEngine::RootToList(TnxBaseTransaction& transaction, uint64_t number,
                                 const uint8_t* content, uint32_t length, bool rootSized) {
  // The root takes the room for its entries first, so that the data segments do not fill its
  // block.
  const uint64_t listSize = ListRootSize(length);
  if (!rootSized && listSize <= heap_->MaxSegmentSize()) {
    // The result may be ignored: this merely reserves room, and StoreRootList resizes again and
    // packs the entries if the block is too full.
    heap_->ResizeSegmentInBlock(transaction, number, static_cast<uint32_t>(listSize));
  }
  std::vector<Entry> entries = NewDataSegments(transaction, content, length, 0);
  StoreRootList(transaction, number, std::move(entries), 0);
}

// Creates a BLOB and fills it in one go. If the largest segment is 4000 bytes, 3999 bytes of data
// are tried inside the root, 4000 go straight to a list, and small contents or those whose list
// outgrows a segment take the general path at the end.
uint64_t Tnx1xBlobEngine::CreateBlobWith(TnxBaseTransaction& transaction, uint32_t count,
                                         const uint8_t* data) {
  // The root CreateBlob makes: kBlobRootSize zero bytes (kind 0, empty).
  static constexpr uint8_t empty[kBlobRootSize] = {};
  static const std::vector<TnxSegmentPiece> emptyRoot = {TnxSegmentPiece(empty, kBlobRootSize)};
  // As CreateBlob and WriteBlob, with the root's first resize in the same visit of its block.
  if (count > kBlobSmallMax && static_cast<uint64_t>(count) + 1 <= heap_->MaxSegmentSize()) {
    // The root grown to hold the bytes; else a list over a data segment, in a root of the
    // list's size (kBlobRootSize).
    static constexpr uint8_t k = static_cast<uint8_t>(TnxBlobKind::Data);
    pieces_.assign({TnxSegmentPiece(&k, 1), TnxSegmentPiece(data, count)});
    const TnxResizedSegment root =
        heap_->AllocSegmentThenResize(transaction, emptyRoot, count + 1, pieces_);
    if (!root.resized) {
      // The data did not fit beside the root in its block. Content that fits one segment needs a
      // list of one entry, which the root's initial size already provides, so rootSized is true.
      Changing(transaction, [&] { RootToList(transaction, root.address, data, count, true); });
    }
    return root.address;
  }
  if (count > kBlobSmallMax && ListRootSize(count) <= heap_->MaxSegmentSize()) {
    // A list at once: the root takes the list's room, then the data segments follow.
    const TnxResizedSegment root = heap_->AllocSegmentThenResize(
        transaction, emptyRoot, static_cast<uint32_t>(ListRootSize(count)), {});
    Changing(transaction, [&] { RootToList(transaction, root.address, data, count, true); });
    return root.address;
  }
  const uint64_t number = CreateBlob(transaction);
  if (count != 0) {
    // The new root's content is known, so its image is passed directly instead of being loaded
    // back from the heap.
    WriteLoaded(transaction, number, std::vector<uint8_t>(empty, empty + kBlobRootSize), 0, count,
                data);
  }
  return number;
}

// The root argument must be the current content of segment number, since kind, length and old
// bytes are taken from it. A write may begin at the end of the BLOB but not beyond it, so no gap
// can arise.
void Tnx1xBlobEngine::WriteLoaded(TnxBaseTransaction& transaction, uint64_t number,
                                  const std::vector<uint8_t>& root, uint32_t offset, uint32_t count,
                                  const uint8_t* data) {
  const uint8_t kind = KindOf(root);
  if (kind == static_cast<uint8_t>(TnxBlobKind::File) ||
      kind == static_cast<uint8_t>(TnxBlobKind::Handler)) {
    throw EnxBlobEngineException(nxe_FieldReadOnly);
  }
  const uint32_t length = LengthOf(&transaction, number, root);
  if (offset > length) RaiseOffsetBeyondLength(number, offset, length);
  // Tested after the offset, so an empty write beyond the end still raises an error.
  if (count == 0) return;
  // Lengths and end offsets are 32 bits wide; a write that would end above that limit is refused
  // before anything changes.
  if (static_cast<uint64_t>(offset) + count > 0xFFFFFFFFull) GeneralBlobError();
  Changing(transaction, [&] {
    // A write never shortens the BLOB. With length 100, offset 90 and count 30 the result is 120;
    // with offset 10 and count 20 it stays 100.
    const uint32_t newLength = std::max(offset + count, length);

    if (kind != static_cast<uint8_t>(TnxBlobKind::List)) {
      // The BLOB's bytes are in the root.
      std::vector<uint8_t> old(root.begin() + 1, root.begin() + 1 + length);
      if (newLength <= kBlobSmallMax) {
        uint8_t image[kBlobRootSize] = {};
        image[0] = static_cast<uint8_t>(TnxBlobKind::Small);
        // The old bytes go in first and the new ones over them, so the written range wins. The
        // unused rest of the image stays zero.
        CopyBytes(image + 1, old.data(), length);
        CopyBytes(image + 1 + offset, data, count);
        image[kBlobSmallLength] = static_cast<uint8_t>(newLength);
        if (!heap_->ResizeSegmentInBlock(transaction, number, kBlobRootSize,
                                         {TnxSegmentPiece(image, kBlobRootSize)})) {
          GeneralBlobError();
        }
        return;
      }
      if (newLength + 1 <= heap_->MaxSegmentSize()) {
        // The kind, the old bytes before the write, the new bytes, the old bytes after them.
        const uint8_t k = static_cast<uint8_t>(TnxBlobKind::Data);
        // Number of old bytes after the written range: length 100, offset 20 and count 30 leave
        // 50. It is 0 when the write reaches or passes the old end.
        const uint32_t tail = offset + count < length ? length - (offset + count) : 0;
        if (heap_->ResizeSegmentInBlock(
                transaction, number, newLength + 1,
                {TnxSegmentPiece(&k, 1), TnxSegmentPiece(old.data(), offset),
                 TnxSegmentPiece(data, count),
                 TnxSegmentPiece(old.data() + (length - tail), tail)})) {
          return;
        }
      }
      // A root that already has the list's size needs no resizing once the attempt above has
      // taken its block for writing.
      const bool triedInPlace = newLength + 1 <= heap_->MaxSegmentSize();
      // The new content: the written bytes alone when the BLOB was empty.
      std::vector<uint8_t> bytes;
      const uint8_t* content = data;
      if (length != 0) {
        bytes.resize(newLength);
        CopyBytes(bytes.data(), old.data(), length);
        CopyBytes(bytes.data() + offset, data, count);
        content = bytes.data();
      }
      RootToList(transaction, number, content, newLength,
                 triedInPlace && root.size() == ListRootSize(newLength));
      return;
    }

    std::vector<Entry> entries = ParseList(root);
    // Bytes inside the current length are overwritten where they are.
    const uint32_t inside = offset < length ? std::min(count, length - offset) : 0;
    if (inside > 0) OverwriteList(transaction, entries, 0, offset, inside, data);
    if (offset + count <= length) return;
    const uint8_t* append = data + inside;
    uint32_t rest = count - inside;

    // Grow the last data segment in place as far as its block allows.
    std::vector<std::pair<uint64_t, std::vector<Entry>>> path;  // lists down the right edge
    // Collects the lists from the root down to the last data segment, each with its parsed
    // entries. All of them end at the BLOB's length, so growing that segment means raising the
    // last end in each one.
    path.push_back({number, entries});
    uint64_t leaf = 0;
    for (int depth = 0;; ++depth) {
      if (depth > kMaxListDepth) GeneralBlobError();
      const uint64_t child = path.back().second.back().address;
      const std::vector<uint8_t> content = Load(&transaction, child);
      if (KindOf(content) == static_cast<uint8_t>(TnxBlobKind::List)) {
        path.push_back({child, ParseList(content)});
        continue;
      }
      if (KindOf(content) != static_cast<uint8_t>(TnxBlobKind::Data)) GeneralBlobError();
      leaf = child;
      const uint32_t size = static_cast<uint32_t>(content.size());
      const uint32_t room = heap_->MaxSegmentSize() > size ? heap_->MaxSegmentSize() - size : 0;
      uint32_t grow = std::min(room, rest);
      // A refusal does not tell how much room there is, so the request is halved. Starting at 1000
      // the tries are 1000, 500, 250, 125 and 62, after which growing is given up and new segments
      // take the rest.
      while (grow > 0 && !heap_->ResizeSegmentInBlock(transaction, leaf, size + grow)) {
        grow = grow > 64 ? grow / 2 : 0;
      }
      if (grow > 0) {
        Store(transaction, leaf, size, append, grow);
        const uint32_t end = length + grow;
        for (auto& [list, listEntries] : path) {
          listEntries.back().end = end;
          // Lower lists are corrected on the spot, touching just the end field behind the 64-bit
          // address in their last entry. The root is left out because StoreRootList writes it
          // whole at the end.
          if (list != number) {
            uint8_t bytes[4];
            putU32(bytes, end);
            Store(transaction, list,
                  static_cast<uint32_t>(1 + kBlobListEntrySize * (listEntries.size() - 1) + 8),
                  bytes, 4);
          }
        }
        append += grow;
        rest -= grow;
      }
      break;
    }
    // Takes the root's entries back from the path, where the last end may have been raised.
    entries = path.front().second;
    // The BLOB offset reached so far. With offset 900, count 300 and 50 bytes still to place, new
    // segments begin at 1150 and the last of them ends at 1200.
    const uint32_t base = offset + count - rest;
    std::vector<Entry> added = NewDataSegments(transaction, append, rest, base);
    // Leading list children stay; the rest of the root may be packed into lists.
    size_t keep = entries.size();
    // With new entries, keep counts the lists at the front of the root. A root of two lists and
    // two data segments that gains one more keeps the lists, and the three data entries can be
    // packed together. With nothing added, the number of entries is unchanged and all are kept.
    if (!added.empty()) {
      keep = 0;
      while (keep < entries.size() && KindAt(&transaction, entries[keep].address) ==
                                          static_cast<uint8_t>(TnxBlobKind::List)) {
        ++keep;
      }
    }
    entries.insert(entries.end(), added.begin(), added.end());
    StoreRootList(transaction, number, std::move(entries), keep);
  });
}

// Cuts a list down to length and returns the entries that remain; storing them is up to the
// caller. With ends 100, 250 and 400 and length 180, the first child stays, the second shrinks to
// 80 bytes and ends at 180, and the third is freed with everything below it.
std::vector<Tnx1xBlobEngine::Entry> Tnx1xBlobEngine::TruncateList(TnxBaseTransaction& transaction,
                                                                  std::vector<Entry> entries,
                                                                  uint32_t start, uint32_t length,
                                                                  int depth) {
  if (depth > kMaxListDepth) GeneralBlobError();
  std::vector<Entry> kept;
  uint32_t childStart = start;
  for (const Entry& e : entries) {
    if (childStart >= length) {
      FreeTree(transaction, e.address);
    } else if (e.end <= length) {
      kept.push_back(e);
    } else {
      // The child that straddles the new end.
      const std::vector<uint8_t> child = Load(&transaction, e.address);
      if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::Data)) {
        // Keeps the kind byte and the part of the content before the new end.
        if (!heap_->ResizeSegmentInBlock(transaction, e.address, 1 + (length - childStart))) {
          GeneralBlobError();
        }
        kept.push_back({e.address, length});
      } else if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::List)) {
        // The new end lies inside this child, so at least the first inner entry survives and the
        // result is not empty.
        std::vector<Entry> inner =
            TruncateList(transaction, ParseList(child), childStart, length, depth + 1);
        if (inner.size() == 1) {
          // A list of one child is replaced by that child.
          heap_->FreeSegment(transaction, e.address);
          kept.push_back(inner.front());
        } else {
          const std::vector<uint8_t> image = ListImage(inner);
          if (!heap_->ResizeSegmentInBlock(transaction, e.address,
                                           static_cast<uint32_t>(image.size()))) {
            GeneralBlobError();
          }
          // The list has to be rewritten even if no entry was dropped, because the end of its last
          // entry has moved.
          Store(transaction, e.address, 0, image.data(), static_cast<uint32_t>(image.size()));
          kept.push_back({e.address, length});
        }
      } else {
        GeneralBlobError();
      }
    }
    // Uses the entry's old end, not the shortened one, so that every following child is seen to
    // start at or after the new length and is freed.
    childStart = e.end;
  }
  return kept;
}

// Brings the root back to the state CreateBlob gives it. Children are not looked at, so a caller
// with a list root must free them first.
void Tnx1xBlobEngine::MakeEmpty(TnxBaseTransaction& transaction, uint64_t root) {
  const uint8_t empty[kBlobRootSize] = {};
  if (!heap_->ResizeSegmentInBlock(transaction, root, kBlobRootSize)) GeneralBlobError();
  Store(transaction, root, 0, empty, kBlobRootSize);
}

// Shortens a BLOB; asking for the present length does nothing and a greater one raises an error.
void Tnx1xBlobEngine::TruncateBlob(TnxBaseTransaction& transaction, uint64_t number,
                                   uint32_t newLength) {
  const std::vector<uint8_t> root = Load(&transaction, number);
  const uint8_t kind = KindOf(root);
  if (kind == static_cast<uint8_t>(TnxBlobKind::File) ||
      kind == static_cast<uint8_t>(TnxBlobKind::Handler)) {
    // External content cannot be cut, but cutting to 0 is allowed: it drops the reference and
    // leaves an ordinary empty BLOB. The file or the handler's data is not changed.
    if (newLength != 0) throw EnxBlobEngineException(nxe_FieldReadOnly);
    MakeEmpty(transaction, number);
    return;
  }
  const uint32_t length = LengthOf(&transaction, number, root);
  if (newLength > length) RaiseTruncateBeyondLength(number, newLength, length);
  if (newLength == length) return;
  Changing(transaction, [&] {
    // Rewrites the root as empty, small or data, whichever suits newLength. The bytes must come
    // from a loaded copy, as the root is overwritten. It returns false just when a data image
    // finds no room in the root's block, and in that case nothing has been stored.
    const auto storeInRoot = [&](const uint8_t* bytes) {
      if (newLength == 0) {
        MakeEmpty(transaction, number);
      } else if (newLength <= kBlobSmallMax) {
        uint8_t image[kBlobRootSize] = {};
        image[0] = static_cast<uint8_t>(TnxBlobKind::Small);
        CopyBytes(image + 1, bytes, newLength);
        image[kBlobSmallLength] = static_cast<uint8_t>(newLength);
        if (!heap_->ResizeSegmentInBlock(transaction, number, kBlobRootSize)) GeneralBlobError();
        Store(transaction, number, 0, image, kBlobRootSize);
      } else {
        std::vector<uint8_t> image(1 + newLength);
        image[0] = static_cast<uint8_t>(TnxBlobKind::Data);
        CopyBytes(image.data() + 1, bytes, newLength);
        if (!heap_->ResizeSegmentInBlock(transaction, number, newLength + 1)) return false;
        Store(transaction, number, 0, image.data(), newLength + 1);
      }
      return true;
    };
    if (kind != static_cast<uint8_t>(TnxBlobKind::List)) {
      // The content is in the root already, so this keeps its first newLength bytes and picks the
      // matching kind.
      storeInRoot(root.data() + 1);
      return;
    }
    std::vector<Entry> entries = ParseList(root);
    if (newLength == 0) {
      for (const Entry& e : entries) FreeTree(transaction, e.address);
      MakeEmpty(transaction, number);
      return;
    }
    entries = TruncateList(transaction, std::move(entries), 0, newLength);
    if (entries.size() == 1) {
      // Collapse: the single child's data or entries move into the root when they fit its block.
      const Entry single = entries.front();
      const std::vector<uint8_t> child = Load(&transaction, single.address);
      if (KindOf(child) == static_cast<uint8_t>(TnxBlobKind::Data)) {
        // The child is freed after the root has taken its bytes. If the root has no room, the
        // child stays and the list of one entry is stored below.
        if (storeInRoot(child.data() + 1)) {
          heap_->FreeSegment(transaction, single.address);
          return;
        }
      } else if (heap_->ResizeSegmentInBlock(transaction, number,
                                             static_cast<uint32_t>(child.size()))) {
        // The child list's image can be copied unchanged: it covers the BLOB from offset 0 and its
        // ends count from there, so taking out the level between alters no entry.
        Store(transaction, number, 0, child.data(), static_cast<uint32_t>(child.size()));
        heap_->FreeSegment(transaction, single.address);
        return;
      }
    }
    // With keep at the full count, StoreRootList first tries the list as it is and packs all of it
    // if that fails.
    const size_t keep = entries.size();
    StoreRootList(transaction, number, std::move(entries), keep);
  });
}

void Tnx1xBlobEngine::DropHeapCache() { heap_->DropHeapCache(); }

namespace {

// Collects fault texts about one segment: "<what> block <b>, segment <s>: <text>".
std::function<void(const std::string&)> SegmentFault(std::vector<std::string>& faults,
                                                     const char* what, uint64_t address) {
  // The returned function holds a reference to faults, so the vector must outlive it. The name and
  // address are captured once, and each call adds just the text of one fault.
  return [&faults, what, address](const std::string& text) {
    faults.push_back(nxFormat("%s block %u, segment %u: %s", what, HeapAddressBlock(address),
                              HeapAddressSegment(address), text.c_str()));
  };
}

}  // namespace

// Turns a failed load into a fault text, so that a check can report damage and carry on instead of
// ending with an exception. When it returns true the content has at least its kind byte.
bool Tnx1xBlobEngine::LoadForCheck(TnxBaseTransaction* transaction, uint64_t address,
                                   std::vector<uint8_t>& content,
                                   const std::function<void(const std::string&)>& fault) {
  try {
    content = Load(transaction, address);
  } catch (const EnxBaseException& e) {
    fault("not reachable: " + e.ErrorText());
    return false;
  }
  if (content.empty()) {
    fault("empty segment");
    return false;
  }
  return true;
}

// Checks that the subtree at address covers exactly [start, end). Unlike the walks that read or
// write, it records faults and goes on with the siblings.
void Tnx1xBlobEngine::CheckNode(TnxBaseTransaction* transaction, uint64_t address, uint32_t start,
                                uint32_t end, int depth, std::set<uint64_t>& seen,
                                std::vector<std::string>& faults) {
  const auto fault = SegmentFault(faults, "BLOB segment", address);
  // The set is shared by the whole check, so a segment named by two lists is reported as well as a
  // loop.
  if (!seen.insert(address).second) {
    fault("reached twice in the BLOB's tree");
    return;
  }
  std::vector<uint8_t> content;
  if (!LoadForCheck(transaction, address, content, fault)) return;
  if (content[0] == static_cast<uint8_t>(TnxBlobKind::Data)) {
    if (content.size() - 1 != end - start) {
      fault(nxFormat("holds %u data bytes, its entry covers %u",
                     static_cast<uint32_t>(content.size() - 1), end - start));
    }
    return;
  }
  if (content[0] != static_cast<uint8_t>(TnxBlobKind::List)) {
    fault(nxFormat("child of kind %u", content[0]));
    return;
  }
  if (depth > kMaxListDepth) {
    fault("list nested too deeply");
    return;
  }
  // The same test as in ParseList, made first so that a bad size becomes a fault text and not an
  // exception.
  if (content.size() < 1 + kBlobListEntrySize || (content.size() - 1) % kBlobListEntrySize != 0) {
    fault(nxFormat("list segment of %u bytes", static_cast<uint32_t>(content.size())));
    return;
  }
  const std::vector<Entry> entries = ParseList(content);
  uint32_t previous = start;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].end <= previous) {
      fault(nxFormat("entry %u end offset %u not above %u", static_cast<uint32_t>(i + 1),
                     entries[i].end, previous));
      // Once an end fails to rise, the ranges of this child and those after it mean nothing, so
      // the rest of the list is not followed.
      return;
    }
    CheckNode(transaction, entries[i].address, previous, entries[i].end, depth + 1, seen, faults);
    previous = entries[i].end;
  }
  // A list must fill the range its parent's entry promises; reads refuse a list that does not.
  if (previous != end) fault(nxFormat("list ends at %u, its entry at %u", previous, end));
}

// Returns the faults found, an empty vector meaning none. It looks at the heap alone: for a file
// BLOB the file is not opened, and for a handler BLOB the handler is not called.
std::vector<std::string> Tnx1xBlobEngine::CheckBlob(TnxBaseTransaction* transaction,
                                                    uint64_t number) {
  std::vector<std::string> faults;
  const auto fault = SegmentFault(faults, "BLOB root", number);
  std::vector<uint8_t> root;
  if (!LoadForCheck(transaction, number, root, fault)) return faults;
  switch (root[0]) {
    case 0:
    case 3:
      if (root.size() != kBlobRootSize) {
        fault(nxFormat("root of %u bytes", static_cast<uint32_t>(root.size())));
      }
      // The size is compared first, so the length byte is not read from a root too short to have
      // one. A length of 0 is a fault too, since an empty BLOB has kind 0.
      if (root[0] == 3 && (root.size() < kBlobRootSize || root[kBlobSmallLength] == 0 ||
                           root[kBlobSmallLength] > kBlobSmallMax)) {
        fault("small BLOB length byte out of range");
      }
      break;
    case 1:
    case 2:
      if (root[0] == 2 && root.size() < 9) fault("handler root too short");
      break;
    case 4:
      // A root keeps at least kBlobRootSize bytes in every form the engine writes, so that it can
      // later turn into a list of one entry without needing more room.
      if (root.size() < kBlobRootSize) {
        fault(nxFormat("data root of %u bytes", static_cast<uint32_t>(root.size())));
      }
      break;
    case 5: {
      // The root is checked as a list covering [0, its last end offset).
      const size_t n = (root.size() - 1) / kBlobListEntrySize;
      // The division rounds down, so a root with a broken entry size still gets an end offset here
      // and CheckNode then reports the size.
      const uint32_t end = n == 0 ? 0 : getU32(root.data() + 1 + kBlobListEntrySize * (n - 1) + 8);
      std::set<uint64_t> seen;
      CheckNode(transaction, number, 0, end, 0, seen, faults);
      break;
    }
    default:
      fault(nxFormat("unknown kind %u", root[0]));
  }
  return faults;
}

std::vector<std::string> Tnx1xBlobEngine::CheckStorage(TnxBaseTransaction* transaction) {
  return heap_->CheckHeap(transaction);
}

// ---- Registry -----------------------------------------------------------------------------

namespace {

// Falls back to the default name when there is no dictionary, no BLOB descriptor, one that is not
// heap based, or no heap descriptor. A null BLOB descriptor needs no test of its own because
// dynamic_cast passes null through.
std::string HeapEngineName(const TnxDataDictionary* dictionary) {
  if (dictionary == nullptr) return std::string(kDefaultEngineName);
  const auto* heapBlob = dynamic_cast<const TnxHeapBlobDescriptor*>(dictionary->BlobDescriptor());
  if (heapBlob == nullptr || heapBlob->HeapDescriptor() == nullptr) {
    return std::string(kDefaultEngineName);
  }
  return heapBlob->HeapDescriptor()->EngineName();
}

// Same fallback one level further down, for the heap engine's own block heap.
std::string BlockHeapEngineName(const TnxDataDictionary* dictionary) {
  if (dictionary == nullptr) return std::string(kDefaultEngineName);
  const auto* heapBlob = dynamic_cast<const TnxHeapBlobDescriptor*>(dictionary->BlobDescriptor());
  if (heapBlob == nullptr || heapBlob->HeapDescriptor() == nullptr ||
      heapBlob->HeapDescriptor()->BlockHeapDescriptor() == nullptr) {
    return std::string(kDefaultEngineName);
  }
  return heapBlob->HeapDescriptor()->BlockHeapDescriptor()->EngineName();
}

}  // namespace

// The built-in engines are registered inside the initializer of the static, which the language
// runs once even with several threads, so no caller sees the registry without them.
TnxBlobEngineRegistry& BlobEngines() {
  static TnxBlobEngineRegistry* registry = [] {
    auto* r = new TnxBlobEngineRegistry("BLOB");
    r->Register(
        std::string(kDefaultEngineName),
        [](TnxEngineFile file, const TnxDataDictionary* dictionary, TnxBlobEngineContext context) {
          // The tree engine gets its heap ready made: the dictionary names both the heap engine
          // and the block heap below it, and the finished engine owns the heap.
          const std::string blockHeap = BlockHeapEngineName(dictionary);
          auto heap = HeapEngines().Create(HeapEngineName(dictionary), file, blockHeap);
          return std::make_unique<Tnx1xBlobEngine>(file, std::move(heap), context);
        });
    // This engine is built from the file and context alone and takes nothing from the dictionary.
    r->Register("nx1xSimple",
                [](TnxEngineFile file, const TnxDataDictionary*, TnxBlobEngineContext context) {
                  return std::make_unique<Tnx1xSimpleBlobEngine>(file, context);
                });
    return r;
  }();
  return *registry;
}

// Picks the engine by the name in the dictionary's BLOB descriptor. Without a dictionary or
// descriptor the default engine is created.
std::unique_ptr<TnxBaseBlobEngine> CreateBlobEngine(TnxEngineFile file,
                                                    const TnxDataDictionary* dictionary,
                                                    TnxBlobEngineContext context) {
  std::string name(kDefaultEngineName);
  if (dictionary != nullptr && dictionary->BlobDescriptor() != nullptr) {
    name = dictionary->BlobDescriptor()->EngineName();
  }
  return BlobEngines().Create(name, file, dictionary, context);
}

}  // namespace tessera
