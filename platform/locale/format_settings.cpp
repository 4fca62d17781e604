/*
 * Builds the separators, currency forms, date and time patterns and month and day names of a
 * TFormatSettings from a POSIX locale, and holds the process-wide current settings. The main path
 * opens a locale, reads its items through nl_langinfo_l, converts their text to Windows-1252 and
 * hands it to Read. There, strftime patterns are split into tokens, a separator is picked from
 * them, and the tokens are joined into pattern letters. The current settings sit in one
 * mutex-guarded shared pointer, filled on first use unless a caller has set them before.
 */
#include "platform/locale/format_settings.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/text/cp1252.h"

namespace platform {
namespace {

// Owns a locale_t.
class LocaleHandle {
 public:
  // The null base asks for a fresh locale object, owned here. An unknown name leaves locale_ null,
  // so callers test get() before reading from it.
  explicit LocaleHandle(const char* name) : locale_(newlocale(LC_ALL_MASK, name, nullptr)) {}
  ~LocaleHandle() {
    if (locale_ != nullptr) freelocale(locale_);
  }
  LocaleHandle(const LocaleHandle&) = delete;
  LocaleHandle& operator=(const LocaleHandle&) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

// Owns an iconv descriptor.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as (iconv_t)-1, not null, so both this test and the destructor
  // compare with that value.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Text of the locale (in its own character set) as UTF-8; empty when it does not convert.
std::string ToUtf8(const std::string& text, const std::string& codeset) {
  if (text.empty() || codeset == "UTF-8") return text;
  Converter conv("UTF-8", codeset.c_str());
  if (!conv.ok()) return text;
  // Sized for four bytes, the longest UTF-8 sequence, per input byte. iconv counts outLeft down as
  // it writes, so the used length is the size minus outLeft: a Latin-1 "é" gets 8 bytes, leaves 6
  // and is cut to 2.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  if (iconv(conv.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    return {};
  }
  out.resize(out.size() - outLeft);
  return out;
}

// UTF-8 to Windows-1252 where every character without a byte becomes '?', narrow and thin
// no-break spaces and the figure space becoming the no-break space.
std::string ToCp1252Lossy(const std::string& utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = 0;
    if (!DecodeUtf8(utf8, &pos, &c)) {
      // An undecodable position gives one '?' and a step forward, so the loop cannot stall on it.
      ++pos;
      out.push_back('?');
      continue;
    }
    // Some locales group thousands with U+202F. It has no Windows-1252 byte, so without this step
    // the separator would come out as '?'.
    if (c == 0x202F || c == 0x2009 || c == 0x2007) c = 0xA0;
    const std::optional<std::uint8_t> b = CodePointToCp1252(c);
    out.push_back(b ? static_cast<char>(*b) : '?');
  }
  return out;
}

// Reads items of one locale as Windows-1252 text.
class LocaleReader {
 public:
  // The locale is borrowed, so its LocaleHandle must outlive the reader. The codeset is copied
  // once because each Text call needs it.
  explicit LocaleReader(locale_t locale)
      : locale_(locale), codeset_(nl_langinfo_l(CODESET, locale)) {}

  std::string Raw(nl_item item) const { return nl_langinfo_l(item, locale_); }
  std::string Text(nl_item item) const { return ToCp1252Lossy(ToUtf8(Raw(item), codeset_)); }
  // A one-byte numeric item; -1 when the locale leaves it unspecified.
  int Number(nl_item item, int maximum) const {
    const char* p = nl_langinfo_l(item, locale_);
    // Reading the byte as signed covers both marks for an unspecified value: 127 lies above every
    // maximum passed in, and 255 turns into -1.
    const int v = static_cast<signed char>(p[0]);
    return v >= 0 && v <= maximum ? v : -1;
  }

 private:
  locale_t locale_;
  std::string codeset_;
};

// A strftime pattern turned into the pattern letters of FormatDateTime.
struct PatternToken {
  enum class Kind { kField, kLiteral } kind;
  std::string text;  // the pattern letters of a field, the characters of a literal
  char field = 0;    // the strftime conversion of a field ('d', 'm', 'Y', 'H', 'M', 'S', ...)
};

// Merges adjacent literals, so a run of plain characters, which arrives one at a time, ends up as
// a single token between two fields. FirstSeparator and the dropping of seconds in Read rely on
// this.
void AddLiteral(std::vector<PatternToken>* tokens, const std::string& text) {
  if (!tokens->empty() && tokens->back().kind == PatternToken::Kind::kLiteral) {
    tokens->back().text += text;
  } else {
    tokens->push_back({PatternToken::Kind::kLiteral, text, 0});
  }
}

// Parses a strftime pattern (one level of %D, %F, %T, %R, %r expanded) into tokens.
void ParseStrftime(const std::string& format, const std::string& ampmFormat,
                   std::vector<PatternToken>* tokens, int depth = 0) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' that ends the pattern has no conversion after it and is kept as a literal.
    if (format[i] != '%' || i + 1 >= format.size()) {
      AddLiteral(tokens, std::string(1, format[i]));
      continue;
    }
    char c = format[++i];
    bool noPad = false;
    // Skips flags and the E and O modifiers. Only '-' changes the result: "%-d" gives "d" where
    // "%d" gives "dd", and "%Ey" is read as "%y".
    while ((c == '-' || c == '_' || c == '0' || c == '^' || c == '#' || c == 'E' || c == 'O') &&
           i + 1 < format.size()) {
      noPad = noPad || c == '-';
      c = format[++i];
    }
    auto field = [&](const char* padded, const char* plain) {
      tokens->push_back({PatternToken::Kind::kField, noPad ? plain : padded, c});
    };
    switch (c) {
      case 'd':
        field("dd", "d");
        break;
      case 'e':
        field("d", "d");
        break;
      case 'm':
        field("mm", "m");
        break;
      case 'y':
        field("yy", "yy");
        break;
      case 'Y':
        field("yyyy", "yyyy");
        break;
      case 'b':
      case 'h':
        field("mmm", "mmm");
        break;
      case 'B':
        field("mmmm", "mmmm");
        break;
      case 'a':
        field("ddd", "ddd");
        break;
      case 'A':
        field("dddd", "dddd");
        break;
      case 'H':
        field("hh", "h");
        break;
      case 'k':
        field("h", "h");
        break;
      case 'I':
        field("hh", "h");
        break;
      case 'l':
        field("h", "h");
        break;
      case 'M':
        field("nn", "n");
        break;
      case 'S':
        field("ss", "s");
        break;
      case 'p':
      case 'P':
        field("AMPM", "AMPM");
        break;
      case 'n':
      case 't':
        AddLiteral(tokens, " ");
        break;
      case '%':
        AddLiteral(tokens, "%");
        break;
      case 'D':
        if (depth == 0) ParseStrftime("%m/%d/%y", ampmFormat, tokens, 1);
        break;
      case 'F':
        if (depth == 0) ParseStrftime("%Y-%m-%d", ampmFormat, tokens, 1);
        break;
      case 'T':
        if (depth == 0) ParseStrftime("%H:%M:%S", ampmFormat, tokens, 1);
        break;
      case 'R':
        if (depth == 0) ParseStrftime("%H:%M", ampmFormat, tokens, 1);
        break;
      case 'r':
        // The depth check ends the recursion even if the AM/PM pattern itself contains "%r". A
        // time pattern of "%r" with an empty ampmFormat becomes hh:nn:ss AMPM.
        if (depth == 0) {
          ParseStrftime(ampmFormat.empty() ? "%I:%M:%S %p" : ampmFormat, ampmFormat, tokens, 1);
        }
        break;
      default:
        break;  // time zone, week numbers ...: no pattern letter; left out
    }
  }
}

// The first separator character between fields of a date or time pattern.
std::string FirstSeparator(const std::vector<PatternToken>& tokens, const std::string& fallback) {
  // Starting at 1 and stopping before the last token leaves out text at either end. "%d. %m. %Y"
  // gives ".", the first non-blank character between fields.
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind == PatternToken::Kind::kLiteral &&
        tokens[i - 1].kind == PatternToken::Kind::kField) {
      for (char c : tokens[i].text) {
        if (c != ' ') return std::string(1, c);
      }
    }
  }
  return fallback;
}

// Joins tokens into pattern letters; the first occurrence of `separator` in each literal becomes
// `placeholder` ("/" or ":"), letters and quotes in literals are quoted.
std::string JoinPattern(const std::vector<PatternToken>& tokens, const std::string& separator,
                        char placeholder) {
  std::string out;
  for (const PatternToken& t : tokens) {
    if (t.kind == PatternToken::Kind::kField) {
      out += t.text;
      continue;
    }
    std::string text = t.text;
    // Trim blanks at the pattern's ends.
    if (&t == &tokens.front()) text.erase(0, text.find_first_not_of(' '));
    // For an all-blank literal find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // text goes. This happens with "%H:%M:%S %Z", where the zone is dropped and its blank is left
    // last.
    if (&t == &tokens.back()) text.erase(text.find_last_not_of(' ') + 1);
    bool replaced = false;
    for (char c : text) {
      if (!replaced && !separator.empty() && c == separator[0]) {
        out.push_back(placeholder);
        replaced = true;
      } else if (c == '\'') {
        out += "\"'\"";
      } else if (c == '/' || c == ':' || c == '"' || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z')) {
        // A bare '/' or ':' stands for the configured separator and a bare letter for a field, so
        // literal ones need quotes. With separator ".", "%d.%m/%Y" becomes dd/mm'/'yyyy.
        out += "'" + std::string(1, c) + "'";
      } else {
        out.push_back(c);
      }
    }
  }
  return out;
}

// The order of day, month and year in a short date pattern: "DMY", "MDY" or "YMD".
std::string DateOrder(const std::vector<PatternToken>& tokens) {
  std::string order;
  for (const PatternToken& t : tokens) {
    if (t.kind != PatternToken::Kind::kField) continue;
    char o = 0;
    if (t.field == 'd' || t.field == 'e') o = 'D';
    if (t.field == 'm' || t.field == 'b' || t.field == 'B' || t.field == 'h') o = 'M';
    if (t.field == 'y' || t.field == 'Y') o = 'Y';
    // Only the first occurrence of each part counts, and weekdays are ignored: "%a %d/%m/%Y" gives
    // "DMY".
    if (o != 0 && order.find(o) == std::string::npos) order.push_back(o);
  }
  return order;
}

// Starts from the defaults of TFormatSettings, so a numeric item the locale leaves unspecified
// keeps its default.
TFormatSettings Read(locale_t locale) {
  TFormatSettings s;
  const LocaleReader r(locale);

  s.DecimalSeparator = r.Text(RADIXCHAR);
  if (s.DecimalSeparator.empty()) s.DecimalSeparator = ".";
  s.ThousandSeparator = r.Text(THOUSEP);

  s.CurrencyString = r.Text(CURRENCY_SYMBOL);
  const int frac = r.Number(FRAC_DIGITS, 18);
  if (frac >= 0) s.CurrencyDecimals = frac;
  const int pPrecedes = r.Number(P_CS_PRECEDES, 1);
  const int pSep = r.Number(P_SEP_BY_SPACE, 2);
  if (pPrecedes >= 0) {
    // An unspecified spacing (-1) counts as no space. A symbol placed first without a space gives
    // 0, one placed last with a space gives 3.
    const bool space = pSep > 0;
    s.CurrencyFormat = pPrecedes == 1 ? (space ? 2 : 0) : (space ? 3 : 1);
  }
  const int nPrecedes = r.Number(N_CS_PRECEDES, 1);
  const int nSep = r.Number(N_SEP_BY_SPACE, 2);
  const int nPosn = r.Number(N_SIGN_POSN, 4);
  if (nPrecedes >= 0 && nPosn >= 0) {
    // Rows: symbol first without space, symbol last without space, with space each; columns:
    // sign position 0 (parentheses) to 4 (right after the symbol).
    static constexpr int kNeg[4][5] = {
        {0, 1, 3, 1, 2}, {4, 5, 7, 6, 7}, {14, 9, 11, 9, 12}, {15, 8, 10, 13, 10}};
    // For example, a symbol placed last (0) with a space (1) gives row 1 + 2 = 3, and sign
    // position 1 then selects 8. The Number limits keep nPosn within the five columns.
    const int row = (nPrecedes == 1 ? 0 : 1) + (nSep > 0 ? 2 : 0);
    s.NegCurrFormat = kNeg[row][nPosn];
  }

  // Text is converted before parsing, so each literal character is one byte, as the parser and
  // FirstSeparator expect.
  const std::string ampm = r.Text(T_FMT_AMPM);
  std::vector<PatternToken> date;
  ParseStrftime(r.Text(D_FMT), ampm, &date);
  s.DateSeparator = FirstSeparator(date, "/");
  s.ShortDateFormat = JoinPattern(date, s.DateSeparator, '/');
  const std::string order = DateOrder(date);
  // A prefix test: "MDY" takes the first form and "YMD" the second. Everything else, including an
  // order left empty because no date field was found, takes the day-first form.
  if (order.rfind("MD", 0) == 0) {
    s.LongDateFormat = "dddd, mmmm d, yyyy";
  } else if (order.rfind("Y", 0) == 0) {
    s.LongDateFormat = "dddd, yyyy mmmm d";
  } else {
    s.LongDateFormat = "dddd d mmmm yyyy";
  }

  std::vector<PatternToken> time;
  ParseStrftime(r.Text(T_FMT), ampm, &time);
  s.TimeSeparator = FirstSeparator(time, ":");
  s.LongTimeFormat = JoinPattern(time, s.TimeSeparator, ':');
  std::vector<PatternToken> shortTime;
  for (const PatternToken& t : time) {
    if (t.kind == PatternToken::Kind::kField && t.field == 'S') {
      // Drop the seconds with the separator before them.
      if (!shortTime.empty() && shortTime.back().kind == PatternToken::Kind::kLiteral) {
        // Only the literal before the seconds goes; what follows stays. hh:nn:ss AMPM becomes
        // hh:nn AMPM.
        shortTime.pop_back();
      }
      continue;
    }
    shortTime.push_back(t);
  }
  s.ShortTimeFormat = JoinPattern(shortTime, s.TimeSeparator, ':');

  s.TimeAMString = r.Text(AM_STR);
  s.TimePMString = r.Text(PM_STR);
  // Relies on the langinfo constants of each group being consecutive. Index 0 is January here and
  // Sunday in the day loop below.
  for (int i = 0; i < 12; ++i) {
    s.ShortMonthNames[i] = r.Text(static_cast<nl_item>(ABMON_1 + i));
    s.LongMonthNames[i] = r.Text(static_cast<nl_item>(MON_1 + i));
  }
  for (int i = 0; i < 7; ++i) {
    s.ShortDayNames[i] = r.Text(static_cast<nl_item>(ABDAY_1 + i));
    s.LongDayNames[i] = r.Text(static_cast<nl_item>(DAY_1 + i));
  }
  return s;
}

// A function-local static is built on first call, so the mutex also works when another static
// initialiser asks for the settings.
std::mutex& CurrentMutex() {
  static std::mutex m;
  return m;
}

// Hold CurrentMutex while using the returned reference; it refers to the shared pointer itself,
// not to a copy.
std::shared_ptr<const TFormatSettings>& CurrentSlot() {
  static std::shared_ptr<const TFormatSettings> slot;
  return slot;
}

}  // namespace

TFormatSettings TFormatSettings::Default() { return TFormatSettings{}; }

// A locale that cannot be opened is an error here, since the caller asked for it by name.
// FromProcessLocale falls back to the defaults instead.
TFormatSettings TFormatSettings::FromLocale(const std::string& name) {
  const LocaleHandle locale(name.c_str());
  if (locale.get() == nullptr) {
    throw ELocaleError("locale \"" + name + "\" is not available: " + std::strerror(errno));
  }
  return Read(locale.get());
}

// The empty name makes newlocale take the locale from the environment variables, so an earlier
// setlocale call has no influence.
TFormatSettings TFormatSettings::FromProcessLocale() {
  const LocaleHandle locale("");
  if (locale.get() == nullptr) return Default();
  return Read(locale.get());
}

// Returns a snapshot: the pointer keeps its settings alive and unchanged after a later
// SetCurrentFormatSettings. Code that needs consistent values across several steps should keep one
// pointer rather than call again.
std::shared_ptr<const TFormatSettings> CurrentFormatSettings() {
  std::lock_guard<std::mutex> lock(CurrentMutex());
  std::shared_ptr<const TFormatSettings>& slot = CurrentSlot();
  // Loading under the lock means threads racing on the first call read the locale once. If loading
  // throws, the slot stays empty and the next call tries again.
  if (!slot) slot = std::make_shared<const TFormatSettings>(TFormatSettings::FromProcessLocale());
  return slot;
}

void SetCurrentFormatSettings(const TFormatSettings& settings) {
  // The copy is made before locking, so readers wait only for the pointer swap. If copying throws,
  // the current settings stay as they were.
  auto copy = std::make_shared<const TFormatSettings>(settings);
  std::lock_guard<std::mutex> lock(CurrentMutex());
  CurrentSlot() = std::move(copy);
}

}  // namespace platform
