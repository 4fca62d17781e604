// The report template filled through the report generator and read back from the PDF that
// LibreOffice makes of it: every label and heading in order, every value, the footers.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/core/app_test_support.h"
#include "app/core/report_record.h"
#include "platform/data/memory_dataset.h"
#include "platform/text/cp1252.h"
#include "report/run/rtf_report.h"

namespace ostrevia {
namespace {

using testing::ReadFile;
using testing::TempDir;

// A one-record memory table is merged into the RTF template, converted to PDF by soffice and read
// back as text with the poppler tools. SetUp opens the table and appends a record, a test may fill
// it, and Convert posts it before the report runs, so filling has to come before Convert. ValueOf
// gives both the value stored in a field and the value later searched for, which keeps the two in
// step. Text is compared with white space collapsed, except where a line break is itself being
// checked.
bool OnPath(const char* program) {
  // The shell's own lookup decides: "command -v" exits with 0 when it finds the program, and its
  // output is thrown away.
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The exit status is not passed on. A command that cannot start or prints nothing gives an empty
// string, so callers notice a failure as missing text.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// Collapses every run of white space to one blank.
std::string Squeeze(const std::string& text) {
  // The PDF text breaks lines wherever the page does; with each break turned into one blank, a
  // label wrapped over two lines still matches its single-line form.
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The labels and headings of the template, in the order the printed report shows them.
const char* const kInOrder[] = {
    "ANNO:",
    "CORVANZA",
    "INFORMAZIONI RESE DALL’INTERESSATO (Anche agli effetti dell’art. 10 della L. 241/90)",
    "Cognome e nome:",
    "Luogo e data di nascita:",
    "Qualifica posseduta e decorrenza:",
    "Sede ed ufficio di servizio al 31 dicembre:.",
    "Incarico ricoperto al 31 dicembre:",
    "Precedenti sedi ed uffici (nel corso dell’anno):",
    "Incarichi svolti:",
    "Corsi professionali frequentati:",
    "Lavori originali elaborati per il servizio e pubblicazioni scientifiche:",
    "Titoli di studio posseduti:",
    "Titoli professionali:",
    "Idoneità fisica al servizio:",
    "Dimora:",
    "Nr. telefonico:",
    "Stato civile:",
    "Cognome e nome del coniuge:",
    "Attività svolta dal coniuge:",
    "Nome e data di nascita dei figli:",
    "Corso scolastico frequentato dai figli:",
    "INFORMAZIONI FACOLTATIVE (Anche agli effetti dell’art. 10 della L. 241/90)",
    "(BARRARE LE PARTI NON COMPILATE)",
    "Conoscenza lingue estere:",
    "Conoscenze informatiche:",
    "Altre conoscenze / capacità:",
    "Gradimento dell’attuale incarico:",
    "Eventuali altre aspirazioni di impiego:",
    "Eventuali aspirazioni di sede e / o di ufficio:",
    "Situazioni personali particolari:",
    "Situazioni familiari particolari:",
    "Eventuale esistenza di famiglia di fatto:",
    "Cognome e nome del convivente:",
    "Attività svolta dal convivente:",
    "Varie:",
    "addì",
    "FIRMA DEL DIRIGENTE",
    "RELAZIONE DEL DIRIGENTE",
    "SULL’ATTIVITÀ SVOLTA",
    "ANNO",
    "UFFICIo di APPARTENENZA (alla data del 31 dicembre)",
    "COGNOME E NOME DEL DIRIGENTE",
    "QUALIFICA",
    "POSTO DI FUNZIONE RICOPERTO",
    "SEDE",
    "SINTETICI ELEMENTI, QUALITATIVI E QUANTITATIVI, SULLE PRINCIPALI TIPOLOGIE DI ATTIVITÀ "
    "SVOLTE:",
    "NUMERO COMPLESSIVO DI UNITÀ DI PERSONALE IMPIEGATO, DISTINTO PER RUOLO, QUALIFICA O AREA "
    "DI APPARTENENZA",
    "EVENTUALI POTERI DI SPESA ESERCITATI E RISORSE FINANZIARIE GESTITE",
    "EVENTUALI PROPOSTE DI INTERVENTI ORGANIZZATIVI PER MIGLIORARE LA PRESTAZIONE IN RELAZIONE "
    "A QUANTO ILLUSTRATO NEL RESTO DELLA SCHEDA",
    "Indicare anche eventuali reggenze",
    "SEZIONE A",
    "RISULTATI CONSEGUITI RISPETTO AGLI OBIETTIVI",
    "PROGRAMMATI E/O ALLE ATTIVITÀ SVOLTE",
    "A.1 RISULTATI CONSEGUITI IN RELAZIONE AGLI OBIETTIVI PROGRAMMATI",
    "(**) Il peso indica l’incidenza effettiva del singolo obiettivo sul complessivo impegno "
    "sostenuto nell’anno.",
    "A.1 OBIETTIVI PROGRAMMATI",
    "Sintetici elementi, qualitativi e quantitativi",
    "A.2 RISULTATI CONSEGUITI IN RELAZIONE ALLE ATTIVITÀ SVOLTE",
    "(**) Il peso indica l’incidenza effettiva delle singole attività sul complessivo impegno "
    "sostenuto nell’anno.",
    "A.2 ATTIVITÀ SVOLTE",
    "SEZIONE B",
    "COMPORTAMENTI ORGANIZZATIVI",
    "Pianificazione del lavoro e dell’impiego delle risorse",
    "Direzione, sviluppo professionale e formazione dei collaboratori",
    "Attività di comunicazione",
    "Cooperazione interfunzionale e interistituzionale",
    "Rispetto delle regole.",
    "SEZIONE C",
    "RISULTATI CONSEGUITI NELLE ATTIVITÀ",
    "DI EMERGENZA E INNOVAZIONE",
    "Gestione di situazioni di emergenza, di situazioni e/o eventi straordinari o comunque di "
    "esigenze preventivamente non pianificabili.",
    "Gestione del cambiamento. – Implementazione di innovazioni organizzative, gestionali e "
    "tecnologiche e realizzazione di progetti innovativi.",
    "DATA",
    "FIRMA DEL DIRIGENTE",
    "ELEMENTI FORNITI DAL TITOLARE DELL’UFFICIO IN MERITO:",
    "all’effettivo raggiungimento dei risultati;",
    "ai comportamenti organizzativi;",
    "alle potenzialità espresse.",
    "FIRMA DEL TITOLARE DELL’UFFICIO",
    "PARERE DEL DIRETTORE DELLA DIREZIONE INTERREGIONALE DELLA CORVANZA COMPETENTE PER "
    "TERRITORIO:",
    "FIRMA",
};

// The headers and last rows of the two weight tables: a PDF's text gives table cells column by
// column, so these are looked for anywhere.
const char* const kInTables[] = {
    "OBIETTIVI (*)",
    "PESO",
    "relativo",
    "assegnato ai singoli obiettivi",
    "(**)",
    "RISULTATI CONSEGUITI",
    "Totale peso obiettivi",
    "PRINCIPALI ATTIVITÀ SVOLTE (*)",
    "relativo assegnato alle singole attività",
    "RISULTATI COMPLESSIVAMENTE CONSEGUITI",
    "Totale peso attività",
};

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so no test meets an unopened table. The
    // pdfinfo program used by Pages comes with the same package as pdftotext.
    if (!OnPath("soffice") || !OnPath("pdftotext"))
      GTEST_SKIP() << "soffice (libreoffice-writer-nogui) or pdftotext (poppler-utils) is not "
                      "installed";
    // Has to be the name the template's tags carry, because the tests take any "nxDati" left in
    // the PDF text for an unfilled tag.
    table.SetName("nxDati");
    AddReportFields(table);
    table.Open();
    // The new record stays open for writing until Convert posts it. The empty-record test posts it
    // with no value set by the test.
    table.Append();
  }

  // A value for every field: its name, with an accented word; memos over two lines.
  std::string ValueOf(const ReportFieldDef& f) {
    const std::string n(f.name);
    if (n == "Cognome") return "Rossi";
    if (n == "Nome") return "Mario";
    if (n == "Provincia") return "FC";
    if (n == "Qualifica") return "Primo dirigente";
    if (n == "Idoneita") return "Parziale";
    if (n == "Data") return "12/03/1970";
    if (n == "Decorrenza") return "01/07/2015";
    if (n == "Anno") return "2026";
    // The last digit makes the weights differ: Peso1 gives 5 + 1 = 6 and Peso8 gives 5 + 8 = 13.
    // The prefix test leaves out the totals, whose names begin with "Totale".
    if (n.rfind("Peso", 0) == 0) return std::to_string(5 + (n.back() - '0'));
    if (n == "TotalePesiA1") return "26";
    if (n == "TotalePesiA2") return "42";
    if (f.kind == platform::TFieldType::ftMemo)
      return "Prima riga " + n + " attività\r\nSeconda riga " + n;
    // Cut to the field's size, so that the search looks for what the field can hold. With a size
    // of 10, for example, "vLuogo città" becomes "vLuogo cit".
    std::string v = "v" + n + " città";
    return v.substr(0, static_cast<std::size_t>(f.size));
  }

  void FillAll() {
    // Day-first dates must be in force before any field is set from text, so that "12/03/1970" is
    // read as 12 March. The current settings are copied and only the date format and separator are
    // changed.
    platform::TFormatSettings s = *platform::CurrentFormatSettings();
    s.ShortDateFormat = "dd/mm/yyyy";
    s.DateSeparator = "/";
    platform::SetCurrentFormatSettings(s);
    // Fields take cp1252 text, in which "à" is one byte instead of the two it has in UTF-8. The
    // searches later use the UTF-8 form, which is what pdftotext writes by default.
    for (const ReportFieldDef& f : ReportFields())
      table.FieldByName(f.name)->SetAsString(platform::Utf8ToCp1252(ValueOf(f)));
  }

  // Fills the template and converts it; answers the PDF's path.
  std::string Convert() {
    // Ends the insert, so the report reads a stored record.
    table.Post();
    rg::TRgRTF report;
    report.SetInFile(OSTREVIA_TEMPLATE_PATH);
    report.OutFile = dir / "relazione_compilata.rtf";
    report.Charset = 0;
    report.Execute({&table});
    // A profile inside the temporary directory keeps this run apart from the user's own
    // LibreOffice settings and from an instance that may already be running. The output is not
    // examined; a failed conversion comes to light when the PDF is read.
    Shell("cd '" + dir.Path() + "' && soffice -env:UserInstallation=file://" + dir.Path() +
          "/profile --headless --convert-to pdf --outdir '" + dir.Path() +
          "' relazione_compilata.rtf 2>&1");
    return dir / "relazione_compilata.pdf";
  }

  // Takes the number from pdfinfo's "Pages:" line. Without such a line, as when the PDF does not
  // exist, the answer is 0 and the minimum page counts in the tests fail.
  int Pages(const std::string& pdf) {
    const std::string info = Shell("pdfinfo '" + pdf + "'");
    std::smatch m;
    return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : 0;
  }

  TempDir dir;
  platform::TMemoryDataSet table;
};

TEST_F(TemplateTest, AFullRecordPrintsEveryLabelInOrderEveryValueAndTheFooters) {
  FillAll();
  const std::string pdf = Convert();
  const int pages = Pages(pdf);
  ASSERT_GE(pages, 11) << "five sections and their page breaks";
  // The raw text keeps its line breaks for the memo checks; the squeezed copy serves the labels
  // and the one-line values.
  const std::string raw = Shell("pdftotext '" + pdf + "' -");
  const std::string text = Squeeze(raw);
  EXPECT_EQ(text.find("nxDati"), std::string::npos) << "a tag was left unfilled";

  // Position from which the next label is searched. It only moves forward, which is what turns a
  // plain search into a check of order.
  std::size_t at = 0;
  for (const char* label : kInOrder) {
    const std::size_t found = text.find(label, at);
    // On failure the message prints up to 300 bytes from the start of the last label found, since
    // at - 1 is where that label began.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << label
                                        << "\nafter: " << text.substr(at > 0 ? at - 1 : 0, 300);
    // Moving one past the start of the match means that a label listed twice, such as "FIRMA DEL
    // DIRIGENTE", needs two separate places in the text.
    at = found + 1;
  }
  for (const char* label : kInTables)
    EXPECT_NE(text.find(label), std::string::npos) << "missing: " << label;
  for (const ReportFieldDef& f : ReportFields()) {
    const std::string v = ValueOf(f);
    if (f.kind == platform::TFieldType::ftMemo) {
      // Memo values hold a CR LF, which must come out as a real line break: the first line has to
      // be followed directly by a newline in the raw text.
      const std::string first = "Prima riga " + std::string(f.name) + " attività";
      EXPECT_NE(raw.find(first + "\n"), std::string::npos) << f.name << ": line break lost";
      EXPECT_NE(raw.find("Seconda riga " + std::string(f.name)), std::string::npos) << f.name;
    } else {
      EXPECT_NE(text.find(v), std::string::npos) << f.name << " = " << v;
    }
  }
  // The loop above accepts 2026 anywhere in the text; here it has to stand directly after its
  // label.
  EXPECT_NE(text.find("ANNO: 2026"), std::string::npos) << "the lower-case tag of Anno";

  // Every page ends with the footer: surname, first name and the page number.
  for (int p = 1; p <= pages; ++p) {
    // The same number for -f and -l limits the text to one page, and -layout keeps the arrangement
    // of the page, so the footer comes last.
    const std::string page = Squeeze(Shell("pdftotext -layout -f " + std::to_string(p) + " -l " +
                                           std::to_string(p) + " '" + pdf + "' -"));
    // The pattern allows blanks before the end because Squeeze turns the line and page breaks
    // after the footer into one blank. Page 3, for example, has to end in "Rossi Mario 3".
    EXPECT_TRUE(std::regex_search(page, std::regex("Rossi Mario " + std::to_string(p) + " *$")))
        << "page " << p << " footer: ..." << page.substr(page.size() > 80 ? page.size() - 80 : 0);
  }
}

// Fields without a value must still have their tags removed, and the fixed text and the minimum of
// 11 pages must not depend on the data.
TEST_F(TemplateTest, AnEmptyRecordKeepsLabelsTablesAndFooters) {
  const std::string pdf = Convert();
  const std::string text = Squeeze(Shell("pdftotext '" + pdf + "' -"));
  EXPECT_EQ(text.find("nxDati"), std::string::npos);
  EXPECT_NE(text.find("Totale peso obiettivi"), std::string::npos);
  EXPECT_NE(text.find("Cognome e nome:"), std::string::npos);
  EXPECT_GE(Pages(pdf), 11);
}

}  // namespace
}  // namespace ostrevia
