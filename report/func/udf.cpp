/*
 * Keeps user-defined functions findable by name: names are checked when set and compared trimmed
 * and in upper case, so a lookup finds an item however the caller writes it.
 */
#include "report/func/udf.h"

#include "platform/text/cp1252.h"
#include "report/base/errors.h"
#include "report/base/text.h"

namespace rg {

namespace {}  // namespace

void TRgUDF::SetName(std::string_view name) {
  const std::string n(TrimSpaces(name));
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (!(IsLetter(c) || c == '_' || (i > 0 && IsDigit(c)))) {
      throw EIllegalFunctionUse("Illegal function name " + n);
    }
  }
  // IndexOf may find this very item, so renaming "Sum" to "SUM" passes. As name_ is set last, a
  // throw leaves the old name in place.
  if (!n.empty() && owner_ != nullptr) {
    const int at = owner_->IndexOf(n);
    if (at >= 0 && &owner_->At(static_cast<std::size_t>(at)) != this) {
      throw EIllegalFunctionUse("User defined function with name " + n + " already exists");
    }
  }
  name_ = n;
}

std::string TRgUDF::DisplayName() const { return name_.empty() ? std::string("TRgUDF") : name_; }

// Together with SetArgMaxCount keeps argMin_ <= argMax_: from 0 and 0, a minimum of 2 gives 2 and
// 2; a later maximum of 1 gives 1 and 1.
void TRgUDF::SetArgMinCount(uint16_t v) {
  argMin_ = v;
  if (argMax_ < v) argMax_ = v;
}

void TRgUDF::SetArgMaxCount(uint16_t v) {
  argMax_ = v;
  if (argMin_ > v) argMin_ = v;
}

// owner_ is not copied, so the item stays in its own collection.
void TRgUDF::Assign(const TRgUDF& other) {
  name_ = other.name_;
  argMin_ = other.argMin_;
  argMax_ = other.argMax_;
  resultType_ = other.resultType_;
  OnCalculate = other.OnCalculate;
}

TRgUDF& TRgUDFCollection::Add() {
  // Items are allocated singly, so the returned reference survives growth of the vector.
  items_.push_back(std::unique_ptr<TRgUDF>(new TRgUDF(this)));
  return *items_.back();
}

int TRgUDFCollection::IndexOf(std::string_view name) const {
  const std::string wanted = platform::Cp1252UpperCase(TrimSpaces(name));
  if (wanted.empty()) return -1;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (platform::Cp1252UpperCase(items_[i]->Name()) == wanted) return static_cast<int>(i);
  }
  return -1;
}

void CheckUDFListVersion(const TRgUDFList& list) {
  if (list.Version() != kRgVersion) {
    throw EIllegalFunctionUse("TRgRTF version " + std::to_string(kRgVersion) +
                              " doesn't equal TRgUDFList version " +
                              std::to_string(list.Version()));
  }
}

}  // namespace rg
