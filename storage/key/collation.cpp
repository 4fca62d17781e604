/*
 * Orders two texts by a locale's collation and translates between numeric locale identifiers and
 * glibc names. A collation picks its C library locale once, at construction, and keeps it until
 * destruction. Each comparison decodes its input to code points, filters and folds them by the
 * options into wide strings, then walks both strings run by run until one pair differs. The
 * intermediate texts live in buffers owned by the calling thread, so a comparison changes nothing
 * in the collation object itself.
 */
#include "storage/key/collation.h"

#include <wchar.h>
#include <wctype.h>

#include <array>
#include <cstring>

#include "infra/endian.h"
#include "platform/text/cp1252.h"

namespace tessera {
namespace {

// Prepare stores each code point in a single wchar_t; a 16-bit type would cut those above U+FFFF.
static_assert(sizeof(wchar_t) == 4, "wide collation needs 32-bit wchar_t (code points)");

struct LocaleEntry {
  int32_t id;
  const char* name;  // glibc language_TERRITORY
};

// Identifiers of the Windows locales with a glibc counterpart. For each language the first
// entry is the one its primary-language identifier maps to.
constexpr LocaleEntry kLocales[] = {
    {0x0410, "it_IT"}, {0x0810, "it_CH"}, {0x0409, "en_US"}, {0x0809, "en_GB"}, {0x0C09, "en_AU"},
    {0x1009, "en_CA"}, {0x1809, "en_IE"}, {0x0407, "de_DE"}, {0x0807, "de_CH"}, {0x0C07, "de_AT"},
    {0x040C, "fr_FR"}, {0x080C, "fr_BE"}, {0x0C0C, "fr_CA"}, {0x100C, "fr_CH"}, {0x0C0A, "es_ES"},
    {0x040A, "es_ES"}, {0x080A, "es_MX"}, {0x0816, "pt_PT"}, {0x0416, "pt_BR"}, {0x0413, "nl_NL"},
    {0x0813, "nl_BE"}, {0x0406, "da_DK"}, {0x041D, "sv_SE"}, {0x0414, "nb_NO"}, {0x040B, "fi_FI"},
    {0x0415, "pl_PL"}, {0x0405, "cs_CZ"}, {0x041B, "sk_SK"}, {0x040E, "hu_HU"}, {0x0418, "ro_RO"},
    {0x0424, "sl_SI"}, {0x041A, "hr_HR"}, {0x0419, "ru_RU"}, {0x0422, "uk_UA"}, {0x0408, "el_GR"},
    {0x041F, "tr_TR"}, {0x0411, "ja_JP"}, {0x0412, "ko_KR"}, {0x0804, "zh_CN"}, {0x0404, "zh_TW"},
};

constexpr int32_t kPrimaryLanguageMask = 0x3FF;

bool IsDefaultId(int32_t id) {
  return id == kLocaleSystemDefault || id == kLocaleUserDefault || id == kLocaleNeutral;
}

// The process's collation locale name, "C" when unknown.
std::string ProcessCollationName() {
  // A null second argument only queries the locale. The result is copied because a later setlocale
  // call may overwrite the C library's string.
  const char* name = std::setlocale(LC_COLLATE, nullptr);
  return name != nullptr && *name != '\0' ? std::string(name) : std::string("C");
}

// "it_IT.UTF-8@euro" -> "it_IT".
std::string_view StripCodeSet(std::string_view name) {
  // The result is a view into the caller's characters, so it must not outlive them.
  const size_t end = name.find_first_of(".@");
  return end == std::string_view::npos ? name : name.substr(0, end);
}

// The name of a non-default identifier, or empty for the invariant / an unknown identifier.
std::string_view TableName(int32_t id) {
  for (const LocaleEntry& entry : kLocales) {
    if (entry.id == id) return entry.name;
  }
  // Table order decides here: 0x0016 matches both Portuguese entries and gets "pt_PT", which is
  // listed before "pt_BR".
  const int32_t primary = id & kPrimaryLanguageMask;
  for (const LocaleEntry& entry : kLocales) {
    if ((entry.id & kPrimaryLanguageMask) == primary) return entry.name;
  }
  return {};
}

// Accented Latin letters U+00C0-U+017F and their base letters ('\0': no base letter).
constexpr char kBaseLetters[] =
    // U+00C0-U+00FF
    "AAAAAA\0CEEEEIIII\0NOOOOO\0OUUUUY\0\0aaaaaa\0ceeeeiiii\0nooooo\0ouuuuy\0y"
    // U+0100-U+017F
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi\0\0JjKk\0LlLlLlLlLlNnNnNn\0\0\0OoOoOo"
    "\0\0RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZz\0";
// The subtraction removes the literal's own terminator, leaving 192 entries. One letter too few or
// too many would shift the base letter of everything after it.
static_assert(sizeof(kBaseLetters) - 1 == 0x180 - 0xC0, "one entry per letter");

// U+00C9 is at index 9 and gives 'E'. U+00C6 is at index 6, which holds '\0', so it is returned
// unchanged, as is anything outside the table.
char32_t BaseLetter(char32_t c) {
  if (c >= 0xC0 && c < 0x180) {
    const char base = kBaseLetters[c - 0xC0];
    if (base != '\0') return static_cast<char32_t>(base);
  }
  return c;
}

// U+2019 is the typographic apostrophe, treated like the ASCII one.
bool IsWordSortMark(char32_t c) { return c == U'-' || c == U'\'' || c == 0x2019; }

// wcscoll_l defines only the sign of its result, while callers are given exactly -1, 0 or 1.
int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// -1, 0 or 1 for the remaining lengths: the text that ends first sorts first.
int RestSign(size_t restA, size_t restB) { return restA == restB ? 0 : (restA < restB ? -1 : 1); }

// Scratch buffers for Prepare, one pair per thread, so that comparing allocates only while a
// thread meets longer texts than before.
struct Scratch {
  // Filled by Prepare and read by CompareRuns.
  std::wstring a;
  std::wstring b;
  // The current pair of runs, kept apart from a and b because those are still being walked.
  std::wstring runA;
  std::wstring runB;
  // Decoded input of the public overloads. Compare reads it through views, so neither Compare nor
  // what it calls may write to this pair.
  std::u32string ca;
  std::u32string cb;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Code points of `count` UTF-16 units read by `unitAt`; a lone surrogate stays as it is.
template <typename UnitAt>
void Utf16ToCodePoints(size_t count, UnitAt unitAt, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    const char32_t unit = unitAt(i);
    const char32_t next = i + 1 < count ? unitAt(i + 1) : 0;
    // A pair needs a high unit followed by a low one. At the last unit next is 0, so a trailing
    // high surrogate takes the other branch.
    if (unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      // For 0xD83D 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
}

void Utf16ToCodePoints(std::u16string_view text, std::u32string& out) {
  Utf16ToCodePoints(
      text.size(), [&](size_t i) { return static_cast<char32_t>(text[i]); }, out);
}

// The length counts 2-byte units, not bytes: unit i starts at byte 2 * i.
void Utf16LeToCodePoints(const uint8_t* units, size_t count, std::u32string& out) {
  Utf16ToCodePoints(
      count, [&](size_t i) { return static_cast<char32_t>(getU16(units + 2 * i)); }, out);
}

void Cp1252ToCodePoints(std::string_view text, std::u32string& out) {
  out.clear();
  for (const char byte : text) {
    // char may be signed; the cast gives bytes from 0x80 up their values 128 to 255.
    out.push_back(platform::Cp1252ToCodePoint(static_cast<uint8_t>(byte)));
  }
}

}  // namespace

int32_t LocaleIdForName(std::string_view name) {
  const std::string_view base = StripCodeSet(name);
  for (const LocaleEntry& entry : kLocales) {
    if (base == entry.name) return entry.id;
  }
  const std::string_view language = base.substr(0, base.find('_'));
  if (language.empty() || language == "C" || language == "POSIX") return kLocaleInvariant;
  for (const LocaleEntry& entry : kLocales) {
    // The underscore test rejects mere prefixes, such as "e" for "en_US". Indexing is in bounds
    // because the prefix has already matched.
    if (std::string_view(entry.name).substr(0, language.size()) == language &&
        entry.name[language.size()] == '_') {
      // Only the language is known to match, so the territory bits are cleared: "de_LU" gives
      // 0x0007, which TableName maps back to "de_DE".
      return entry.id & kPrimaryLanguageMask;
    }
  }
  return kLocaleInvariant;
}

int32_t ResolveLocaleId(int32_t localeId) {
  return IsDefaultId(localeId) ? LocaleIdForName(ProcessCollationName()) : localeId;
}

std::string LocaleNameForId(int32_t localeId) {
  // The copy is made within the full expression, while the temporary string behind the view still
  // exists.
  if (IsDefaultId(localeId)) return std::string(StripCodeSet(ProcessCollationName()));
  const std::string_view name = TableName(localeId);
  return name.empty() ? std::string("C") : std::string(name);
}

TnxCollation::TnxCollation(int32_t localeId, TnxCollationFlags flags)
    : localeId_(ResolveLocaleId(localeId)), flags_(flags) {
  // The name comes from the identifier as given, not from localeId_. A process locale missing from
  // the table, such as "is_IS", is therefore still used for collating although LocaleId() reports
  // 0x007F.
  std::string base = LocaleNameForId(localeId);
  if (base != "C" && base != "POSIX") {
    localeName_ = base + ".UTF-8";
    locale_ = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, localeName_.c_str(), nullptr);
  }
  // Reached with a null locale both for "C" or "POSIX", where no attempt was made, and when
  // newlocale failed.
  if (locale_ == nullptr) {
    localeName_ = "C.UTF-8";
    locale_ = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, localeName_.c_str(), nullptr);
  }
  if (locale_ == nullptr) {
    // Every C library has "C"; its collation is code point order as well.
    localeName_ = "C";
    locale_ = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "C", nullptr);
  }
}

TnxCollation::~TnxCollation() {
  if (locale_ != nullptr) freelocale(locale_);
}

void TnxCollation::Prepare(std::u32string_view text, std::wstring& out,
                           bool dropWordSortMarks) const {
  out.clear();
  for (char32_t c : text) {
    // wcscoll_l works on zero-terminated strings, so a zero inside a run would hide the rest of
    // it.
    if (c == 0) break;
    if (flags_.ignoreWidth) {
      // Width is folded before the other steps so that they see ASCII: U+FF0D becomes '-' and then
      // counts as a word sort mark, and U+FF21 becomes 'A'.
      if (c >= 0xFF01 && c <= 0xFF5E) {
        c -= 0xFEE0;
      } else if (c == 0x3000) {
        c = U' ';
      }
    }
    // For example U+30AB becomes U+304B.
    if (flags_.ignoreKanaType && c >= 0x30A1 && c <= 0x30F6) c -= 0x60;
    if (flags_.ignoreNonSpace) {
      if (c >= 0x0300 && c <= 0x036F) continue;
      c = BaseLetter(c);
    }
    if (dropWordSortMarks && IsWordSortMark(c)) continue;
    if (flags_.ignoreSymbols && iswpunct_l(static_cast<wint_t>(c), locale_)) continue;
    if (flags_.ignoreCase) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale_));
    out.push_back(static_cast<wchar_t>(c));
  }
}

// Expects texts already passed through Prepare. The two positions advance separately, since each
// run has its own length.
int TnxCollation::CompareRuns(const std::wstring& a, const std::wstring& b) const {
  Scratch& scratch = ThreadScratch();
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool symbolA = !iswalnum_l(static_cast<wint_t>(a[i]), locale_);
    const bool symbolB = !iswalnum_l(static_cast<wint_t>(b[j]), locale_);
    // With ".a" against "..", the full stops tie, then a run meets a symbol and the result is 1.
    if (symbolA != symbolB) return symbolA ? -1 : 1;
    size_t endA = i + 1;
    size_t endB = j + 1;
    // A symbol stays one character long; a run extends to the last adjoining letter or digit.
    if (!symbolA) {
      while (endA < a.size() && iswalnum_l(static_cast<wint_t>(a[endA]), locale_)) ++endA;
      while (endB < b.size() && iswalnum_l(static_cast<wint_t>(b[endB]), locale_)) ++endB;
    }
    scratch.runA.assign(a, i, endA - i);
    scratch.runB.assign(b, j, endB - j);
    const int result = Sign(wcscoll_l(scratch.runA.c_str(), scratch.runB.c_str(), locale_));
    if (result != 0) return result;
    i = endA;
    j = endB;
  }
  // At least one text is used up here, so the one with characters left sorts after the other.
  return RestSign(a.size() - i, b.size() - j);
}

// In word sort "co-op" and "coop" tie in the first pass, both being "coop". The second pass
// compares the run "co" with "coop" and gives -1.
int TnxCollation::Compare(std::u32string_view a, std::u32string_view b) const {
  Scratch& scratch = ThreadScratch();
  if (!flags_.stringSort) {
    // Word sort: hyphens and apostrophes count only when the texts are otherwise equal.
    Prepare(a, scratch.a, true);
    Prepare(b, scratch.b, true);
    const int result = CompareRuns(scratch.a, scratch.b);
    if (result != 0) return result;
  }
  // The texts are prepared again because the first pass removed the marks from these buffers. With
  // ignoreSymbols the marks are dropped here too, so such texts stay equal.
  Prepare(a, scratch.a, false);
  Prepare(b, scratch.b, false);
  return CompareRuns(scratch.a, scratch.b);
}

int TnxCollation::CompareCp1252(std::string_view a, std::string_view b) const {
  Scratch& scratch = ThreadScratch();
  Cp1252ToCodePoints(a, scratch.ca);
  Cp1252ToCodePoints(b, scratch.cb);
  return Compare(scratch.ca, scratch.cb);
}

int TnxCollation::CompareUtf16(std::u16string_view a, std::u16string_view b) const {
  Scratch& scratch = ThreadScratch();
  Utf16ToCodePoints(a, scratch.ca);
  Utf16ToCodePoints(b, scratch.cb);
  return Compare(scratch.ca, scratch.cb);
}

int TnxCollation::CompareUtf16Le(const uint8_t* a, size_t unitsA, const uint8_t* b,
                                 size_t unitsB) const {
  Scratch& scratch = ThreadScratch();
  Utf16LeToCodePoints(a, unitsA, scratch.ca);
  Utf16LeToCodePoints(b, unitsB, scratch.cb);
  return Compare(scratch.ca, scratch.cb);
}

}  // namespace tessera
