#include "platform/graphics/metafile.h"

#include <algorithm>
#include <limits>

#include "platform/bytes/endian.h"
#include "platform/graphics/graphic_error.h"
#include "platform/graphics/screen.h"

namespace platform {

namespace {


// --- Enhanced metafile ------------------------------------------------------------------------
// Every record starts with u32 type and u32 size in bytes (a multiple of 4, >= 8).
//
// EMR_HEADER (type 1), 108 bytes as written here (readers accept 88 and more):
//   0   4  type 1
//   4   4  record size (108)
//   8   16 bounds: left, top, right, bottom in device pixels, inclusive
//   24  16 frame: left, top, right, bottom in 0.01 mm, inclusive
//   40  4  signature " EMF" (0x464D4520)
//   44  4  version 0x00010000
//   48  4  size of the whole metafile in bytes
//   52  4  number of records
//   56  2  handles in the handle table (1: the reserved entry)
//   58  2  reserved, 0
//   60  4  characters of the description (0)
//   64  4  offset of the description (0)
//   68  4  palette entries (0)
//   72  8  reference device size in pixels (width, height)
//   80  8  reference device size in millimetres (width, height)
//   88  4  size of the pixel format descriptor (0)
//   92  4  offset of the pixel format descriptor (0)
//   96  4  OpenGL records present (0)
//   100 8  reference device size in micrometres (width, height)
//
// EMR_STRETCHDIBITS (type 81), 80 bytes then the DIB:
//   0  4  type 81             | 4  4 record size
//   8  16 bounds in device pixels, inclusive
//   24 4  x dest  | 28 4 y dest  | 32 4 x src | 36 4 y src | 40 4 width src | 44 4 height src
//   48 4  offset of the BITMAPINFO from the record start (80)
//   52 4  size of the BITMAPINFO (40: header only, 24 bits have no colour table)
//   56 4  offset of the bits from the record start (120)
//   60 4  size of the bits
//   64 4  colour usage (0: RGB colours)
//   68 4  raster operation (0x00CC0020: copy)
//   72 4  width dest | 76 4 height dest
//
// EMR_EOF (type 14), 20 bytes:
//   0 4 type 14 | 4 4 size 20 | 8 4 palette entries (0) | 12 4 offset of the palette (16)
//   16 4 size of this record again (20)
constexpr uint32_t kEmrHeader = 1;
constexpr uint32_t kEmrEof = 14;
constexpr uint32_t kEmrStretchDiBits = 81;
constexpr uint32_t kEmfSignature = 0x464D4520;
constexpr uint32_t kEmfVersion = 0x00010000;
constexpr uint32_t kEmfHeaderSize = 108;
constexpr uint32_t kEmfMinHeaderSize = 88;
constexpr uint32_t kStretchDiBitsFixedSize = 80;
constexpr uint32_t kEofSize = 20;
constexpr uint32_t kSrcCopy = 0x00CC0020;
constexpr uint32_t kDibRgbColors = 0;

// --- Windows metafile -------------------------------------------------------------------------
// Placeable header (22 bytes, before the metafile proper; read, never written):
//   0  4  key 0x9AC6CDD7
//   4  2  handle (0)
//   6  8  box: left, top, right, bottom (i16) in metafile units
//   14 2  metafile units per inch
//   16 4  reserved (0)
//   20 2  checksum: the XOR of the ten 16-bit words before it
//
// META_HEADER (18 bytes):
//   0  2  type: 1 in memory, 2 on disk
//   2  2  header size in 16-bit words (9)
//   4  2  version 0x0300
//   6  4  size of the whole metafile in 16-bit words
//   10 2  number of objects (0)
//   12 4  size of the largest record in 16-bit words
//   16 2  unused (0)
//
// Every record: u32 size in 16-bit words, u16 function, then its parameters:
//   META_SETMAPMODE   0x0103  u16 mode (8: anisotropic)                           4 words
//   META_SETWINDOWORG 0x020B  i16 y, i16 x                                        5 words
//   META_SETWINDOWEXT 0x020C  i16 height, i16 width                               5 words
//   META_STRETCHDIB   0x0F43  u32 raster operation, u16 colour usage, i16 height src,
//                             i16 width src, i16 y src, i16 x src, i16 height dest,
//                             i16 width dest, i16 y dest, i16 x dest, then the DIB  14 words + DIB
//   META_EOF          0x0000  no parameters                                        3 words
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::size_t kPlaceableSize = 22;
constexpr std::size_t kWmfHeaderSize = 18;
constexpr uint16_t kMetaSetMapMode = 0x0103;
constexpr uint16_t kMetaSetWindowOrg = 0x020B;
constexpr uint16_t kMetaSetWindowExt = 0x020C;
constexpr uint16_t kMetaStretchDib = 0x0F43;
constexpr uint16_t kMetaEof = 0x0000;
constexpr uint16_t kMmAnisotropic = 8;

constexpr int kHundredthsMmPerInch = 2540;

[[noreturn]] void Invalid(const char* reason = nullptr) {
  ThrowInvalidGraphic(kInvalidMetafileText, reason);
}

int MulDivRound(int64_t value, int64_t num, int64_t den) {
  const int64_t r = (value * num + (value >= 0 ? den / 2 : -den / 2)) / den;
  if (r > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (r < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}

const uint8_t* Ptr(std::string_view s, std::size_t offset = 0) {
  return reinterpret_cast<const uint8_t*>(s.data()) + offset;
}

// Walks an enhanced metafile's records; calls `visit(type, record)` for each. Returns false when
// a record is malformed or the chain does not end in EMR_EOF within the metafile.
template <typename Visit>
bool WalkEmf(std::string_view emf, Visit&& visit) {
  std::size_t pos = 0;
  while (pos + 8 <= emf.size()) {
    const uint32_t type = getU32(Ptr(emf, pos));
    const uint32_t size = getU32(Ptr(emf, pos + 4));
    if (size < 8 || size % 4 != 0 || size > emf.size() - pos) return false;
    visit(type, emf.substr(pos, size));
    if (type == kEmrEof) return true;
    pos += size;
  }
  return false;
}

int16_t Fit16(int64_t v) {
  if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
    Invalid("a coordinate does not fit a Windows metafile");
  return static_cast<int16_t>(v);
}

void AppendWmfRecord(std::string& out, uint16_t function, std::string_view params,
                     uint32_t& maxRecordWords) {
  const uint32_t words = static_cast<uint32_t>(3 + params.size() / 2);
  appendU32(out, words);
  appendU16(out, function);
  out.append(params);
  if (words > maxRecordWords) maxRecordWords = words;
}

}  // namespace

int TMetafile::Width() const {
  return MulDivRound(mmWidth_, ScreenPixelsPerInch(), kHundredthsMmPerInch);
}

int TMetafile::Height() const {
  return MulDivRound(mmHeight_, ScreenPixelsPerInch(), kHundredthsMmPerInch);
}

void TMetafile::LoadFromBytes(std::string_view bytes) {
  if (bytes.size() >= kEmfMinHeaderSize && getU32(Ptr(bytes)) == kEmrHeader &&
      getU32(Ptr(bytes, 40)) == kEmfSignature) {
    const uint32_t headerSize = getU32(Ptr(bytes, 4));
    const uint32_t total = getU32(Ptr(bytes, 48));
    if (headerSize < kEmfMinHeaderSize || headerSize > bytes.size() || total < headerSize ||
        total > bytes.size())
      Invalid();
    const std::string_view emf = bytes.substr(0, total);
    if (!WalkEmf(emf, [](uint32_t, std::string_view) {})) Invalid();
    const int64_t left = getI32(Ptr(emf, kEmfFrameOffset));
    const int64_t top = getI32(Ptr(emf, kEmfFrameOffset + 4));
    const int64_t right = getI32(Ptr(emf, kEmfFrameOffset + 8));
    const int64_t bottom = getI32(Ptr(emf, kEmfFrameOffset + 12));
    const int64_t w = right - left + 1, h = bottom - top + 1;
    if (w < 1 || h < 1 || w > std::numeric_limits<int>::max() ||
        h > std::numeric_limits<int>::max())
      Invalid();
    bytes_.assign(emf);
    enhanced_ = true;
    mmWidth_ = static_cast<int>(w);
    mmHeight_ = static_cast<int>(h);
    return;
  }

  if (bytes.size() >= kPlaceableSize && getU32(Ptr(bytes)) == kPlaceableKey) {
    uint16_t checksum = 0;
    for (std::size_t i = 0; i < 10; ++i) checksum ^= getU16(Ptr(bytes, 2 * i));
    if (checksum != getU16(Ptr(bytes, 20))) Invalid();
    const int64_t w = int64_t{getI16(Ptr(bytes, 10))} - getI16(Ptr(bytes, 6));
    const int64_t h = int64_t{getI16(Ptr(bytes, 12))} - getI16(Ptr(bytes, 8));
    const uint16_t inch = getU16(Ptr(bytes, 14));
    if (w == 0 || h == 0 || inch == 0) Invalid();
    const std::string_view wmf = bytes.substr(kPlaceableSize);
    if (wmf.size() < kWmfHeaderSize) Invalid();
    const uint16_t type = getU16(Ptr(wmf));
    const uint16_t headerWords = getU16(Ptr(wmf, 2));
    const uint64_t sizeBytes = uint64_t{getU32(Ptr(wmf, 6))} * 2;
    if ((type != 1 && type != 2) || headerWords != 9 || sizeBytes < kWmfHeaderSize ||
        sizeBytes > wmf.size())
      Invalid();
    // The record chain must reach META_EOF inside the declared size.
    std::size_t pos = kWmfHeaderSize;
    bool ended = false;
    while (pos + 6 <= sizeBytes) {
      const uint64_t recordBytes = uint64_t{getU32(Ptr(wmf, pos))} * 2;
      if (recordBytes < 6 || recordBytes > sizeBytes - pos) break;
      if (getU16(Ptr(wmf, pos + 4)) == kMetaEof) {
        ended = true;
        break;
      }
      pos += recordBytes;
    }
    if (!ended) Invalid();
    bytes_.assign(wmf.substr(0, sizeBytes));
    enhanced_ = false;
    mmWidth_ = std::max(1, MulDivRound(w < 0 ? -w : w, kHundredthsMmPerInch, inch));
    mmHeight_ = std::max(1, MulDivRound(h < 0 ? -h : h, kHundredthsMmPerInch, inch));
    return;
  }

  if (bytes.size() >= kWmfHeaderSize && (getU16(Ptr(bytes)) == 1 || getU16(Ptr(bytes)) == 2) &&
      getU16(Ptr(bytes, 2)) == 9)
    Invalid("a Windows metafile needs its placeable header");
  Invalid();
}

void TMetafile::CreateFromRaster(const TBitmap& raster, int width, int height) {
  if (raster.Empty() || width < 1 || height < 1 || width > 32767 || height > 32767) Invalid();
  const std::string dib = raster.Dib24();
  const uint32_t bitsSize = static_cast<uint32_t>(dib.size() - 40);
  const uint32_t stretchSize = kStretchDiBitsFixedSize + static_cast<uint32_t>(dib.size());
  const uint32_t total = kEmfHeaderSize + stretchSize + kEofSize;
  const int mmW = std::max(1, MulDivRound(width, kHundredthsMmPerInch, ScreenPixelsPerInch()));
  const int mmH = std::max(1, MulDivRound(height, kHundredthsMmPerInch, ScreenPixelsPerInch()));

  std::string out;
  out.reserve(total);
  // EMR_HEADER (see the table above).
  appendU32(out, kEmrHeader);                 // 0 type
  appendU32(out, kEmfHeaderSize);             // 4 record size
  appendI32(out, 0);                          // 8 bounds left
  appendI32(out, 0);                          // 12 bounds top
  appendI32(out, width - 1);                  // 16 bounds right
  appendI32(out, height - 1);                 // 20 bounds bottom
  appendI32(out, 0);                          // 24 frame left
  appendI32(out, 0);                          // 28 frame top
  appendI32(out, mmW - 1);                    // 32 frame right
  appendI32(out, mmH - 1);                    // 36 frame bottom
  appendU32(out, kEmfSignature);              // 40 signature
  appendU32(out, kEmfVersion);                // 44 version
  appendU32(out, total);                      // 48 metafile size
  appendU32(out, 3);                          // 52 records
  appendU16(out, 1);                          // 56 handles
  appendU16(out, 0);                          // 58 reserved
  appendU32(out, 0);                          // 60 description length
  appendU32(out, 0);                          // 64 description offset
  appendU32(out, 0);                          // 68 palette entries
  appendI32(out, kEmfDeviceWidth);            // 72 device width, pixels
  appendI32(out, kEmfDeviceHeight);           // 76 device height, pixels
  appendI32(out, kEmfDeviceWidthMm);          // 80 device width, mm
  appendI32(out, kEmfDeviceHeightMm);         // 84 device height, mm
  appendU32(out, 0);                          // 88 pixel format size
  appendU32(out, 0);                          // 92 pixel format offset
  appendU32(out, 0);                          // 96 no OpenGL
  appendI32(out, kEmfDeviceWidthMm * 1000);   // 100 device width, micrometres
  appendI32(out, kEmfDeviceHeightMm * 1000);  // 104 device height, micrometres

  // EMR_STRETCHDIBITS: the whole raster stretched over the metafile.
  appendU32(out, kEmrStretchDiBits);             // 0 type
  appendU32(out, stretchSize);                   // 4 record size
  appendI32(out, 0);                             // 8 bounds left
  appendI32(out, 0);                             // 12 bounds top
  appendI32(out, width - 1);                     // 16 bounds right
  appendI32(out, height - 1);                    // 20 bounds bottom
  appendI32(out, 0);                             // 24 x dest
  appendI32(out, 0);                             // 28 y dest
  appendI32(out, 0);                             // 32 x src
  appendI32(out, 0);                             // 36 y src
  appendI32(out, raster.Width());                // 40 width src
  appendI32(out, raster.Height());               // 44 height src
  appendU32(out, kStretchDiBitsFixedSize);       // 48 BITMAPINFO offset
  appendU32(out, 40);                            // 52 BITMAPINFO size
  appendU32(out, kStretchDiBitsFixedSize + 40);  // 56 bits offset
  appendU32(out, bitsSize);                      // 60 bits size
  appendU32(out, kDibRgbColors);                 // 64 colour usage
  appendU32(out, kSrcCopy);                      // 68 raster operation
  appendI32(out, width);                         // 72 width dest
  appendI32(out, height);                        // 76 height dest
  out += dib;                                    // 80 BITMAPINFOHEADER, 120 bits

  // EMR_EOF.
  appendU32(out, kEmrEof);   // 0 type
  appendU32(out, kEofSize);  // 4 record size
  appendU32(out, 0);         // 8 palette entries
  appendU32(out, 16);        // 12 palette offset
  appendU32(out, kEofSize);  // 16 record size again

  bytes_ = std::move(out);
  enhanced_ = true;
  mmWidth_ = mmW;
  mmHeight_ = mmH;
}

std::string TMetafile::SaveToBytes() const { return bytes_; }

std::string TMetafile::ToWindowsMetafile() const {
  if (!enhanced_ || bytes_.empty()) return SaveToBytes();
  const std::string_view emf = bytes_;
  const int64_t boundsW =
      int64_t{getI32(Ptr(emf, kEmfBoundsOffset + 8))} - getI32(Ptr(emf, kEmfBoundsOffset)) + 1;
  const int64_t boundsH =
      int64_t{getI32(Ptr(emf, kEmfBoundsOffset + 12))} - getI32(Ptr(emf, kEmfBoundsOffset + 4)) + 1;

  std::string records;
  uint32_t maxWords = 0;
  std::string p;
  appendU16(p, kMmAnisotropic);
  AppendWmfRecord(records, kMetaSetMapMode, p, maxWords);
  p.clear();
  appendI16(p, Fit16(getI32(Ptr(emf, kEmfBoundsOffset + 4))));  // y
  appendI16(p, Fit16(getI32(Ptr(emf, kEmfBoundsOffset))));      // x
  AppendWmfRecord(records, kMetaSetWindowOrg, p, maxWords);
  p.clear();
  appendI16(p, Fit16(boundsH));  // height
  appendI16(p, Fit16(boundsW));  // width
  AppendWmfRecord(records, kMetaSetWindowExt, p, maxWords);

  bool ok = WalkEmf(emf, [&](uint32_t type, std::string_view r) {
    if (type != kEmrStretchDiBits || r.size() < kStretchDiBitsFixedSize) return;
    const uint32_t offBmi = getU32(Ptr(r, 48)), cbBmi = getU32(Ptr(r, 52));
    const uint32_t offBits = getU32(Ptr(r, 56)), cbBits = getU32(Ptr(r, 60));
    if (offBmi > r.size() || cbBmi > r.size() - offBmi || offBits > r.size() ||
        cbBits > r.size() - offBits || cbBmi < 12)
      Invalid();
    std::string q;
    appendU32(q, getU32(Ptr(r, 68)));                         // raster operation
    appendU16(q, static_cast<uint16_t>(getU32(Ptr(r, 64))));  // colour usage
    appendI16(q, Fit16(getI32(Ptr(r, 44))));                  // height src
    appendI16(q, Fit16(getI32(Ptr(r, 40))));                  // width src
    appendI16(q, Fit16(getI32(Ptr(r, 36))));                  // y src
    appendI16(q, Fit16(getI32(Ptr(r, 32))));                  // x src
    appendI16(q, Fit16(getI32(Ptr(r, 76))));                  // height dest
    appendI16(q, Fit16(getI32(Ptr(r, 72))));                  // width dest
    appendI16(q, Fit16(getI32(Ptr(r, 28))));                  // y dest
    appendI16(q, Fit16(getI32(Ptr(r, 24))));                  // x dest
    q.append(r.substr(offBmi, cbBmi));
    q.append(r.substr(offBits, cbBits));
    if (q.size() % 2 != 0) q.push_back('\0');
    AppendWmfRecord(records, kMetaStretchDib, q, maxWords);
  });
  if (!ok) Invalid();
  AppendWmfRecord(records, kMetaEof, {}, maxWords);

  std::string out;
  out.reserve(kWmfHeaderSize + records.size());
  // META_HEADER (see the table above).
  appendU16(out, 1);                                                             // 0 in memory
  appendU16(out, 9);                                                             // 2 header words
  appendU16(out, 0x0300);                                                        // 4 version
  appendU32(out, static_cast<uint32_t>((kWmfHeaderSize + records.size()) / 2));  // 6 words
  appendU16(out, 0);                                                             // 10 objects
  appendU32(out, maxWords);  // 12 largest record
  appendU16(out, 0);         // 16 unused
  out += records;
  return out;
}

}  // namespace platform
