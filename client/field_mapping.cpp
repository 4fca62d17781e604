/*
 * Translates field values between the engine's record bytes and the platform's field buffers, and
 * works out where each field of a table lies in its record. TnxFieldMapTable::Build looks up a
 * mapper by engine type and asks it for a conversion. Fixed-size mappers hand out themselves,
 * while sized ones hand out a clone that knows the field's units. Later reads and writes go
 * through that stored conversion. A second lookup, by platform type, runs the other way and turns
 * field definitions into dictionary fields. The shared mappers live in one registry built on first
 * use, and Build must run before any field access by number.
 */
#include "client/field_mapping.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "client/database_error.h"
#include "infra/error_codes.h"
#include "platform/bytes/endian.h"
#include "platform/data/db_error.h"
#include "storage/dict/record_layout.h"

namespace tessera {

using platform::TFieldType;

// ---- TnxFieldConversion -----------------------------------------------------------------------

TnxFieldConversion::TnxFieldConversion(const TnxBaseVclFieldMapper* mapper,
                                       std::unique_ptr<TnxBaseVclFieldMapper> instance)
    : mapper_(mapper), instance_(std::move(instance)) {}
// The moves and the destructor are defined here because the header declares this class while
// TnxBaseVclFieldMapper is still incomplete, and unique_ptr needs the full type to delete it. A
// move transfers the instance without relocating it on the heap, so the copied mapper_ pointer
// stays valid in the target.
TnxFieldConversion::TnxFieldConversion(TnxFieldConversion&&) noexcept = default;
TnxFieldConversion& TnxFieldConversion::operator=(TnxFieldConversion&&) noexcept = default;
TnxFieldConversion::~TnxFieldConversion() = default;

// Dispatches through the virtual ReadValue without a null test, so a default-constructed
// conversion, as given for hidden fields, must not be called.
void TnxFieldConversion::Read(const uint8_t* engine, void* platform) const {
  mapper_->ReadValue(engine, platform);
}

bool TnxFieldConversion::Write(const void* platform, uint8_t* engine) const {
  return mapper_->WriteValue(platform, engine);
}

// ---- Base classes ---------------------------------------------------------------------------

void TnxBaseVclFieldMapper::DescribeField(const TnxFieldDescriptor& field, TFieldType* type,
                                          int* size) const {
  // Hidden fields are caught here, once for all mapper classes, because PlatformType() and
  // PlatformSize() do not see the descriptor's flag.
  if (field.Hidden()) {
    *type = TFieldType::ftUnknown;
    *size = 0;
    return;
  }
  *type = PlatformType();
  *size = PlatformSize(field.Units());
}

TnxFieldConversion TnxBaseVclFieldMapper::GetConversion(const TnxFieldDescriptor& field) const {
  if (field.Hidden()) return {};
  // The conversion borrows this mapper and owns nothing, so the mapper must outlive it. That holds
  // for the registry's instances, which last until program exit.
  return TnxFieldConversion(this, nullptr);
}

// Everything type-specific comes from the two virtual calls. A definition of size 20 passes 20
// units when the mapper is a sized one and 0 when it is a fixed-size one.
TnxFieldDescriptor* TnxBaseVclFieldMapper::AddField(TnxDataDictionary& dictionary,
                                                    const platform::TFieldDef& def) const {
  return dictionary.AddField(def.Name, "", EngineType(), EngineUnitsFor(def.Size), def.Precision,
                             def.Required);
}

// Fixed-size types keep these zeros. The character mappers override only the platform size, and
// the sized classes pass the number through in both directions.
int32_t TnxBaseVclFieldMapper::EngineUnitsFor(int) const { return 0; }
int TnxBaseVclFieldMapper::PlatformSize(int32_t) const { return 0; }

TnxFieldConversion TnxVariableSizeVclFieldMapper::GetConversion(
    const TnxFieldDescriptor& field) const {
  if (field.Hidden()) return {};
  // The units are fixed at cloning time, since ReadValue and WriteValue receive only two pointers
  // and have no other way to learn the field's length.
  std::unique_ptr<TnxBaseVclFieldMapper> instance = Clone(field.Units());
  // The raw pointer is taken before the call because argument evaluation order is unspecified:
  // with both in one call, the move could empty the unique_ptr before get() ran.
  const TnxBaseVclFieldMapper* mapper = instance.get();
  return TnxFieldConversion(mapper, std::move(instance));
}

// ---- The mapper classes -----------------------------------------------------------------------
// Engine bytes are little-endian (platform/bytes/endian.h); platform buffers are host values.

namespace {

// Copying bytes instead of casting the pointer keeps the access valid for buffers of any
// alignment. T must be trivially copyable and match the platform type's buffer exactly, as nothing
// here checks the size.
template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

class TnxBooleanVclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtBoolean; }
  TFieldType PlatformType() const override { return TFieldType::ftBoolean; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // The platform's boolean is a 16-bit value with true as -1, all bits set, not 1.
    Store<int16_t>(p, GetBooleanField(e) ? int16_t{-1} : int16_t{0});
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    // Every nonzero value counts as true, so 1 and -1 store the same engine byte and both read
    // back as -1.
    PutBooleanField(e, Load<int16_t>(p) != 0);
    return true;
  }
};

class TnxBaseCharVclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  // The size is 1 whatever units the descriptor holds. EngineUnitsFor is not overridden, so it
  // stays 0 for these types.
  int PlatformSize(int32_t) const override { return 1; }
};

class TnxAnsiCharVclFieldMapper : public TnxBaseCharVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtChar; }
  TFieldType PlatformType() const override { return TFieldType::ftString; }
  // The platform buffer needs two bytes, one for the character and one for the terminator. A zero
  // engine byte therefore reads as the empty string.
  void ReadValue(const uint8_t* e, void* p) const override {
    auto* out = static_cast<char*>(p);
    out[0] = static_cast<char>(e[0]);
    out[1] = '\0';
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    // An empty string needs no special case: its first byte is the terminator, and that zero is
    // what gets stored. Text after the first character is dropped without an error.
    e[0] = static_cast<const uint8_t*>(p)[0];
    return true;
  }
};

class TnxWideCharVclFieldMapper : public TnxBaseCharVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtWideChar; }
  TFieldType PlatformType() const override { return TFieldType::ftWideString; }
  void ReadValue(const uint8_t* e, void* p) const override {
    const char16_t c = static_cast<char16_t>(platform::getU16(e));
    // The platform side is a live std::u16string object, not raw characters, so the caller must
    // pass a constructed string.
    auto* out = static_cast<std::u16string*>(p);
    // A zero unit is no character: the empty string.
    if (c == 0) {
      out->clear();
    } else {
      out->assign(1, c);
    }
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const auto* in = static_cast<const std::u16string*>(p);
    // Only the first UTF-16 unit is kept: "AB" stores 0x0041, and a character made of a surrogate
    // pair leaves just its first half.
    platform::putU16(e, in->empty() ? 0 : static_cast<uint16_t>((*in)[0]));
    return true;
  }
};

class TnxByte8VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtByte; }
  TFieldType PlatformType() const override { return TFieldType::ftWord; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<uint16_t>(p, static_cast<uint16_t>(e[0]));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const uint16_t v = Load<uint16_t>(p);
    // The platform type is wider than the engine's byte, so 255 is stored and 256 is refused. The
    // test comes before the store, which leaves the engine byte untouched on refusal.
    if (v > 0xFF) return false;
    e[0] = static_cast<uint8_t>(v);
    return true;
  }
};

class TnxWord16VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtWord16; }
  TFieldType PlatformType() const override { return TFieldType::ftWord; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<uint16_t>(p, platform::getU16(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putU16(e, Load<uint16_t>(p));
    return true;
  }
};

// The platform type is signed, so the 32 bits are carried over unchanged and not range-checked. An
// engine value of 4294967295 appears as -1, and writing -1 gives the same four bytes back.
class TnxWord32VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtWord32; }
  TFieldType PlatformType() const override { return TFieldType::ftInteger; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<int32_t>(p, platform::getI32(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putI32(e, Load<int32_t>(p));
    return true;
  }
};

// Inherits both conversions from the 32-bit mapper; only the announced types differ. Having its
// own platform type lets a definition lead back to the same engine type.
class TnxAutoIncVclFieldMapper : public TnxWord32VclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtAutoInc; }
  TFieldType PlatformType() const override { return TFieldType::ftAutoInc; }
};

class TnxRecRevVclFieldMapper : public TnxWord32VclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtRecRev; }
  TFieldType PlatformType() const override { return TFieldType::ftInteger; }
  // Reading is inherited, but a write throws instead of answering false, so callers see a
  // capability error and not an out-of-range one. A null value never gets here, which is why
  // WriteField makes its own check.
  bool WriteValue(const void*, uint8_t*) const override {
    throw EnxDatabaseError(nxe_CapabilityNotSupported, nxdb_text::kRecRevReadOnly);
  }
};

class TnxInt8VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtInt8; }
  TFieldType PlatformType() const override { return TFieldType::ftSmallint; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // The cast keeps the sign: byte 0x80 is -128 and becomes the 16-bit value 0xFF80.
    Store<int16_t>(p, static_cast<int16_t>(platform::getI8(e)));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const int16_t v = Load<int16_t>(p);
    // Bounds are tested on the 16-bit value before narrowing. Otherwise 200 would be stored as
    // 0xC8 and read back as -56.
    if (v < -128 || v > 127) return false;
    platform::putI8(e, static_cast<int8_t>(v));
    return true;
  }
};

class TnxInt16VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtInt16; }
  TFieldType PlatformType() const override { return TFieldType::ftSmallint; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<int16_t>(p, platform::getI16(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putI16(e, Load<int16_t>(p));
    return true;
  }
};

class TnxInt32VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtInt32; }
  TFieldType PlatformType() const override { return TFieldType::ftInteger; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<int32_t>(p, platform::getI32(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putI32(e, Load<int32_t>(p));
    return true;
  }
};

class TnxInt64VclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtInt64; }
  TFieldType PlatformType() const override { return TFieldType::ftLargeint; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<int64_t>(p, platform::getI64(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putI64(e, Load<int64_t>(p));
    return true;
  }
};

// All the engine's float widths share one platform form, a double, so each subclass converts
// between its own width and 8 bytes.
class TnxBaseFloatVclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TFieldType PlatformType() const override { return TFieldType::ftFloat; }
};

class TnxSingleVclFieldMapper : public TnxBaseFloatVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtSingle; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // The bits are fetched as an integer first, which settles the byte order, and then copied into
    // a float. For example, 0x3F800000 becomes 1.0.
    const uint32_t bits = platform::getU32(e);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    Store<double>(p, static_cast<double>(f));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const double d = Load<double>(p);
    // Infinities and NaN skip this check and are stored as such; only a finite value that would
    // turn infinite is refused. 1e39 is refused, while a value barely above the float maximum may
    // round down to it and pass. Values too small for a float are not refused and round towards
    // zero.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      // Rounding may still land on FLT_MAX; anything that would become infinite is refused.
      const float f = static_cast<float>(d);
      if (std::isinf(f)) return false;
    }
    const float f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    platform::putU32(e, bits);
    return true;
  }
};

class TnxDoubleVclFieldMapper : public TnxBaseFloatVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtDouble; }
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<double>(p, platform::getF64(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putF64(e, Load<double>(p));
    return true;
  }
};

class TnxExtendedVclFieldMapper : public TnxBaseFloatVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtExtended; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // The double holds fewer mantissa bits than the 80-bit engine value, so reading a field and
    // writing it back can change its low bits.
    Store<double>(p, GetExtendedField(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    PutExtendedField(e, Load<double>(p));
    return true;
  }
};

class TnxCurrencyVclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtCurrency; }
  TFieldType PlatformType() const override { return TFieldType::ftCurrency; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // The engine keeps a scaled integer: with the scale of 10000, a stored 12345 reads as 1.2345.
    // Amounts whose integer exceeds 2^53 may lose their last digits in the double.
    Store<double>(p,
                  static_cast<double>(platform::getI64(e)) / static_cast<double>(kCurrencyScale));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    // Rounding to the nearest unit matters because the product can land just below a whole number,
    // and plain truncation would then store one unit too little. 2.5 becomes 25000.
    const double scaled = std::round(Load<double>(p) * static_cast<double>(kCurrencyScale));
    // 2^63 is exactly representable; the range of int64 is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    // The test is written as a negated "in range" so that a NaN, which fails every comparison, is
    // refused too. Infinities fail one of the bounds. It must precede the cast, which is undefined
    // for values outside int64.
    if (!(scaled >= -kLimit && scaled < kLimit)) return false;  // also NaN
    platform::putI64(e, static_cast<int64_t>(scaled));
    return true;
  }
};

// Date, time, date-time: the platform's native forms are the engine's (day number from
// 0001-01-01 = 1; milliseconds of the day; day number x 86,400,000 + milliseconds).
class TnxDateVclFieldMapper : public TnxSimpleVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtDate; }
  TFieldType PlatformType() const override { return TFieldType::ftDate; }
  // A plain 4-byte integer copy, which TnxTimeVclFieldMapper shares. The first day, number 1, is
  // stored as 01 00 00 00.
  void ReadValue(const uint8_t* e, void* p) const override {
    Store<int32_t>(p, platform::getI32(e));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    platform::putI32(e, Load<int32_t>(p));
    return true;
  }
};

// Only the types differ from the date mapper, as a time is also a 32-bit count: one o'clock is
// 3,600,000 milliseconds.
class TnxTimeVclFieldMapper : public TnxDateVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtTime; }
  TFieldType PlatformType() const override { return TFieldType::ftTime; }
};

// The combined value is a double copied as it is. Noon on day 1 is 86,400,000 + 43,200,000 =
// 129,600,000.
class TnxBaseDateTimeVclFieldMapper : public TnxDoubleVclFieldMapper {
 public:
  TFieldType PlatformType() const override { return TFieldType::ftDateTime; }
};

class TnxDateTimeVclFieldMapper : public TnxBaseDateTimeVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtDateTime; }
};

// Announces the same platform type as date-time. Because ftDateTime is registered to the date-time
// mapper, a dictionary built from such a definition gets nxtDateTime, not nxtInterval.
class TnxIntervalVclFieldMapper : public TnxBaseDateTimeVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtInterval; }
};

// BLOB kinds: the 8-byte BLOB number (host order on the platform side).
class TnxBaseBlobVclFieldMapper : public TnxInt64VclFieldMapper {};

// The inherited 64-bit copy moves just the BLOB number. TnxFieldMapTable::ReadValue bypasses it
// for BLOB fields, whereas ReadField does use it.
class TnxBlobVclFieldMapper : public TnxBaseBlobVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtBlob; }
  TFieldType PlatformType() const override { return TFieldType::ftBlob; }
};

class TnxMemoVclFieldMapper : public TnxBaseBlobVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtBlobMemo; }
  TFieldType PlatformType() const override { return TFieldType::ftMemo; }
};

class TnxGraphicVclFieldMapper : public TnxBaseBlobVclFieldMapper {
 public:
  TnxFieldType EngineType() const override { return TnxFieldType::nxtBlobGraphic; }
  TFieldType PlatformType() const override { return TFieldType::ftGraphic; }
};

// Supplies Clone for each sized class through the curiously recurring template pattern: Self is
// the deriving class, so the clone has the right dynamic type. A class that passes another class
// as Self would produce clones with the wrong conversions.
template <typename Self>
class TnxVariableSizeBase : public TnxVariableSizeVclFieldMapper {
 public:
  using TnxVariableSizeVclFieldMapper::TnxVariableSizeVclFieldMapper;

 protected:
  // The count is later cast to an unsigned size by the conversions, so it must not be negative.
  std::unique_ptr<TnxVariableSizeVclFieldMapper> Clone(int32_t units) const override {
    return std::make_unique<Self>(units);
  }
};

class TnxByteArrayVclFieldMapper : public TnxVariableSizeBase<TnxByteArrayVclFieldMapper> {
 public:
  using TnxVariableSizeBase::TnxVariableSizeBase;
  TnxFieldType EngineType() const override { return TnxFieldType::nxtByteArray; }
  TFieldType PlatformType() const override { return TFieldType::ftBytes; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // Copies exactly the field's units with no terminator or length, so the platform buffer must
    // be at least that long in both directions, even for shorter content.
    std::memcpy(p, e, static_cast<std::size_t>(Units()));
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    std::memcpy(e, p, static_cast<std::size_t>(Units()));
    return true;
  }
};

// Base of the single-byte string kinds: the platform side is the text and a zero byte.
template <typename Self>
class TnxBaseStringVclFieldMapper : public TnxVariableSizeBase<Self> {
 public:
  using TnxVariableSizeBase<Self>::TnxVariableSizeBase;
  TFieldType PlatformType() const override { return TFieldType::ftString; }

 protected:
  // The platform text's length up to its first zero byte, cut at the units.
  std::size_t CutLength(const void* p) const {
    const auto* s = static_cast<const char*>(p);
    // The explicit this-> is required because the base class depends on the template parameter,
    // and an unqualified Units() would not be found.
    const std::size_t units = static_cast<std::size_t>(this->Units());
    std::size_t n = 0;
    while (n < units && s[n] != '\0') ++n;
    // Never more than the units: "hello" in a 3-unit field gives 3. The bound is tested before the
    // byte is read, so text that fills all the units needs no terminator.
    return n;
  }
};

class TnxShortStringVclFieldMapper
    : public TnxBaseStringVclFieldMapper<TnxShortStringVclFieldMapper> {
 public:
  using TnxBaseStringVclFieldMapper::TnxBaseStringVclFieldMapper;
  TnxFieldType EngineType() const override { return TnxFieldType::nxtShortString; }
  void ReadValue(const uint8_t* e, void* p) const override {
    // A length byte beyond the units (a damaged record) is cut to the units.
    const std::size_t n = std::min<std::size_t>(e[0], static_cast<std::size_t>(Units()));
    // The platform buffer must hold the units plus one byte for the terminator.
    auto* out = static_cast<char*>(p);
    std::memcpy(out, e + 1, n);
    out[n] = '\0';
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const std::size_t n = CutLength(p);
    // Clearing the whole field, length byte included, removes the tail of a longer earlier value.
    // With 5 units, "ab" is stored as 02 61 62 00 00 00.
    std::memset(e, 0, static_cast<std::size_t>(Units()) + 1);
    e[0] = static_cast<uint8_t>(n);
    std::memcpy(e + 1, p, n);
    return true;
  }
};

class TnxNullStringVclFieldMapper
    : public TnxBaseStringVclFieldMapper<TnxNullStringVclFieldMapper> {
 public:
  using TnxBaseStringVclFieldMapper::TnxBaseStringVclFieldMapper;
  TnxFieldType EngineType() const override { return TnxFieldType::nxtNullString; }
  void ReadValue(const uint8_t* e, void* p) const override {
    const std::size_t units = static_cast<std::size_t>(Units());
    // The scan stops at the units even when no zero byte is present, so it never runs into the
    // next field.
    std::size_t n = 0;
    while (n < units && e[n] != 0) ++n;
    auto* out = static_cast<char*>(p);
    std::memcpy(out, e, n);
    out[n] = '\0';
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const std::size_t n = CutLength(p);
    // The clearing also provides the terminator, since at most Units() bytes are copied over the
    // Units() + 1 zeros. With 4 units, "abcdef" becomes 61 62 63 64 00.
    std::memset(e, 0, static_cast<std::size_t>(Units()) + 1);
    std::memcpy(e, p, n);
    return true;
  }
};

class TnxWideStringVclFieldMapper : public TnxVariableSizeBase<TnxWideStringVclFieldMapper> {
 public:
  using TnxVariableSizeBase::TnxVariableSizeBase;
  TnxFieldType EngineType() const override { return TnxFieldType::nxtWideString; }
  TFieldType PlatformType() const override { return TFieldType::ftWideString; }
  void ReadValue(const uint8_t* e, void* p) const override {
    *static_cast<std::u16string*>(p) = GetWideStringField(e, Units());
  }
  bool WriteValue(const void* p, uint8_t* e) const override {
    const auto& in = *static_cast<const std::u16string*>(p);
    const std::size_t units = static_cast<std::size_t>(Units());
    // The length ends at whichever comes first: the field's units, the end of the string or an
    // embedded zero. Text after an embedded zero would be unreachable on reading.
    std::size_t n = 0;
    while (n < units && n < in.size() && in[n] != 0) ++n;
    // Two bytes per unit plus a two-byte terminator. With 3 units, "A" is stored as 41 00 followed
    // by six zero bytes.
    std::memset(e, 0, units * 2 + 2);
    // Units are stored one by one through putU16 so that the engine bytes stay little-endian
    // whatever the host order.
    for (std::size_t i = 0; i < n; ++i) platform::putU16(e + 2 * i, static_cast<uint16_t>(in[i]));
    return true;
  }
};

// ---- Registries -------------------------------------------------------------------------------

namespace {

// Owns one instance of every mapper, and both lookup arrays point at members of the same object,
// so it must stay where it was built. The sized mappers are created with 0 units and serve as
// prototypes to clone from.
struct Registries {
  TnxBooleanVclFieldMapper boolean;
  TnxAnsiCharVclFieldMapper ansiChar;
  TnxWideCharVclFieldMapper wideChar;
  TnxByte8VclFieldMapper byte8;
  TnxWord16VclFieldMapper word16;
  TnxWord32VclFieldMapper word32;
  TnxInt8VclFieldMapper int8;
  TnxInt16VclFieldMapper int16;
  TnxInt32VclFieldMapper int32;
  TnxInt64VclFieldMapper int64;
  TnxAutoIncVclFieldMapper autoInc;
  TnxSingleVclFieldMapper single;
  TnxDoubleVclFieldMapper dbl;
  TnxExtendedVclFieldMapper extended;
  TnxCurrencyVclFieldMapper currency;
  TnxDateVclFieldMapper date;
  TnxTimeVclFieldMapper time;
  TnxDateTimeVclFieldMapper dateTime;
  TnxIntervalVclFieldMapper interval;
  TnxBlobVclFieldMapper blob;
  TnxMemoVclFieldMapper memo;
  TnxGraphicVclFieldMapper graphic;
  TnxByteArrayVclFieldMapper byteArray;
  TnxShortStringVclFieldMapper shortString;
  TnxNullStringVclFieldMapper nullString;
  TnxWideStringVclFieldMapper wideString;
  TnxRecRevVclFieldMapper recRev;

  // By engine type ordinal.
  std::array<const TnxBaseVclFieldMapper*, kFieldTypeCount> byEngine{};
  // By platform type ordinal: the mapper used when a dictionary is built from definitions.
  std::array<const TnxBaseVclFieldMapper*, platform::kFieldTypeCount> byPlatform{};

  Registries() {
    const TnxBaseVclFieldMapper* all[] = {
        &boolean,  &ansiChar,  &wideChar,    &byte8,      &word16,     &word32, &int8,
        &int16,    &int32,     &int64,       &autoInc,    &single,     &dbl,    &extended,
        &currency, &date,      &time,        &dateTime,   &interval,   &blob,   &memo,
        &graphic,  &byteArray, &shortString, &nullString, &wideString, &recRev};
    // Each mapper files itself under its own EngineType(). A new mapper class has to be added both
    // as a member and to this list, or its slot stays null and its fields count as unmapped.
    for (const TnxBaseVclFieldMapper* m : all) byEngine[static_cast<int>(m->EngineType())] = m;

    auto reg = [this](TFieldType t, const TnxBaseVclFieldMapper* m) {
      byPlatform[static_cast<int>(t)] = m;
    };
    reg(TFieldType::ftBoolean, &boolean);
    // Several engine types announce the same platform type, and one must be chosen for the way
    // back. ftWord goes to the 16-bit mapper and not the byte one, so every platform value fits. A
    // byte field rebuilt from its definition thus becomes nxtWord16.
    reg(TFieldType::ftWord, &word16);
    reg(TFieldType::ftSmallint, &int16);
    reg(TFieldType::ftInteger, &int32);
    reg(TFieldType::ftLargeint, &int64);
    reg(TFieldType::ftAutoInc, &autoInc);
    reg(TFieldType::ftFloat, &dbl);
    reg(TFieldType::ftCurrency, &currency);
    reg(TFieldType::ftDate, &date);
    reg(TFieldType::ftTime, &time);
    reg(TFieldType::ftDateTime, &dateTime);
    // These kinds all collapse into a plain BLOB field, which is then described as ftBlob, so the
    // original platform kind is not kept.
    for (TFieldType t : {TFieldType::ftBlob, TFieldType::ftFmtMemo, TFieldType::ftParadoxOle,
                         TFieldType::ftDBaseOle, TFieldType::ftTypedBinary}) {
      reg(t, &blob);
    }
    reg(TFieldType::ftMemo, &memo);
    reg(TFieldType::ftGraphic, &graphic);
    reg(TFieldType::ftBytes, &byteArray);
    // Both text kinds become zero-terminated strings, so a field that was nxtShortString or
    // nxtChar comes back from its definition as nxtNullString.
    reg(TFieldType::ftString, &nullString);
    reg(TFieldType::ftFixedChar, &nullString);
    reg(TFieldType::ftWideString, &wideString);
  }
};

const Registries& TheRegistries() {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together. The mapper pointers handed out stay valid until program exit.
  static const Registries registries;
  return registries;
}

}  // namespace

const TnxBaseVclFieldMapper* nxMapperForEngineType(TnxFieldType type) {
  const int i = static_cast<int>(type);
  // The enum may hold a value outside the array, so the range is tested before indexing. Null
  // means either out of range or an unfilled slot.
  if (i < 0 || i >= kFieldTypeCount) return nullptr;
  return TheRegistries().byEngine[static_cast<std::size_t>(i)];
}

// Null is an ordinary answer here, because only some platform types are registered;
// nxAddFieldFromDef turns it into an error.
const TnxBaseVclFieldMapper* nxMapperForPlatformType(TFieldType type) {
  const int i = static_cast<int>(type);
  if (i < 0 || i >= platform::kFieldTypeCount) return nullptr;
  return TheRegistries().byPlatform[static_cast<std::size_t>(i)];
}

void nxDescribeField(const TnxFieldDescriptor& field, TFieldType* type, int* size) {
  const TnxBaseVclFieldMapper* mapper = nxMapperForEngineType(field.FieldType());
  if (mapper == nullptr) {
    *type = TFieldType::ftUnknown;
    *size = 0;
    return;
  }
  mapper->DescribeField(field, type, size);
}

TnxFieldDescriptor* nxAddFieldFromDef(TnxDataDictionary& dictionary,
                                      const platform::TFieldDef& def) {
  const TnxBaseVclFieldMapper* mapper = nxMapperForPlatformType(def.DataType);
  // Checked before the dictionary is touched, so an unsupported type adds nothing to it.
  if (mapper == nullptr) {
    throw EnxDatabaseError(nxe_InvalidFieldType,
                           "Field \"" + def.Name + "\" has type " +
                               std::string(platform::FieldTypeName(def.DataType)) +
                               ", which a table cannot store");
  }
  return mapper->AddField(dictionary, def);
}

// ---- TnxFieldMapTable -------------------------------------------------------------------------

void TnxFieldMapTable::Build(const TnxDataDictionary& dictionary) {
  // Old entries go first, so every new entry starts from its defaults: no mapper, not a BLOB.
  Clear();
  dictionary_ = &dictionary;
  fields_.resize(static_cast<std::size_t>(dictionary.FieldCount()));
  for (int32_t i = 0; i < dictionary.FieldCount(); ++i) {
    const TnxFieldDescriptor* d = dictionary.FieldDescriptor(i);
    Entry& entry = fields_[static_cast<std::size_t>(i)];
    entry.descriptor = d;
    entry.offset = d->Offset();
    // One null bit per field, packed eight to a byte. Index 10 (field number 11) uses byte 1 after
    // the flag offset and mask 0x04. Reads test this bit directly while writes go through the
    // dictionary's SetNull, so both must address the same bit.
    entry.nullByte = dictionary.NullFlagOffset() + i / 8;
    entry.nullMask = static_cast<uint8_t>(1u << (i % 8));
    entry.blob = IsBlobFieldType(d->FieldType());
    if (const TnxBaseVclFieldMapper* mapper = nxMapperForEngineType(d->FieldType())) {
      entry.conversion = mapper->GetConversion(*d);
      // For a hidden field the conversion is empty and this stays null, which is what Mapped()
      // tests. The entry itself remains, so field numbers still match dictionary positions. For a
      // sized field this points at the clone owned by entry.conversion and must not outlive it.
      entry.mapper = entry.conversion.Mapper();
    }
  }
}

void TnxFieldMapTable::Clear() {
  // Destroys the cloned mappers with their entries. After this every field number is out of range,
  // so At() throws before dictionary_ could be used.
  fields_.clear();
  dictionary_ = nullptr;
}

void TnxFieldMapTable::FillFieldDefs(platform::TFieldDefs& defs) const {
  defs.Clear();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const TnxFieldDescriptor& d = *fields_[i].descriptor;
    TFieldType type;
    int size;
    nxDescribeField(d, &type, &size);
    // Skipped fields still advance the index: if the second of three is hidden, the definitions
    // carry field numbers 1 and 3.
    if (type == TFieldType::ftUnknown) continue;
    platform::TFieldDef& def = defs.Add(d.Name(), type, size, d.Required());
    def.FieldNo = static_cast<int>(i) + 1;
    def.Precision = d.Decimals();
  }
}

// Kept out of line and marked noreturn in the header, since At() dereferences its pointer right
// after calling it.
void TnxFieldMapTable::BadFieldNumber(int fieldNo) {
  throw EnxDatabaseError(nxe_InvalidDescriptorNumber,
                         "Invalid field number: " + std::to_string(fieldNo));
}

const TnxFieldDescriptor& TnxFieldMapTable::Descriptor(int fieldNo) const {
  return *At(fieldNo).descriptor;
}

void TnxFieldMapTable::WriteField(uint8_t* record, int fieldNo, const void* value) const {
  const Entry& e = At(fieldNo);
  if (value == nullptr) {
    // The null path never calls the mapper, so the read-only rule for this type has to be enforced
    // here as well.
    if (e.descriptor->FieldType() == TnxFieldType::nxtRecRev) {
      throw EnxDatabaseError(nxe_CapabilityNotSupported, nxdb_text::kRecRevReadOnly);
    }
    // Only the flag changes; the old value bytes stay in the record. The dictionary counts fields
    // from 0, hence the minus one.
    dictionary_->SetNull(record, fieldNo - 1, true);
    return;
  }
  // Convert into a scratch copy first, so that a refused value leaves the record as it was.
  std::vector<uint8_t> scratch(record + e.offset, record + e.offset + e.descriptor->Length());
  if (!e.conversion.Write(value, scratch.data())) {
    platform::DatabaseError(platform::TDbText::kFieldOutOfRange, {e.descriptor->Name()});
  }
  // Bytes first, flag last: a refusal or an exception from the conversion ends the method before
  // either step, leaving both value and null state unchanged.
  std::memcpy(record + e.offset, scratch.data(), scratch.size());
  dictionary_->SetNull(record, fieldNo - 1, false);
}

uint64_t TnxFieldMapTable::BlobNumber(const uint8_t* record, int fieldNo) const {
  const Entry& e = At(fieldNo);
  // The flag is tested first because a null field's bytes may still hold an earlier number. Eight
  // bytes are read whatever the field's type, so the caller must pass a BLOB field.
  if (dictionary_->IsNull(record, fieldNo - 1)) return 0;
  return platform::getU64(record + e.offset);
}

void TnxFieldMapTable::SetBlobNumber(uint8_t* record, int fieldNo, uint64_t blob) const {
  const Entry& e = At(fieldNo);
  platform::putU64(record + e.offset, blob);
  // Zero stands for "no BLOB": storing it also makes the field null, so BlobNumber returns 0
  // either way. Any other number clears the flag.
  dictionary_->SetNull(record, fieldNo - 1, blob == 0);
}

}  // namespace tessera
