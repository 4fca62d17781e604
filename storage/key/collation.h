// Locale-aware text comparison for key fields, on the C library's collation.
//
// Key field descriptors name their locale by a Windows locale identifier (LCID), as the table
// files store it. This module maps an identifier to a glibc locale name and compares texts with
// that locale's collation (wcscoll_l), after applying the comparison options.
//
// Identifier rule:
//   0x0800 (system default), 0x0400 (user default) and 0x0000 (neutral) stand for the process's
//   collation locale (setlocale(LC_COLLATE, nullptr): the desktop's locale once the program
//   has called setlocale(LC_ALL, "")); ResolveLocaleId turns them into that locale's
//   identifier (0x007F when it has none in the table below).
//   0x007F (invariant) is "C.UTF-8": code point order.
//   Other identifiers: the exact identifier in the table (0x0410 "it_IT", 0x0409 "en_US",
//   0x0809 "en_GB" ...); failing that, its primary language (identifier & 0x3FF, so 0x0810 "it_CH"
//   without that entry would become "it_IT"); failing that, "C.UTF-8".
//   The name used is the mapped name with ".UTF-8"; when that locale is not installed, "C.UTF-8"
//   is used instead (LocaleName() tells which one a collation uses).
//
// Options (as the key field descriptor stores them), applied to both texts before collating:
//   ignore case        both texts lower-cased (towlower_l)
//   ignore kana type   katakana U+30A1-U+30F6 compared as the matching hiragana
//   ignore width       full-width forms U+FF01-U+FF5E as ASCII, U+3000 as a space
//   ignore non-space   combining marks U+0300-U+036F dropped, accented Latin letters of
//                      U+00C0-U+017F compared as their base letter
//   ignore symbols     punctuation and symbols (iswpunct_l) dropped
//   string sort        off ("word sort"): hyphens and apostrophes are ignored first and only
//                      break ties; on: they count as the symbols they are.
//
// Texts are compared as runs of letters and digits (iswalnum_l) and single other characters
// (symbols, punctuation, spaces), in order: a symbol sorts before a run, two symbols and two
// runs compare by the locale's collation (wcscoll_l), the text that ends first sorts first. So
// symbols stay significant where the C library's collation would skip them ("a.b" before "aa").
//
// Thread-safety: a collation is immutable; Compare may run on several threads at once.
#pragma once

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {

inline constexpr int32_t kLocaleNeutral = 0x0000;
inline constexpr int32_t kLocaleUserDefault = 0x0400;
inline constexpr int32_t kLocaleSystemDefault = 0x0800;
inline constexpr int32_t kLocaleInvariant = 0x007F;
inline constexpr int32_t kLocaleEnglishUS = 0x0409;
inline constexpr int32_t kLocaleItalian = 0x0410;

// The comparison options of a text key field. Default: all off.
struct TnxCollationFlags {
  bool ignoreCase = false;
  bool ignoreKanaType = false;
  bool ignoreNonSpace = false;
  bool ignoreSymbols = false;
  bool ignoreWidth = false;
  bool stringSort = false;
};

// The identifier a stored identifier stands for: the process's collation locale's identifier
// for 0x0800, 0x0400 and 0x0000; the identifier itself otherwise.
int32_t ResolveLocaleId(int32_t localeId);

// The glibc locale name (without code set) mapped to an identifier by the rule above, "C" for
// the invariant identifier; an identifier that stands for the default gives the process's
// collation locale name.
std::string LocaleNameForId(int32_t localeId);

// The identifier of a glibc locale name ("it_IT.UTF-8", "en_GB" ...): exact language and
// territory, then language alone; 0x007F for "C", "POSIX" and names not in the table.
int32_t LocaleIdForName(std::string_view name);

// One locale's collation with a set of options.
class TnxCollation {
 public:
  // Requires nothing: an identifier without an installed locale falls back to "C.UTF-8".
  TnxCollation(int32_t localeId, TnxCollationFlags flags);
  ~TnxCollation();
  TnxCollation(const TnxCollation&) = delete;
  TnxCollation& operator=(const TnxCollation&) = delete;

  // The resolved identifier (ResolveLocaleId of the one given).
  int32_t LocaleId() const { return localeId_; }
  // The glibc locale in use ("it_IT.UTF-8", "C.UTF-8" ...).
  const std::string& LocaleName() const { return localeName_; }
  const TnxCollationFlags& Flags() const { return flags_; }

  // -1, 0 or 1. Texts are code points (no zero characters: a zero ends the text).
  int Compare(std::u32string_view a, std::u32string_view b) const;
  // Windows-1252 bytes.
  int CompareCp1252(std::string_view a, std::string_view b) const;
  // UTF-16 code units (surrogate pairs combined; a lone surrogate compares as itself).
  int CompareUtf16(std::u16string_view a, std::u16string_view b) const;
  // UTF-16 as stored in records and keys: `unitsA` / `unitsB` little-endian 2-byte units.
  int CompareUtf16Le(const uint8_t* a, size_t unitsA, const uint8_t* b, size_t unitsB) const;

 private:
  void Prepare(std::u32string_view text, std::wstring& out, bool dropWordSortMarks) const;
  int CompareRuns(const std::wstring& a, const std::wstring& b) const;

  int32_t localeId_;
  std::string localeName_;
  TnxCollationFlags flags_;
  locale_t locale_ = nullptr;
};

}  // namespace tessera
