// User-defined functions that an application attaches to a report.
//
// A TRgUDFList holds a collection of TRgUDF items; each has a name (letters, "_" and, not first,
// digits; unique without regard to case), argument limits, a result kind and an OnCalculate
// handler that computes the function. Tags call them like built-in functions; a user-defined
// function hides a built-in one of the same name. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report/expr/value.h"

namespace rg {

class TRgEvalContext;

// The version number of the generator and of its function lists.
inline constexpr int kRgVersion = 300;

// Computes a user-defined function. `sender` is the running report; `args` the arguments in
// call order (report values or fields), `argCount` their number, `result` the prepared result
// object for the function's result kind, to be filled by the handler.
using TRgUDFOnCalculate = std::function<void(TRgEvalContext& sender, const TRgUDFArgs& args,
                                             int argCount, TRgUDFResult& result)>;

class TRgUDFCollection;

class TRgUDF {
 public:
  TRgUDF(const TRgUDF&) = delete;
  TRgUDF& operator=(const TRgUDF&) = delete;

  const std::string& Name() const { return name_; }
  // Trims `name` and sets it. Throws EIllegalFunctionUse "Illegal function name " + name for a
  // name that is not letters, "_" and (not first) digits, and "User defined function with name " +
  // name + " already exists" when another item of the collection has it (case ignored). An empty
  // name is allowed (the item is then not callable).
  void SetName(std::string_view name);
  // Name, or "TRgUDF" when the name is empty.
  std::string DisplayName() const;

  uint16_t ArgMinCount() const { return argMin_; }  // Default: 0
  uint16_t ArgMaxCount() const { return argMax_; }  // Default: 0
  // Raising the minimum above the maximum raises the maximum too; lowering the maximum below
  // the minimum lowers the minimum too.
  void SetArgMinCount(uint16_t v);
  void SetArgMaxCount(uint16_t v);

  TRgUDFResultType ResultType() const { return resultType_; }  // Default: udfrTRgReportVariable
  void SetResultType(TRgUDFResultType v) { resultType_ = v; }

  TRgUDFOnCalculate OnCalculate;  // Default: none

  // Copies all five properties of `other` (the name without the uniqueness check).
  void Assign(const TRgUDF& other);

 private:
  friend class TRgUDFCollection;
  explicit TRgUDF(TRgUDFCollection* owner) : owner_(owner) {}

  TRgUDFCollection* owner_;
  std::string name_;
  uint16_t argMin_ = 0;
  uint16_t argMax_ = 0;
  TRgUDFResultType resultType_ = TRgUDFResultType::udfrTRgReportVariable;
};

class TRgUDFCollection {
 public:
  TRgUDFCollection() = default;
  TRgUDFCollection(const TRgUDFCollection&) = delete;
  TRgUDFCollection& operator=(const TRgUDFCollection&) = delete;

  // Adds an item with an empty name; the collection owns it.
  TRgUDF& Add();
  std::size_t Count() const { return items_.size(); }
  TRgUDF& At(std::size_t i) { return *items_[i]; }
  const TRgUDF& At(std::size_t i) const { return *items_[i]; }
  void Delete(std::size_t i) { items_.erase(items_.begin() + static_cast<long>(i)); }
  void Clear() { items_.clear(); }
  // Position of the item named `name` (trimmed, case ignored; empty names never match), or -1.
  int IndexOf(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<TRgUDF>> items_;
};

class TRgUDFList {
 public:
  TRgUDFList() = default;
  TRgUDFList(const TRgUDFList&) = delete;
  TRgUDFList& operator=(const TRgUDFList&) = delete;

  TRgUDFCollection& Functions() { return functions_; }
  const TRgUDFCollection& Functions() const { return functions_; }
  // Default: kRgVersion (300).
  int Version() const { return version_; }
  void testOnlySetVersion(int v) { version_ = v; }

 private:
  TRgUDFCollection functions_;
  int version_ = kRgVersion;
};

// Throws EIllegalFunctionUse "TRgRTF version 300 doesn't equal TRgUDFList version " + n when the
// list's version differs from the generator's.
void CheckUDFListVersion(const TRgUDFList& list);

}  // namespace rg
