// Locale collation of text key fields: the locale identifier rule, the Italian collation and
// the comparison options.
#include "storage/key/collation.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/text/cp1252.h"
#include "tests/storage/key/key_test_support.h"

namespace tessera {
namespace {

using keytest::KeyFieldDef;
using keytest::SingleFieldTable;

// Checks collation from the bottom up: identifiers to locale names and back, then TnxCollation on
// decoded UTF-32 text, then whole keys built and compared by the key engine. Expected results are
// -1, 0 or 1, and many cases are also run with the operands swapped, where the sign must flip. The
// Italian tests need this locale installed; they assert the collation's name or a successful
// setlocale first, because a missing locale would otherwise show up as a puzzling wrong order.
// Tests that depend on the process locale hold a ProcessCollation for as long as they need it.
constexpr const char* kItalian = "it_IT.UTF-8";

// Sets the process's collation locale for one test and restores it afterwards.
class ProcessCollation {
 public:
  // The name is copied into a string before the body runs, since the buffer setlocale returns may
  // be overwritten by the next call.
  explicit ProcessCollation(const char* name) : saved_(std::setlocale(LC_COLLATE, nullptr)) {
    // A failed setlocale returns null and leaves the locale as it was, so the destructor then
    // merely sets the same name again. Tests must check ok() before relying on the locale.
    ok_ = std::setlocale(LC_COLLATE, name) != nullptr;
  }
  ~ProcessCollation() { std::setlocale(LC_COLLATE, saved_.c_str()); }
  // A copy would restore the saved locale a second time, at the end of its own life, possibly in
  // the middle of another test's setting.
  ProcessCollation(const ProcessCollation&) = delete;
  ProcessCollation& operator=(const ProcessCollation&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

TEST(LocaleIdTest, IdentifiersMapToLocaleNames) {
  struct Case {
    int32_t id;
    const char* name;
  };
  // The low ten bits of an identifier hold the language and the bits above them the variant:
  // 0x0C10 is language 0x10 (Italian), variant 3. That is why it can fall back to it_IT, while
  // 0x7777 matches no language here and gives "C".
  const Case cases[] = {
      {0x0410, "it_IT"}, {0x0810, "it_CH"}, {0x0409, "en_US"}, {0x0809, "en_GB"},
      {0x0407, "de_DE"}, {0x0C10, "it_IT"},  // an Italian variant without an entry
      {0x0010, "it_IT"},                     // the Italian neutral identifier
      {0x007F, "C"},     {0x7777, "C"},      // invariant, unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocaleNameForId(c.id), c.name) << std::hex << c.id;
  }
  struct NameCase {
    const char* name;
    int32_t id;
  };
  // The encoding suffix has no influence. A known language with an unlisted country gives the
  // neutral identifier (it_SM to 0x0010), and an unknown language gives the invariant one.
  const NameCase names[] = {
      {"it_IT.UTF-8", 0x0410}, {"it_IT", 0x0410}, {"en_GB.utf8", 0x0809}, {"it_SM.UTF-8", 0x0010},
      {"C", 0x007F},           {"POSIX", 0x007F}, {"C.UTF-8", 0x007F},    {"xx_YY.UTF-8", 0x007F},
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(LocaleIdForName(c.name), c.id) << c.name;
  }
}

TEST(LocaleIdTest, DefaultIdentifiersStandForTheProcessLocale) {
  ProcessCollation italian(kItalian);
  ASSERT_TRUE(italian.ok()) << kItalian << " must be installed (scripts/setup.sh)";
  for (int32_t id : {kLocaleSystemDefault, kLocaleUserDefault, kLocaleNeutral}) {
    EXPECT_EQ(ResolveLocaleId(id), kLocaleItalian) << id;
    EXPECT_EQ(LocaleNameForId(id), "it_IT");
  }
  // A concrete identifier passes through unchanged, even while the process locale is Italian.
  EXPECT_EQ(ResolveLocaleId(kLocaleEnglishUS), kLocaleEnglishUS);
  // An extended text key field keeping the stored default reports the actual identifier.
  auto table = SingleFieldTable({TnxFieldType::nxtShortString, 10},
                                KeyFieldDef().WithLocale(kLocaleSystemDefault));
  EXPECT_EQ(table->Engine().KeyFieldEngine(0).Locale(), kLocaleItalian);
  EXPECT_TRUE(table->Engine().KeyFieldEngine(0).HasLocale());
  {
    // The inner guard ends before the outer one and puts Italian back. The changed answer also
    // shows that the default is looked up at the time of the call.
    ProcessCollation c("C");
    EXPECT_EQ(ResolveLocaleId(kLocaleSystemDefault), kLocaleInvariant);
  }
}

// By code point "B" (0x42) precedes "a" (0x61), and a grave (0xE0) follows "b" (0x62); a language
// collation would reverse both.
TEST(CollationTest, UnavailableLocalesFallBackToCodePointOrder) {
  const TnxCollation invariant(kLocaleInvariant, {});
  EXPECT_EQ(invariant.LocaleName(), "C.UTF-8");
  EXPECT_EQ(invariant.Compare(U"B", U"a"), -1);
  EXPECT_EQ(invariant.Compare(U"\u00e0", U"b"), 1);
  const TnxCollation unknown(0x7777, {});
  EXPECT_EQ(unknown.LocaleName(), "C.UTF-8");
}

struct CollationCase {
  const char* name;
  TnxCollationFlags flags;
  const char* a;  // UTF-8
  const char* b;
  int expected;
};

// Decodes up to the first malformed sequence and returns what came before it. The loop ends only
// because DecodeUtf8 moves pos forward on success.
std::u32string Utf32(const char* utf8) {
  std::u32string out;
  std::string_view text(utf8);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (!platform::DecodeUtf8(text, &pos, &c)) break;
    out.push_back(c);
  }
  return out;
}

class ItalianCollationTest : public ::testing::TestWithParam<CollationCase> {};

TEST_P(ItalianCollationTest, ComparesLikeTheLocale) {
  const CollationCase& c = GetParam();
  const TnxCollation collation(kLocaleItalian, c.flags);
  // Stops here if the locale fell back to C.UTF-8, where some cases would still pass by chance.
  ASSERT_EQ(collation.LocaleName(), kItalian) << kItalian << " must be installed";
  EXPECT_EQ(collation.Compare(Utf32(c.a), Utf32(c.b)), c.expected);
  EXPECT_EQ(collation.Compare(Utf32(c.b), Utf32(c.a)), -c.expected);
}

// Each constant below switches on one option and leaves the rest at their defaults, so a differing
// result can be put down to that option.
constexpr TnxCollationFlags kPlain{};
constexpr TnxCollationFlags kIgnoreCase{.ignoreCase = true};
constexpr TnxCollationFlags kIgnoreNonSpace{.ignoreNonSpace = true};
constexpr TnxCollationFlags kIgnoreSymbols{.ignoreSymbols = true};
constexpr TnxCollationFlags kIgnoreWidth{.ignoreWidth = true};
constexpr TnxCollationFlags kIgnoreKana{.ignoreKanaType = true};
constexpr TnxCollationFlags kStringSort{.stringSort = true};

// Accents count only once the base letters tie: "perché" follows "perche" but precedes "perchi",
// as e sorts before i. In word sort, "co-op" is first read as "coop", so it follows "coo"; against
// "coop" itself the hyphen breaks the tie. String sort compares the hyphen with the second "o" and
// puts "co-op" first. Ignoring symbols keeps spaces: "deluca" against "de luca" gives 1.
const CollationCase kItalianCases[] = {
    {"AThenAGrave", kPlain, "a", "\u00e0", -1},
    {"AGraveThenB", kPlain, "\u00e0", "b", -1},
    {"AccentAfterBaseWord", kPlain, "perche", "perch\u00e9", -1},
    {"AccentBeforeLaterLetter", kPlain, "perch\u00e9", "perchi", -1},
    {"LowerBeforeUpper", kPlain, "a", "A", -1},
    {"CaseAfterLetters", kPlain, "A", "b", -1},
    {"Equal", kPlain, "citt\u00e0", "citt\u00e0", 0},
    {"IgnoreCase", kIgnoreCase, "ROSSI", "rossi", 0},
    {"IgnoreCaseKeepsAccents", kIgnoreCase, "CITT\u00c0", "citta", 1},
    {"IgnoreNonSpace", kIgnoreNonSpace, "citt\u00e0", "citta", 0},
    {"IgnoreNonSpaceCombining", kIgnoreNonSpace, "cittа\u0300", "citta", 1},  // Cyrillic a
    {"IgnoreNonSpaceCombiningLatin", kIgnoreNonSpace, "citta\u0300", "citta", 0},
    {"IgnoreSymbols", kIgnoreSymbols, "de.luca", "de luca!", 1},
    {"IgnoreSymbolsDropsPunctuation", kIgnoreSymbols, "o'neil", "oneil", 0},
    {"IgnoreWidth", kIgnoreWidth, "\uff21\uff22", "AB", 0},
    {"WidthMattersOtherwise", kPlain, "\uff21\uff22", "AB", 1},
    {"IgnoreKanaType", kIgnoreKana, "\u30ab", "\u304b", 0},
    {"WordSortIgnoresHyphens", kPlain, "co-op", "coo", 1},
    {"WordSortHyphenOnlyBreaksTies", kPlain, "co-op", "coop", -1},
    {"WordSortKeepsOtherSymbols", kPlain, "a.b", "aa", -1},
    {"SpaceBeforeLetters", kPlain, "de luca", "dea", -1},
    {"WordSortApostrophe", kPlain, "d'amico", "dam", 1},
    {"StringSortHyphenIsASymbol", kStringSort, "co-op", "coo", -1},
};

// The name field becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Italian, ItalianCollationTest, ::testing::ValuesIn(kItalianCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Text key fields with a locale: Windows-1252 bytes and UTF-16 units through the collation.
TEST(LocaleKeyFieldTest, ItalianKeysPutAGraveBetweenAAndB) {
  struct Case {
    TnxFieldType type;
    int32_t units;
  };
  const Case types[] = {{TnxFieldType::nxtChar, 0},
                        {TnxFieldType::nxtShortString, 8},
                        {TnxFieldType::nxtNullString, 8},
                        {TnxFieldType::nxtWideChar, 0},
                        {TnxFieldType::nxtWideString, 8}};
  for (const Case& t : types) {
    SCOPED_TRACE(FieldTypeName(t.type));
    const bool wide = t.type == TnxFieldType::nxtWideChar || t.type == TnxFieldType::nxtWideString;
    // Gives the same letter in the form the field type takes: a Windows-1252 byte or a UTF-16
    // unit. The return type is spelled out because the two branches return different string types.
    auto value = [&](char cp1252, char16_t unit) -> TnxFieldValue {
      if (wide) return std::u16string(1, unit);
      return std::string(1, cp1252);
    };
    auto italian = SingleFieldTable({t.type, t.units}, KeyFieldDef().WithLocale(kLocaleItalian));
    ASSERT_NE(italian->Engine().KeyFieldEngine(0).Collation(), nullptr);
    ASSERT_EQ(italian->Engine().KeyFieldEngine(0).Collation()->LocaleName(), kItalian);
    const auto a = italian->Key(italian->RecordWith(0, value('a', u'a')));
    const auto aGrave = italian->Key(italian->RecordWith(0, value('\xE0', u'\u00e0')));
    const auto b = italian->Key(italian->RecordWith(0, value('b', u'b')));
    EXPECT_EQ(italian->Compare(a, aGrave), -1);
    EXPECT_EQ(italian->Compare(aGrave, b), -1);
    EXPECT_EQ(italian->Compare(a, b), -1);
    // Wide fields are left out because without a locale of their own they still collate by the
    // default locale, so they offer no ordinal order to contrast with.
    if (!wide) {
      // Without a locale the byte 0xE0 sorts after 'b'.
      auto ordinal = SingleFieldTable({t.type, t.units});
      // A null collation means plain byte order: 0xE0 (224) against 'b' (98) gives 1, the reverse
      // of the Italian result.
      EXPECT_EQ(ordinal->Engine().KeyFieldEngine(0).Collation(), nullptr);
      const auto oGrave = ordinal->Key(ordinal->RecordWith(0, value('\xE0', u'\u00e0')));
      const auto ob = ordinal->Key(ordinal->RecordWith(0, value('b', u'b')));
      EXPECT_EQ(ordinal->Compare(oGrave, ob), 1);
    }
  }
}

TEST(LocaleKeyFieldTest, LocaleComparisonHonoursCaseAndPartialLength) {
  auto table = SingleFieldTable({TnxFieldType::nxtShortString, 12},
                                KeyFieldDef().WithLocale(kLocaleItalian, {.ignoreCase = true}));
  ASSERT_EQ(table->Engine().KeyFieldEngine(0).Collation()->LocaleName(), kItalian);
  // 0xC0 and 0xE0 are the upper and lower case a grave in Windows-1252, so ignoring case has to
  // work beyond ASCII.
  const auto upper = table->Key(table->RecordWith(0, std::string("CITT\xC0")));
  const auto lower = table->Key(table->RecordWith(0, std::string("citt\xE0")));
  EXPECT_EQ(table->Compare(upper, lower), 0);
  // A partial search key of 3 characters matches every value starting with them.
  const auto search = table->Key(table->RecordWith(0, std::string("CITofolo")), 1, 3);
  // The search key was built with field count 1 and partial length 3, so it holds just "CIT".
  // Passing the same two numbers here limits the stored value to "cit", giving 0; the whole
  // comparison below sees "CIT" as a shorter prefix and gives -1.
  EXPECT_EQ(table->Compare(search, lower, 1, 3), 0);
  EXPECT_EQ(table->Compare(search, lower), -1);
}

// Wide text without a locale of its own collates by the default locale and may ignore case.
TEST(LocaleKeyFieldTest, WideTextUsesTheDefaultLocaleWithItsCaseOption) {
  // Must stay in force while the tables are used, since their fields take the locale from the
  // process.
  ProcessCollation italian(kItalian);
  ASSERT_TRUE(italian.ok()) << kItalian << " must be installed (scripts/setup.sh)";
  struct Case {
    bool ignoreCase;
    const char16_t* a;
    const char16_t* b;
    int expected;
  };
  // With case significant, "ROSSI" follows "rossi" because lower case sorts first on a tie; code
  // point order would give -1.
  const Case cases[] = {
      {true, u"ROSSI", u"rossi", 0},
      {false, u"ROSSI", u"rossi", 1},
      {true, u"CITT\u00c0", u"citt\u00e0", 0},
      {false, u"\u00e0", u"b", -1},  // by the locale, not by code point
  };
  for (const Case& c : cases) {
    auto table = SingleFieldTable({TnxFieldType::nxtWideString, 8},
                                  KeyFieldDef().WithIgnoreCase(c.ignoreCase));
    const TnxCompositeKeyFieldEngine& field = table->Engine().KeyFieldEngine(0);
    // HasLocale tells whether the field was given a locale, whereas Locale reports the one in
    // effect, so the two differ here.
    EXPECT_FALSE(field.HasLocale());
    EXPECT_EQ(field.Locale(), kLocaleItalian);
    const auto a = table->Key(table->RecordWith(0, std::u16string(c.a)));
    const auto b = table->Key(table->RecordWith(0, std::u16string(c.b)));
    EXPECT_EQ(table->Compare(a, b), c.expected);
    EXPECT_EQ(table->Compare(b, a), -c.expected);
  }
}

}  // namespace
}  // namespace tessera
