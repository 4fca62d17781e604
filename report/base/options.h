// The generator's options (TRgRTFOptions) and the data set alias list of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

enum class TRgRTFOption : uint8_t {
  eoGraphicsWmfCompatible,   // pictures as Windows metafiles instead of enhanced metafiles
  eoGraphicsBinary,          // picture data as "\bin" bytes instead of hexadecimal digits
  eoClearMissedFields,       // a tag naming nothing known writes only its formatting remainder
  eoDotAsColon,              // alias.field is read as alias:field
  eoNumericFormatClearZero,  // a numeric format whose text holds only zeros writes nothing
};

// A set of options. Default (as the report component starts): eoGraphicsBinary, eoDotAsColon.
class TRgRTFOptions {
 public:
  TRgRTFOptions() = default;
  TRgRTFOptions(std::initializer_list<TRgRTFOption> options) {
    for (TRgRTFOption o : options) Include(o);
  }
  static TRgRTFOptions Default() {
    return {TRgRTFOption::eoGraphicsBinary, TRgRTFOption::eoDotAsColon};
  }
  bool Has(TRgRTFOption o) const { return (bits_ >> static_cast<int>(o)) & 1u; }
  void Include(TRgRTFOption o) { bits_ |= 1u << static_cast<int>(o); }
  void Exclude(TRgRTFOption o) { bits_ &= ~(1u << static_cast<int>(o)); }
  bool operator==(const TRgRTFOptions&) const = default;

 private:
  uint32_t bits_ = 0;
};

// What a tag that named nothing known named.
enum class TRgMissedKind : uint8_t { mkField, mkVariable, mkFunction };
// Called for a tag whose field, variable or function is not found (written back as it stands,
// or with eoClearMissedFields replaced by its formatting): `tagText` is the tag's text as the
// author typed it. Field and variable tags are reported each time they are executed, function
// tags once, when the template is compiled.
using TRgMissedTagEvent = std::function<void(TRgMissedKind kind, const std::string& tagText)>;

// The data sets of a run by name: one entry per data set, its component name in upper case, at
// its 0-based position in the call.
class TRgAliasList {
 public:
  TRgAliasList() = default;
  explicit TRgAliasList(const std::vector<std::string>& dataSetNames);

  // The data set number named by `alias` (trimmed, case ignored): a single letter A to Z is the
  // data set of that number (A = 0); any other alias is looked up by name. Returns -1 when empty,
  // unknown, or beyond the data sets of the run.
  int Lookup(std::string_view alias) const;
  int Count() const { return static_cast<int>(names_.size()); }

 private:
  std::vector<std::string> names_;
};

}  // namespace rg
