/*
 * Resolves data set aliases to positions, comparing upper-cased Windows-1252 text on both sides.
 */
#include "report/base/options.h"

#include "platform/text/cp1252.h"
#include "report/base/text.h"

namespace rg {

TRgAliasList::TRgAliasList(const std::vector<std::string>& dataSetNames) {
  for (const std::string& n : dataSetNames) names_.push_back(platform::Cp1252UpperCase(n));
}

int TRgAliasList::Lookup(std::string_view alias) const {
  const std::string a = platform::Cp1252UpperCase(TrimSpaces(alias));
  if (a.empty()) return -1;
  if (a.size() == 1 && a[0] >= 'A' && a[0] <= 'Z') {
    const int index = a[0] - 'A';
    // A single letter never reaches the name search: with two data sets "C" gives -1, even if one
    // is named C.
    return index < Count() ? index : -1;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == a) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace rg
