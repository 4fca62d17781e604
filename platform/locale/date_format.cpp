/*
 * Writes date values by letter patterns and reads them back from text. Writing decodes the value
 * into parts once, then walks the pattern and appends to one output string, going into the
 * settings' own patterns where a letter names them. Reading moves a scanner over the text: date
 * and time readers take numbers, separators and markers from it, and the public functions then
 * require that nothing but blanks is left. The Try functions report failure by their result, and
 * the Str functions turn that into an exception quoting the text.
 */
#include "platform/locale/date_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/locale/float_format.h"
#include "platform/text/cp1252.h"

namespace platform {
namespace {

char Upper(char c) { return static_cast<char>(Cp1252ToUpper(static_cast<std::uint8_t>(c))); }

// Requires pos <= s.size(), because the subtraction is unsigned. An empty `what` counts as not
// found; otherwise an empty am/pm string in the settings would match everywhere.
bool StartsWithNoCase(std::string_view s, std::size_t pos, std::string_view what) {
  if (what.empty() || s.size() - pos < what.size()) return false;
  for (std::size_t i = 0; i < what.size(); ++i) {
    if (Upper(s[pos + i]) != Upper(what[i])) return false;
  }
  return true;
}

// The width is a minimum: Number(7, 2) gives "07", while a longer value keeps all its digits.
std::string Number(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

// Months and days of the week count from 1, so the writer subtracts 1 when it indexes the name
// arrays.
struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  int dayOfWeek = 1;  // 1 = Sunday
  bool midnight = true;
};

// Keeps references to the parts and settings, so both must outlive the writer.
class DateTimeWriter {
 public:
  DateTimeWriter(const Parts& parts, const TFormatSettings& settings) : p_(parts), s_(settings) {}

  void Append(std::string_view format, int level) {
    // The last letter seen in this pattern. It is local to the call, so an hour in an outer
    // pattern does not turn a month in a nested one into minutes.
    char lastToken = ' ';
    std::size_t i = 0;
    while (i < format.size()) {
      const char starter = format[i];
      char token = Upper(starter);
      if (token >= 'A' && token <= 'Z') {
        // Separators and quoted text leave lastToken alone, so in "hh:mm" the m still follows the
        // hour and means minutes. The token is then stored as N, which makes a later m a month
        // again.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      // Counts the letter as written in the pattern, not the token, so an m read as minutes still
      // has its whole run counted.
      const std::size_t count = Count(format, i);
      switch (token) {
        case 'Y':
          i += count;
          out_ += count <= 2 ? Number(p_.year % 100, 2) : Number(p_.year, 4);
          break;
        case 'M':
          i += count;
          if (count == 1)
            out_ += std::to_string(p_.month);
          else if (count == 2)
            out_ += Number(p_.month, 2);
          else if (count == 3)
            out_ += s_.ShortMonthNames[p_.month - 1];
          else
            out_ += s_.LongMonthNames[p_.month - 1];
          break;
        case 'D':
          i += count;
          if (count == 1)
            out_ += std::to_string(p_.day);
          else if (count == 2)
            out_ += Number(p_.day, 2);
          else if (count == 3)
            out_ += s_.ShortDayNames[p_.dayOfWeek - 1];
          else if (count == 4)
            out_ += s_.LongDayNames[p_.dayOfWeek - 1];
          else if (count == 5)
            Nested(s_.ShortDateFormat, level);
          else
            Nested(s_.LongDateFormat, level);
          break;
        case 'H': {
          i += count;
          int hour = p_.hour;
          // Looks ahead from behind the h letters, hence after i has moved. With a marker found,
          // hour 0 becomes 12, 12 stays 12 and 15 becomes 3.
          if (TwelveHourClock(format, i)) {
            hour %= 12;
            if (hour == 0) hour = 12;
          }
          out_ += count == 1 ? std::to_string(hour) : Number(hour, 2);
          break;
        }
        case 'N':
          i += count;
          out_ += count == 1 ? std::to_string(p_.minute) : Number(p_.minute, 2);
          break;
        case 'S':
          i += count;
          out_ += count == 1 ? std::to_string(p_.second) : Number(p_.second, 2);
          break;
        case 'Z':
          i += count;
          out_ += count <= 2 ? std::to_string(p_.msec) : Number(p_.msec, 3);
          break;
        case 'T':
          i += count;
          Nested(count == 1 ? s_.ShortTimeFormat : s_.LongTimeFormat, level);
          break;
        case 'C':
          i += count;
          Nested(s_.ShortDateFormat, level);
          // The blank belongs to the time, so a value at midnight ends right after the date.
          if (!p_.midnight) {
            out_ += ' ';
            Nested(s_.LongTimeFormat, level);
          }
          break;
        case 'A':
          i = AmPm(format, i);
          break;
        case '/':
          out_ += s_.DateSeparator;
          ++i;
          break;
        case ':':
          out_ += s_.TimeSeparator;
          ++i;
          break;
        case '\'':
        case '"': {
          // Only the same quote character closes the literal, so "o'clock" can stand in double
          // quotes. Without a closing quote the rest of the pattern is literal, and i stops at the
          // end instead of one past it.
          const std::size_t close = format.find(starter, i + 1);
          const std::size_t end = close == std::string_view::npos ? format.size() : close;
          out_.append(format.substr(i + 1, end - i - 1));
          i = end == format.size() ? end : end + 1;
          break;
        }
        default:
          // An unknown letter is written as it stands, one per turn, even when it is repeated.
          out_ += starter;
          ++i;
          break;
      }
    }
  }

  const std::string& text() const { return out_; }

 private:
  // The number of repetitions of the letter at i (case-insensitive); 1 for other characters.
  static std::size_t Count(std::string_view format, std::size_t i) {
    const char c = Upper(format[i]);
    if (c < 'A' || c > 'Z') return 1;
    std::size_t n = 1;
    while (i + n < format.size() && Upper(format[i + n]) == c) ++n;
    return n;
  }

  // Whether an am/pm marker follows position i before the next hour letter (outside quotes).
  static bool TwelveHourClock(std::string_view format, std::size_t i) {
    // The scan ends at the first unquoted h or a. An h means the marker belongs to a later hour;
    // an a decides the answer by whether a full marker starts there.
    bool quoted = false;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '\'' || c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == 'H' || c == 'h')) {
        return false;
      } else if (!quoted && (c == 'A' || c == 'a')) {
        return StartsWithNoCase(format, i, "AM/PM") || StartsWithNoCase(format, i, "A/P") ||
               StartsWithNoCase(format, i, "AMPM");
      }
    }
    return false;
  }

  // Writes the am/pm marker at i; returns the position after it.
  std::size_t AmPm(std::string_view format, std::size_t i) {
    // Noon counts as pm and midnight as am.
    const bool pm = p_.hour >= 12;
    if (StartsWithNoCase(format, i, "AM/PM")) {
      // The text is copied from the pattern to keep its case: offset 0 holds the two am letters
      // and offset 3 the two pm letters.
      out_.append(format.substr(pm ? i + 3 : i, 2));
      return i + 5;
    }
    if (StartsWithNoCase(format, i, "A/P")) {
      out_ += format[pm ? i + 2 : i];
      return i + 3;
    }
    if (StartsWithNoCase(format, i, "AMPM")) {
      out_ += pm ? s_.TimePMString : s_.TimeAMString;
      return i + 4;
    }
    // An a that starts no marker is plain text; moving on by one keeps the loop in Append going.
    out_ += format[i];
    return i + 1;
  }

  // The caller's pattern runs at level 0, so expansion reaches level 2 and a deeper request writes
  // nothing. This ends the recursion when a settings pattern names itself, such as a
  // ShortDateFormat containing "ddddd".
  void Nested(const std::string& format, int level) {
    if (level < 2) Append(format, level + 1);
  }

  const Parts& p_;
  const TFormatSettings& s_;
  std::string out_;
};

// ---- Reading --------------------------------------------------------------------------------

class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner. A failed ScanText or ScanSeparator puts
  // the position back, including blanks it skipped, so callers can try one alternative after
  // another.
  explicit Scanner(std::string_view text) : t_(text) {}

  void SkipBlanks() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
  }
  bool AtEnd() const { return pos_ >= t_.size(); }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }

  // One to four digits. Returns the digit count, 0 when none.
  int ScanNumber(int* value) {
    SkipBlanks();
    int n = 0;
    int v = 0;
    // A fifth digit stays unread. The caller then finds no separator or end of text there and
    // refuses, and v cannot overflow.
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9' && n < 4) {
      v = v * 10 + (t_[pos_++] - '0');
      ++n;
    }
    // Without digits *value keeps what the caller put there, though leading blanks have been
    // passed.
    if (n > 0) *value = v;
    return n;
  }

  // The text `what` here (any case), after blanks; moves past it when found.
  bool ScanText(std::string_view what) {
    const std::size_t save = pos_;
    SkipBlanks();
    if (StartsWithNoCase(t_, pos_, what)) {
      pos_ += what.size();
      return true;
    }
    pos_ = save;
    return false;
  }

  // The separator here, blanks before it allowed (unless the separator is itself a blank).
  bool ScanSeparator(std::string_view sep) {
    // An empty separator is never found. With an empty DateSeparator no date can be read, and with
    // an empty TimeSeparator a time is an hour only.
    if (sep.empty()) return false;
    const std::size_t save = pos_;
    // Skipping blanks first would swallow a separator that itself starts with a blank.
    if (sep[0] != ' ') SkipBlanks();
    if (t_.substr(pos_, sep.size()) == sep) {
      pos_ += sep.size();
      return true;
    }
    pos_ = save;
    return false;
  }

  // Digits here: a fraction of a second, up to three digits, as milliseconds.
  bool ScanFraction(int* msec) {
    int n = 0;
    int v = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      // A fourth digit is refused rather than rounded. Shorter fractions are scaled up afterwards:
      // "5" gives 500 and "25" gives 250.
      if (++n > 3) return false;
      v = v * 10 + (t_[pos_++] - '0');
    }
    if (n == 0) return false;
    while (n++ < 3) v *= 10;
    *msec = v;
    return true;
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
};

enum class DateOrder { kDMY, kMDY, kYMD };

// The first d, m or y outside quotes decides: "dd/mm/yyyy" is day first and "yyyy-mm-dd" year
// first. Quoted words are skipped so that their letters do not count; a pattern without these
// letters is read month first.
DateOrder OrderOf(const std::string& shortDate) {
  bool quoted = false;
  char quote = 0;
  for (char c : shortDate) {
    if (quoted) {
      if (c == quote) quoted = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quoted = true;
      quote = c;
      continue;
    }
    switch (Upper(c)) {
      case 'D':
        return DateOrder::kDMY;
      case 'M':
        return DateOrder::kMDY;
      case 'Y':
        return DateOrder::kYMD;
      default:
        break;
    }
  }
  return DateOrder::kMDY;
}

// Reads a date from the scanner's position and leaves whatever follows it to the caller. The
// output arguments are written only after the date has proved valid.
bool ScanDate(Scanner* s, const TFormatSettings& settings, int currentYear, int* year, int* month,
              int* day) {
  int n1 = 0, n2 = 0, n3 = 0;
  if (s->ScanNumber(&n1) == 0 || !s->ScanSeparator(settings.DateSeparator) ||
      s->ScanNumber(&n2) == 0) {
    return false;
  }
  // The default of 4 keeps the century step below away from currentYear when the text has only two
  // numbers.
  int yearDigits = 4;
  int y = currentYear, m = 0, d = 0;
  const DateOrder order = OrderOf(settings.ShortDateFormat);
  const std::size_t beforeThird = s->pos();
  if (s->ScanSeparator(settings.DateSeparator)) {
    yearDigits = s->ScanNumber(&n3);
    if (yearDigits == 0) return false;
    switch (order) {
      case DateOrder::kDMY:
        d = n1, m = n2, y = n3;
        break;
      case DateOrder::kMDY:
        m = n1, d = n2, y = n3;
        break;
      case DateOrder::kYMD:
        y = n1, m = n2, d = n3;
        yearDigits = 4;  // the first number was read as the year whatever its length
        break;
    }
  } else {
    s->set_pos(beforeThird);
    if (order == DateOrder::kDMY) {
      d = n1, m = n2;
    } else {
      // A year-first pattern without its year leaves month and day, so it shares the month-first
      // reading.
      m = n1, d = n2;
    }
  }
  if (yearDigits <= 2) {
    // Example with currentYear 2024 and window 50: base is 1974, so y first gets 1900. 80 becomes
    // 1980 and stays, while 30 becomes 1930, lies below base and moves to 2030. A window of 0 puts
    // the year in the current century.
    const int window = settings.TwoDigitYearCenturyWindow;
    const int base = currentYear - window;
    y += base / 100 * 100;
    if (window > 0 && y < base) y += 100;
  }
  if (!IsValidDate(y, m, d)) return false;
  *year = y;
  *month = m;
  *day = d;
  return true;
}

// Reads a time in the same way, with the marker before or after the numbers. Minutes and seconds
// that are left out stay 0, but a separator found must be followed by digits, so "14" is read and
// "14:" is not.
bool ScanTime(Scanner* s, const TFormatSettings& settings, int* hour, int* minute, int* second,
              int* msec) {
  // -1 means no marker was seen; 0 and 12 are the hours that am and pm add.
  int baseHour = -1;
  auto scanMarker = [&]() {
    // The settings' own texts come first; "AM" and "PM" are accepted whatever the settings hold.
    if (s->ScanText(settings.TimeAMString) || s->ScanText("AM")) {
      baseHour = 0;
    } else if (s->ScanText(settings.TimePMString) || s->ScanText("PM")) {
      baseHour = 12;
    }
  };
  scanMarker();
  int h = 0, n = 0, sec = 0, ms = 0;
  if (s->ScanNumber(&h) == 0) return false;
  if (s->ScanSeparator(settings.TimeSeparator)) {
    if (s->ScanNumber(&n) == 0) return false;
    if (s->ScanSeparator(settings.TimeSeparator)) {
      if (s->ScanNumber(&sec) == 0) return false;
      if (s->ScanSeparator(settings.DecimalSeparator) && !s->ScanFraction(&ms)) return false;
    }
  }
  // A marker in front rules out a second one behind. In "AM 3 PM" the last word stays unread and
  // the caller refuses the text.
  if (baseHour < 0) scanMarker();
  if (baseHour >= 0) {
    if (h == 0 || h > 12) return false;
    // Twelve counts as hour 0 of its half day: 12 AM becomes 0, 12 PM becomes 12 and 3 PM becomes
    // 15.
    if (h == 12) h = 0;
    h += baseHour;
  }
  if (!IsValidTime(h, n, sec, ms)) return false;
  *hour = h;
  *minute = n;
  *second = sec;
  *msec = ms;
  return true;
}

[[noreturn]] void Refuse(std::string_view text, const char* what) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings) {
  Parts p;
  // The finite test comes first so that NaN and infinities do not reach the decoder.
  if (!std::isfinite(value) ||
      !DecodeDateTime(value, &p.year, &p.month, &p.day, &p.hour, &p.minute, &p.second, &p.msec)) {
    // Default settings keep the message independent of the settings passed in.
    TFormatSettings plain;
    throw EConvertError("Invalid date and time value " + FloatToStr(value, plain));
  }
  p.dayOfWeek = DayOfWeek(value);
  // Tested on the decoded parts, so midnight means that every field which can be printed is zero.
  p.midnight = p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0;
  DateTimeWriter writer(p, settings);
  writer.Append(format.empty() ? std::string_view("c") : format, 0);
  return writer.text();
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
  return FormatDateTime(format, value, *CurrentFormatSettings());
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings) {
  // Five d letters stand for ShortDateFormat, so this text follows the settings rather than a
  // fixed layout.
  return FormatDateTime("ddddd", value, settings);
}
std::string DateToStr(TDateTime value) { return DateToStr(value, *CurrentFormatSettings()); }

std::string TimeToStr(TDateTime value, const TFormatSettings& settings) {
  return FormatDateTime("tt", value, settings);
}
std::string TimeToStr(TDateTime value) { return TimeToStr(value, *CurrentFormatSettings()); }

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
  return FormatDateTime("c", value, settings);
}
std::string DateTimeToStr(TDateTime value) {
  return DateTimeToStr(value, *CurrentFormatSettings());
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own structure; localtime would share a static one between
  // threads.
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

bool TryStrToDate(std::string_view text, TDateTime* value, const TFormatSettings& settings,
                  int currentYear) {
  Scanner s(text);
  int y = 0, m = 0, d = 0;
  if (!ScanDate(&s, settings, currentYear, &y, &m, &d)) return false;
  s.SkipBlanks();
  // The whole text must be used up: a date followed by a time is refused here.
  if (!s.AtEnd()) return false;
  return TryEncodeDate(y, m, d, value);
}

bool TryStrToDate(std::string_view text, TDateTime* value, const TFormatSettings& settings) {
  return TryStrToDate(text, value, settings, CurrentYear());
}

bool TryStrToDate(std::string_view text, TDateTime* value) {
  return TryStrToDate(text, value, *CurrentFormatSettings());
}

bool TryStrToTime(std::string_view text, TDateTime* value, const TFormatSettings& settings) {
  Scanner s(text);
  int h = 0, n = 0, sec = 0, ms = 0;
  if (!ScanTime(&s, settings, &h, &n, &sec, &ms)) return false;
  s.SkipBlanks();
  if (!s.AtEnd()) return false;
  return TryEncodeTime(h, n, sec, ms, value);
}

bool TryStrToTime(std::string_view text, TDateTime* value) {
  return TryStrToTime(text, value, *CurrentFormatSettings());
}

bool TryStrToDateTime(std::string_view text, TDateTime* value, const TFormatSettings& settings,
                      int currentYear) {
  Scanner s(text);
  int y = 0, m = 0, d = 0;
  // The date is tried first. "10:30" fails there when the date separator is "/", and the call at
  // the end starts again from the beginning of the text with a new scanner.
  if (ScanDate(&s, settings, currentYear, &y, &m, &d)) {
    s.SkipBlanks();
    int h = 0, n = 0, sec = 0, ms = 0;
    // A date alone is accepted and gets no time part.
    if (s.AtEnd()) return TryEncodeDate(y, m, d, value);
    if (ScanTime(&s, settings, &h, &n, &sec, &ms)) {
      s.SkipBlanks();
      if (s.AtEnd()) return TryEncodeDateTime(y, m, d, h, n, sec, ms, value);
    }
  }
  return TryStrToTime(text, value, settings);
}

bool TryStrToDateTime(std::string_view text, TDateTime* value, const TFormatSettings& settings) {
  return TryStrToDateTime(text, value, settings, CurrentYear());
}

bool TryStrToDateTime(std::string_view text, TDateTime* value) {
  return TryStrToDateTime(text, value, *CurrentFormatSettings());
}

TDateTime StrToDate(std::string_view text, const TFormatSettings& settings) {
  TDateTime v = 0;
  // Refuse does not return, so v is returned only after a successful read.
  if (!TryStrToDate(text, &v, settings)) Refuse(text, "date");
  return v;
}
TDateTime StrToDate(std::string_view text) { return StrToDate(text, *CurrentFormatSettings()); }

TDateTime StrToTime(std::string_view text, const TFormatSettings& settings) {
  TDateTime v = 0;
  if (!TryStrToTime(text, &v, settings)) Refuse(text, "time");
  return v;
}
TDateTime StrToTime(std::string_view text) { return StrToTime(text, *CurrentFormatSettings()); }

TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings) {
  TDateTime v = 0;
  if (!TryStrToDateTime(text, &v, settings)) Refuse(text, "date and time");
  return v;
}
TDateTime StrToDateTime(std::string_view text) {
  return StrToDateTime(text, *CurrentFormatSettings());
}

}  // namespace platform
