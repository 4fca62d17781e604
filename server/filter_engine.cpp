/*
 * Decides record by record whether a row passes a filter, and manages the filters that do so. An
 * expression filter checks its tree once, on construction; for each record AcceptRecord builds a
 * short-lived evaluator that walks the tree from node 0, turns fields and literals into
 * TnxFilterValue and compares those. An active expression filter needs a dictionary before it sees
 * a record, set directly or through its hub. A hub routes handles to its members, and Remove may
 * destroy the very object it is called on, so callers must go on through the owner slot.
 */
#include "server/filter_engine.h"

#include <algorithm>
#include <cstring>

#include "infra/endian.h"
#include "infra/error_codes.h"
#include "platform/data/filter_expression.h"
#include "platform/text/cp1252.h"
#include "storage/key/collation.h"
#include "storage/dict/record_layout.h"

namespace tessera {

namespace {

using platform::TFilterConstantType;
using platform::TFilterNodeClass;
using platform::TFilterOperator;

// One operand's value on the filter's common scales: integers as 64-bit, floating and currency
// values as double, dates and times in milliseconds, strings in Windows-1252.
struct TnxFilterValue {
  // The kind tells which member is valid. Float and Time share number; the other non-null kinds
  // have a member of their own.
  enum Kind { Null, Integer, Float, Time, Text, Boolean } kind = Null;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  bool boolean = false;
};

// Also raised when an active expression filter has no dictionary. Being [[noreturn]], it can end a
// branch of Truth or Compare that has no result to return.
[[noreturn]] void RaiseBadTree(const char* what) {
  throw EnxServerException(nxe_InvalidParameter, "Malformed filter expression: %s", what);
}

const TnxCollation& SystemCollation(bool ignoreCase) {
  // Both collations are built on the first call and then shared, as comparisons run for record
  // after record. C++ makes this initialisation thread-safe, so filters on two threads may make
  // the first call at once.
  static const TnxCollation exact(kLocaleSystemDefault, TnxCollationFlags{});
  static const TnxCollation folded(kLocaleSystemDefault, TnxCollationFlags{true});
  return ignoreCase ? folded : exact;
}

TnxFilterValue FieldValue(const TnxDataDictionary& dictionary, const uint8_t* record,
                          int32_t number) {
  TnxFilterValue value;
  // The tree numbers fields from 1 and the dictionary from 0, so number 3 reads field 2. The test
  // must precede the dictionary calls, which get the number as an index.
  if (number < 1 || number > dictionary.FieldCount()) RaiseBadTree("field number");
  const int32_t field = number - 1;
  // Tested before the bytes are read, so a null field gives Null whatever its storage holds. A
  // field type without a case below would also come out as Null.
  if (dictionary.IsNull(record, field)) return value;
  const TnxFieldDescriptor& d = *dictionary.FieldDescriptor(field);
  const uint8_t* p = dictionary.FieldPtr(record, field);
  switch (d.FieldType()) {
    case TnxFieldType::nxtBoolean:
      value.kind = TnxFilterValue::Boolean;
      value.boolean = p[0] != 0;
      break;
    case TnxFieldType::nxtChar:
      value.kind = TnxFilterValue::Text;
      value.text.assign(1, static_cast<char>(p[0]));
      break;
    case TnxFieldType::nxtWideChar:
      value.kind = TnxFilterValue::Text;
      value.text = platform::Utf16ToCp1252(std::u16string(1, static_cast<char16_t>(getU16(p))));
      break;
    case TnxFieldType::nxtByte:
      value.kind = TnxFilterValue::Integer;
      value.integer = p[0];
      break;
    case TnxFieldType::nxtWord16:
      value.kind = TnxFilterValue::Integer;
      value.integer = getU16(p);
      break;
    case TnxFieldType::nxtWord32:
    case TnxFieldType::nxtAutoInc:
    case TnxFieldType::nxtRecRev:
      value.kind = TnxFilterValue::Integer;
      // Widened from unsigned, so 4294967295 stays positive. The signed cases below cast to their
      // own width first, so that the sign carries over: the byte 0xFF is 255 as nxtByte but -1 as
      // nxtInt8.
      value.integer = getU32(p);
      break;
    case TnxFieldType::nxtInt8:
      value.kind = TnxFilterValue::Integer;
      value.integer = static_cast<int8_t>(p[0]);
      break;
    case TnxFieldType::nxtInt16:
      value.kind = TnxFilterValue::Integer;
      value.integer = static_cast<int16_t>(getU16(p));
      break;
    case TnxFieldType::nxtInt32:
      value.kind = TnxFilterValue::Integer;
      value.integer = static_cast<int32_t>(getU32(p));
      break;
    case TnxFieldType::nxtInt64:
      value.kind = TnxFilterValue::Integer;
      value.integer = static_cast<int64_t>(getU64(p));
      break;
    case TnxFieldType::nxtSingle: {
      float f;
      // memcpy makes no demand on the alignment of p, which reading through a float pointer would.
      std::memcpy(&f, p, 4);
      value.kind = TnxFilterValue::Float;
      value.number = f;
      break;
    }
    case TnxFieldType::nxtDouble: {
      double f;
      std::memcpy(&f, p, 8);
      value.kind = TnxFilterValue::Float;
      value.number = f;
      break;
    }
    case TnxFieldType::nxtExtended:
      value.kind = TnxFilterValue::Float;
      value.number = GetExtendedField(p);
      break;
    case TnxFieldType::nxtCurrency:
      value.kind = TnxFilterValue::Float;
      // The raw integer becomes a double before the division, so the fraction survives: a raw
      // value of one and a half times kCurrencyScale gives 1.5.
      value.number = static_cast<double>(static_cast<int64_t>(getU64(p))) / kCurrencyScale;
      break;
    case TnxFieldType::nxtDate:
      value.kind = TnxFilterValue::Time;
      // Days are multiplied up to milliseconds so that a date can be compared with a date-time;
      // the product is formed in double, where it cannot overflow 32 bits.
      value.number = static_cast<double>(static_cast<int32_t>(getU32(p))) * kMsPerDay;
      break;
    case TnxFieldType::nxtTime:
      value.kind = TnxFilterValue::Time;
      value.number = static_cast<int32_t>(getU32(p));
      break;
    case TnxFieldType::nxtDateTime:
    case TnxFieldType::nxtInterval: {
      double f;
      std::memcpy(&f, p, 8);
      value.kind = TnxFilterValue::Time;
      value.number = f;
      break;
    }
    case TnxFieldType::nxtShortString:
      value.kind = TnxFilterValue::Text;
      value.text = GetShortStringField(p, d.Units());
      break;
    case TnxFieldType::nxtNullString:
      value.kind = TnxFilterValue::Text;
      value.text = GetNullStringField(p, d.Units());
      break;
    case TnxFieldType::nxtWideString:
      value.kind = TnxFilterValue::Text;
      value.text = platform::Utf16ToCp1252(GetWideStringField(p, d.Units()));
      break;
    case TnxFieldType::nxtByteArray:
      value.kind = TnxFilterValue::Text;
      // Takes the full declared length, zero bytes included. A 4-byte field holding "ab" and two
      // zeros is therefore not equal to the literal "ab" in an exact comparison.
      value.text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(d.Length()));
      break;
    case TnxFieldType::nxtBlob:
    case TnxFieldType::nxtBlobMemo:
    case TnxFieldType::nxtBlobGraphic:
      // Only "is null" is meaningful for BLOB fields; their number stands for the value.
      value.kind = TnxFilterValue::Integer;
      value.integer = static_cast<int64_t>(getU64(p));
      break;
  }
  return value;
}

class TnxFilterEvaluator {
 public:
  TnxFilterEvaluator(const std::vector<uint8_t>& tree, const TnxDataDictionary& dictionary,
                     const uint8_t* record)
      : tree_(tree.data()), size_(tree.size()), dictionary_(dictionary), record_(record) {
    // Relies on the check made in the TnxSimpleExpressionFilter constructor: the header must be
    // readable and the literal area must not start before the node area, or the subtraction below
    // would give a huge count.
    nodeArea_ = getU16(tree_ + 4);
    literalArea_ = getU16(tree_ + 6);
    count_ = (literalArea_ - nodeArea_) / platform::kFilterNodeSize;
  }

  bool Accept() { return Truth(0); }

 private:
  const uint8_t* Node(size_t index) const {
    // Truth and Value both fetch their node here, so a child index out of range raises before any
    // of its bytes are read.
    if (index >= count_) RaiseBadTree("node index");
    return tree_ + nodeArea_ + index * platform::kFilterNodeSize;
  }
  // A node is a class byte, an operator byte and then 16-bit arguments: argument 0 is at offset 2,
  // argument 2 at offset 6.
  static uint16_t Arg(const uint8_t* node, int i) { return getU16(node + 2 + 2 * i); }

  // Evaluates a node as a condition. It leaves operands to Value, which calls back for nodes that
  // are neither field nor constant; since Truth passes its own index on only for those two
  // classes, the pair cannot bounce on one node.
  bool Truth(size_t index) {
    const uint8_t* node = Node(index);
    const auto cls = static_cast<TFilterNodeClass>(node[0]);
    const auto op = static_cast<TFilterOperator>(node[1]);
    switch (cls) {
      case TFilterNodeClass::Unary:
        switch (op) {
          case TFilterOperator::Not:
            return !Truth(Arg(node, 0));
          case TFilterOperator::IsBlank:
            return Value(Arg(node, 0)).kind == TnxFilterValue::Null;
          case TFilterOperator::NotBlank:
            return Value(Arg(node, 0)).kind != TnxFilterValue::Null;
          default:
            RaiseBadTree("unary operator");
        }
      case TFilterNodeClass::Binary:
        // Short-circuits: the right side is not evaluated when the left settles the result, so a
        // malformed node there raises only for records that reach it.
        if (op == TFilterOperator::And) return Truth(Arg(node, 0)) && Truth(Arg(node, 1));
        if (op == TFilterOperator::Or) return Truth(Arg(node, 0)) || Truth(Arg(node, 1));
        // A plain binary node has no options and compares whole strings with case; a Compare node
        // brings the ignore-case flag and the partial length as arguments 2 and 3.
        return Compare(op, Value(Arg(node, 0)), Value(Arg(node, 1)), false, 0);
      case TFilterNodeClass::Compare:
        return Compare(op, Value(Arg(node, 0)), Value(Arg(node, 1)), Arg(node, 2) != 0,
                       Arg(node, 3));
      case TFilterNodeClass::Continue:
        return Arg(node, 0) != 0;
      case TFilterNodeClass::Field:
      case TFilterNodeClass::Constant: {
        // A field or constant standing alone as a condition holds only if it is a true boolean. A
        // null or a number counts as false, so Not over a null boolean field gives true.
        const TnxFilterValue v = Value(index);
        return v.kind == TnxFilterValue::Boolean && v.boolean;
      }
    }
    RaiseBadTree("node class");
  }

  TnxFilterValue Value(size_t index) {
    const uint8_t* node = Node(index);
    const auto cls = static_cast<TFilterNodeClass>(node[0]);
    if (cls == TFilterNodeClass::Field) return FieldValue(dictionary_, record_, Arg(node, 0));
    // Lets a condition serve as an operand, for example a comparison whose result is compared with
    // a boolean constant.
    if (cls != TFilterNodeClass::Constant) {
      TnxFilterValue v;
      v.kind = TnxFilterValue::Boolean;
      v.boolean = Truth(index);
      return v;
    }
    const uint16_t size = Arg(node, 1);
    const uint16_t offset = Arg(node, 2);
    // The literal must end within the tree: with the area at 40, offset 8 and size 4 the tree
    // needs at least 52 bytes. The sum is made in size_t, so 16-bit values cannot wrap.
    if (size_t{literalArea_} + offset + size > size_) RaiseBadTree("literal");
    const uint8_t* p = tree_ + literalArea_ + offset;
    TnxFilterValue v;
    const auto need = [&](size_t n) {
      // Called before each fixed-width read, since the check above covers only the size the node
      // states. A longer literal passes and its first n bytes are used.
      if (size < n) RaiseBadTree("literal size");
    };
    switch (static_cast<TFilterConstantType>(Arg(node, 0))) {
      case TFilterConstantType::String:
        v.kind = TnxFilterValue::Text;
        v.text.assign(reinterpret_cast<const char*>(p), size);
        break;
      case TFilterConstantType::Date:
        need(4);
        v.kind = TnxFilterValue::Time;
        v.number = static_cast<double>(static_cast<int32_t>(getU32(p))) * kMsPerDay;
        break;
      case TFilterConstantType::Time:
        need(4);
        v.kind = TnxFilterValue::Time;
        v.number = static_cast<int32_t>(getU32(p));
        break;
      case TFilterConstantType::TimeStamp: {
        need(8);
        double f;
        std::memcpy(&f, p, 8);
        v.kind = TnxFilterValue::Time;
        v.number = f;
        break;
      }
      case TFilterConstantType::Boolean:
        need(1);
        v.kind = TnxFilterValue::Boolean;
        v.boolean = p[0] != 0;
        break;
      case TFilterConstantType::Int16:
        need(2);
        v.kind = TnxFilterValue::Integer;
        v.integer = static_cast<int16_t>(getU16(p));
        break;
      case TFilterConstantType::Word16:
        need(2);
        v.kind = TnxFilterValue::Integer;
        v.integer = getU16(p);
        break;
      case TFilterConstantType::Int32:
        need(4);
        v.kind = TnxFilterValue::Integer;
        v.integer = static_cast<int32_t>(getU32(p));
        break;
      case TFilterConstantType::Word32:
        need(4);
        v.kind = TnxFilterValue::Integer;
        v.integer = getU32(p);
        break;
      case TFilterConstantType::Int64:
        need(8);
        v.kind = TnxFilterValue::Integer;
        v.integer = static_cast<int64_t>(getU64(p));
        break;
      case TFilterConstantType::Float:
      case TFilterConstantType::Extended: {
        need(8);
        double f;
        std::memcpy(&f, p, 8);
        v.kind = TnxFilterValue::Float;
        v.number = f;
        break;
      }
      default:
        RaiseBadTree("constant type");
    }
    return v;
  }

  static int Order(const TnxFilterValue& a, const TnxFilterValue& b, bool ignoreCase,
                   uint16_t partial, bool exact) {
    // Null sorts below every value and equals null, so there is no "unknown" result: for a null
    // field, "less than 5" and "not equal to 5" are both true.
    if (a.kind == TnxFilterValue::Null || b.kind == TnxFilterValue::Null) {
      if (a.kind == b.kind) return 0;
      return a.kind == TnxFilterValue::Null ? -1 : 1;
    }
    if (a.kind == TnxFilterValue::Text && b.kind == TnxFilterValue::Text) {
      std::string_view x = a.text;
      std::string_view y = b.text;
      // Both sides are cut to the first bytes: with partial 3, "Smithson" matches "Smi", but "Sm"
      // does not match "Smith", which is cut to "Smi".
      if (partial > 0) {
        x = x.substr(0, partial);
        y = y.substr(0, partial);
      }
      if (exact) {
        // The length decides first, which is quick but no alphabetical order: "b" comes before
        // "aa". That suffices because Compare asks for exact only with Equal and NotEqual, where
        // just zero or non-zero counts.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        const int c = x.compare(y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return SystemCollation(ignoreCase).CompareCp1252(x, y);
    }
    if (a.kind == TnxFilterValue::Boolean && b.kind == TnxFilterValue::Boolean) {
      return a.boolean == b.boolean ? 0 : (a.boolean ? 1 : -1);
    }
    if (a.kind == TnxFilterValue::Integer && b.kind == TnxFilterValue::Integer) {
      // Compared as 64-bit integers, because doubles would merge neighbours beyond 2^53, such as
      // 9007199254740992 and 9007199254740993.
      return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
    }
    // Puts mixed kinds on one double scale: a boolean counts as 1 or 0 and a time as its
    // milliseconds, so a true field equals the integer 1. Text has no number and is refused.
    const auto numeric = [](const TnxFilterValue& v, double& out) {
      switch (v.kind) {
        case TnxFilterValue::Integer:
          out = static_cast<double>(v.integer);
          return true;
        case TnxFilterValue::Float:
        case TnxFilterValue::Time:
          out = v.number;
          return true;
        case TnxFilterValue::Boolean:
          out = v.boolean ? 1 : 0;
          return true;
        default:
          return false;
      }
    };
    double x = 0;
    double y = 0;
    if (!numeric(a, x) || !numeric(b, y)) RaiseBadTree("a text compared with a number");
    return x < y ? -1 : (x > y ? 1 : 0);
  }

  static bool Compare(TFilterOperator op, const TnxFilterValue& a, const TnxFilterValue& b,
                      bool ignoreCase, uint16_t partial) {
    // Case-sensitive equality goes by bytes, so strings the collation might rank as equal still
    // differ; ordering and ignore-case comparisons go through the collation.
    const bool equality = op == TFilterOperator::Equal || op == TFilterOperator::NotEqual;
    const int c = Order(a, b, ignoreCase, partial, equality && !ignoreCase);
    switch (op) {
      case TFilterOperator::Equal:
        return c == 0;
      case TFilterOperator::NotEqual:
        return c != 0;
      case TFilterOperator::Greater:
        return c > 0;
      case TFilterOperator::Less:
        return c < 0;
      case TFilterOperator::GreaterOrEqual:
        return c >= 0;
      case TFilterOperator::LessOrEqual:
        return c <= 0;
      default:
        RaiseBadTree("comparison operator");
    }
  }

  const uint8_t* tree_;
  size_t size_;
  const TnxDataDictionary& dictionary_;
  const uint8_t* record_;
  uint16_t nodeArea_ = 0;
  uint16_t literalArea_ = 0;
  size_t count_ = 0;
};

// Written and compared as part of the stream form, so changing it makes streams already written
// unreadable.
constexpr std::string_view kExpressionClassName = "TnxSimpleExpressionFilter";

}  // namespace

// ---- TnxSimpleExpressionFilter
// -------------------------------------------------------------------

TnxSimpleExpressionFilter::TnxSimpleExpressionFilter(std::span<const uint8_t> tree)
    : tree_(tree.begin(), tree.end()) {
  // Checks the filter's own copy, which is not changed afterwards, so AcceptRecord need not repeat
  // the check for each record.
  if (!platform::CheckFilterTree(tree_.data(), tree_.size())) RaiseBadTree("header or nodes");
}

std::unique_ptr<TnxBaseFilterEngine> TnxSimpleExpressionFilter::Clone() const {
  // The constructor copies and checks the tree again. The copy is a separate object and so has a
  // handle of its own; the old handle does not address it.
  auto copy = std::make_unique<TnxSimpleExpressionFilter>(tree_);
  copy->active_ = active_;
  copy->dictionary_ = dictionary_;
  return copy;
}

bool TnxSimpleExpressionFilter::AcceptRecord(const uint8_t* record) {
  // Tested before the dictionary, so an inactive filter accepts records even when no dictionary
  // has been set.
  if (!active_) return true;
  if (dictionary_ == nullptr) RaiseBadTree("no dictionary");
  return TnxFilterEvaluator(tree_, *dictionary_, record).Accept();
}

int32_t TnxSimpleExpressionFilter::WriteToStream(std::vector<uint8_t>& out) const {
  out.push_back(static_cast<uint8_t>(kExpressionClassName.size()));
  out.insert(out.end(), kExpressionClassName.begin(), kExpressionClassName.end());
  // The version byte, then the size with its low byte first: a tree of 300 bytes is written as 44,
  // 1. Activity and dictionary are not part of the stream.
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(tree_.size()));
  out.push_back(static_cast<uint8_t>(tree_.size() >> 8));
  out.insert(out.end(), tree_.begin(), tree_.end());
  return 0;
}

std::unique_ptr<TnxBaseFilterEngine> TnxBaseFilterEngine::CreateFromStream(
    std::span<const uint8_t> bytes) {
  const auto fail = [] {
    throw EnxServerException(nxe_IncompatibleStream, "Unknow stream format");
  };
  if (bytes.empty()) fail();
  const size_t nameLength = bytes[0];
  // The length byte, the name, the version and the two size bytes must be there before any is
  // read. For the 25-character class name the version is byte 26, the size bytes 27 and 28, and
  // the tree starts at byte 29.
  if (bytes.size() < 1 + nameLength + 3) fail();
  const std::string_view name(reinterpret_cast<const char*>(bytes.data() + 1), nameLength);
  if (name != kExpressionClassName || bytes[1 + nameLength] != 1) fail();
  const size_t size = getU16(bytes.data() + 2 + nameLength);
  if (bytes.size() < 4 + nameLength + size) fail();
  // Bytes after the tree are ignored. The constructor may still raise nxe_InvalidParameter for a
  // malformed tree. The result is inactive and has no dictionary, so the caller must set one and
  // activate it.
  return std::make_unique<TnxSimpleExpressionFilter>(bytes.subspan(4 + nameLength, size));
}

// ---- TnxBaseFilterEngine ------------------------------------------------------------------------

int32_t TnxBaseFilterEngine::WriteToStream(std::vector<uint8_t>&) const {
  // Callback filters and hubs do not override this, so they have no stream form; `out` is left as
  // it was.
  return nxe_CapabilityNotSupported;
}

int32_t TnxBaseFilterEngine::Remove(TnxFilterHandle handle,
                                    std::unique_ptr<TnxBaseFilterEngine>& ownerSlot) {
  if (handle != nullptr && handle != this) return nxe_InvalidFilterHandle;
  // This may destroy the object itself, so nothing after it may touch a member. A slot that holds
  // another filter is left alone, and the answer is still 0.
  if (ownerSlot.get() == this) ownerSlot.reset();
  return 0;
}

int32_t TnxBaseFilterEngine::Activate(TnxFilterHandle handle) {
  if (handle != nullptr && handle != this) return nxe_InvalidFilterHandle;
  active_ = true;
  return 0;
}

int32_t TnxBaseFilterEngine::Deactivate(TnxFilterHandle handle) {
  if (handle != nullptr && handle != this) return nxe_InvalidFilterHandle;
  active_ = false;
  return 0;
}

// ---- TnxCallbackFilter --------------------------------------------------------------------------

std::unique_ptr<TnxBaseFilterEngine> TnxCallbackFilter::Clone() const {
  // The user data pointer is shared with the copy, not duplicated, so it must stay valid for as
  // long as either filter calls back.
  auto copy = std::make_unique<TnxCallbackFilter>(userData_, callback_);
  copy->active_ = active_;
  copy->dictionary_ = dictionary_;
  return copy;
}

bool TnxCallbackFilter::AcceptRecord(const uint8_t* record) {
  if (!active_ || !callback_) return true;
  return callback_(userData_, record);
}

// ---- TnxFilterHub -------------------------------------------------------------------------------

void TnxFilterHub::AddFilter(std::unique_ptr<TnxBaseFilterEngine> filter) {
  // Without a dictionary of its own the hub leaves the filter the one it brought, rather than
  // overwriting it with null.
  filter->SetDictionary(dictionary_ != nullptr ? dictionary_ : filter->Dictionary());
  members_.push_back(std::move(filter));
}

bool TnxFilterHub::IsActive() const {
  // The hub's own active_ plays no part: activity is asked of the members each time, and an empty
  // hub is inactive.
  return std::any_of(members_.begin(), members_.end(),
                     [](const auto& member) { return member->IsActive(); });
}

std::unique_ptr<TnxBaseFilterEngine> TnxFilterHub::Clone() const {
  auto copy = std::make_unique<TnxFilterHub>();
  copy->dictionary_ = dictionary_;
  // Members are cloned in order with their own activity and dictionary. They bypass AddFilter,
  // which would replace a member's dictionary with the hub's.
  for (const auto& member : members_) copy->members_.push_back(member->Clone());
  return copy;
}

void TnxFilterHub::SetDictionary(const TnxDataDictionary* dictionary) {
  dictionary_ = dictionary;
  for (auto& member : members_) member->SetDictionary(dictionary);
}

bool TnxFilterHub::AcceptRecord(const uint8_t* record) {
  for (auto& member : members_) {
    // Inactive members are skipped, so they cannot refuse a record; with no active member every
    // record is accepted.
    if (member->IsActive() && !member->AcceptRecord(record)) return false;
  }
  return true;
}

bool TnxFilterHub::Knows(TnxFilterHandle handle) const {
  if (handle == this) return true;
  // Asks the members in turn, so a handle inside a nested hub is found too. nullptr matches none,
  // which Activate and Deactivate rely on.
  return std::any_of(members_.begin(), members_.end(),
                     [handle](const auto& member) { return member->Knows(handle); });
}

int32_t TnxFilterHub::Remove(TnxFilterHandle handle,
                             std::unique_ptr<TnxBaseFilterEngine>& ownerSlot) {
  if (handle == nullptr || handle == this) {
    // Frees the hub with all its members, so only the constant return may follow.
    if (ownerSlot.get() == this) ownerSlot.reset();
    return 0;
  }
  auto it = std::find_if(members_.begin(), members_.end(),
                         [handle](const auto& member) { return member->Knows(handle); });
  if (it == members_.end()) return nxe_InvalidFilterHandle;
  // Frees the member, which leaves its handle dangling; the handle must not be used again.
  members_.erase(it);
  // A hub that the slot does not own stays in place, even when it is now empty.
  if (ownerSlot.get() != this) return 0;
  if (members_.size() == 1) {
    // The one member left replaces the hub (which the slot's reset frees).
    std::unique_ptr<TnxBaseFilterEngine> last = std::move(members_.front());
    // The last member is held in a local first, because the assignment below destroys this hub and
    // its vector. After removing A from a hub of A and B, the slot holds B itself, with its
    // activity unchanged.
    members_.clear();
    ownerSlot = std::move(last);
  } else if (members_.empty()) {
    ownerSlot.reset();
  }
  return 0;
}

int32_t TnxFilterHub::Activate(TnxFilterHandle handle) {
  // nullptr and the hub's own handle count as known from the start, so an empty hub answers 0 for
  // them.
  bool known = handle == nullptr || handle == this;
  for (auto& member : members_) {
    if (handle == nullptr || handle == this || member->Knows(handle)) {
      // A member gets the handle only if it knows it, so a nested hub switches just the filter
      // meant. Otherwise it gets nullptr, meaning all of it, since it would reject this hub's
      // handle as invalid.
      member->Activate(member->Knows(handle) ? handle : nullptr);
      known = true;
    }
  }
  return known ? 0 : nxe_InvalidFilterHandle;
}

int32_t TnxFilterHub::Deactivate(TnxFilterHandle handle) {
  bool known = handle == nullptr || handle == this;
  for (auto& member : members_) {
    if (handle == nullptr || handle == this || member->Knows(handle)) {
      // The handle is passed on by the same rule as in Activate: in a hub of A and B, the handle
      // of B switches off B alone, while the hub's handle or nullptr switches off both.
      member->Deactivate(member->Knows(handle) ? handle : nullptr);
      known = true;
    }
  }
  return known ? 0 : nxe_InvalidFilterHandle;
}

}  // namespace tessera
