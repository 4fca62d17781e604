// Templates written by LibreOffice Writer (lo/*.fodt saved as lo/*.rtf, see make_lo_fixtures.sh),
// filled as a user's report would be: every output is checked balanced and for its RTF, then all
// outputs are opened by LibreOffice in one call and their text and pictures read back from the
// PDFs it makes. The LibreOffice part is skipped where soffice or poppler-utils is missing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/time/date_time.h"
#include "platform/data/memory_dataset.h"
#include "platform/graphics/graphics_fixtures.h"
#include "platform/locale/format_settings.h"
#include "report/report_test_util.h"
#include "report/run/rtf_report.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using platform::TFieldType;
using platform::TMemoryDataSet;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 512> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  pclose(pipe);
  return output;
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The sizes (pixels) of the pictures of a PDF, as `pdfimages -list` gives them, with the
// horizontal resolution they are shown at.
std::vector<std::array<int, 3>> ImagesOf(const fs::path& pdf) {
  std::vector<std::array<int, 3>> images;
  std::istringstream lines(RunCommand("pdfimages -list '" + pdf.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string page, num, type, color, comp, bpc, enc, interp, object, id;
    int width = 0, height = 0, xPpi = 0;
    if (!(f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >>
          object >> id >> xPpi))
      continue;
    if (type == "image") images.push_back({width, height, xPpi});
  }
  return images;
}

// The data sets of the templates: customers, record cards with pictures, invoice lines and an
// empty set. Texts are Windows-1252, as the data-set interface has them.
struct Data {
  TMemoryDataSet clienti, schede, righe, vuoto;

  Data() {
    clienti.SetName("Clienti");
    clienti.FieldDefs().Add("Cognome", TFieldType::ftString, 30);
    clienti.FieldDefs().Add("Nome", TFieldType::ftString, 30);
    clienti.FieldDefs().Add("Citt\xE0", TFieldType::ftString, 30);
    clienti.FieldDefs().Add("Nota", TFieldType::ftMemo);
    clienti.FieldDefs().Add("Visita", TFieldType::ftDateTime);
    clienti.Open();
    AddCliente("Rossi", "Mario", "Forl\xEC", "prima riga\nseconda riga");
    AddCliente("Bianchi", "Anna", "Milano", "");
    clienti.First();

    schede.SetName("Schede");
    schede.FieldDefs().Add("Nome", TFieldType::ftString, 30);
    schede.FieldDefs().Add("Foto", TFieldType::ftGraphic);
    schede.Open();
    using namespace graphics_fixtures;
    auto pattern = [](int w, int h) {
      return [w, h](int x, int y) { return Quadrants(x, y, w, h); };
    };
    AddScheda("Piccola", EncodeBmp(100, 80, pattern(100, 80)));
    AddScheda("Media", EncodeJpeg(900, 700, pattern(900, 700)));
    AddScheda("Larga", EncodeBmp(3000, 300, pattern(3000, 300)));
    schede.First();

    righe.SetName("Righe");
    righe.FieldDefs().Add("Voce", TFieldType::ftString, 30);
    righe.FieldDefs().Add("Importo", TFieldType::ftFloat);
    righe.Open();
    const std::pair<const char*, double> lines[] = {{"Pane", 2.5}, {"Latte", 1.5}, {"Caff\xE8", 6}};
    for (const auto& [voce, importo] : lines) {
      righe.Append();
      righe.FieldByName("Voce")->SetAsString(voce);
      righe.FieldByName("Importo")->SetAsFloat(importo);
      righe.Post();
    }
    righe.First();

    vuoto.SetName("Vuoto");
    vuoto.FieldDefs().Add("Nome", TFieldType::ftString, 30);
    vuoto.Open();
  }

  void AddCliente(const char* cognome, const char* nome, const char* citta, const char* nota) {
    clienti.Append();
    clienti.FieldByName("Cognome")->SetAsString(cognome);
    clienti.FieldByName("Nome")->SetAsString(nome);
    clienti.FieldByName("Citt\xE0")->SetAsString(citta);
    if (*nota != '\0') clienti.FieldByName("Nota")->SetAsString(nota);
    clienti.FieldByName("Visita")->SetAsDateTime(platform::EncodeDate(2026, 12, 22) +
                                                 platform::EncodeTime(14, 30, 0, 0));
    clienti.Post();
  }

  void AddScheda(const char* nome, const std::string& picture) {
    schede.Append();
    schede.FieldByName("Nome")->SetAsString(nome);
    schede.FieldByName("Foto")->SetAsString(picture);
    schede.Post();
  }

  void Rewind() {
    for (TMemoryDataSet* ds : {&clienti, &schede, &righe, &vuoto}) ds->First();
  }
};

struct Case {
  std::string name;                   // the output's name
  std::string source;                 // the template in lo/
  std::vector<std::string> dataSets;  // by name, in call order
  std::vector<std::pair<std::string, TRgValueType>> variables;
  TRgRTFOptions options = TRgRTFOptions::Default();
  std::vector<std::string> rtfHas;  // pieces of the output RTF
  std::vector<std::string> rtfHasNot;
  std::vector<std::string> textHas;  // pieces of the text LibreOffice shows (UTF-8)
  std::vector<std::string> textHasNot;
  std::vector<std::array<int, 3>> images;  // width, height, resolution of each picture shown
};

std::vector<Case> Cases() {
  const TRgRTFOptions hex{TRgRTFOption::eoDotAsColon};
  const TRgRTFOptions wmfBinary{TRgRTFOption::eoDotAsColon, TRgRTFOption::eoGraphicsBinary,
                                TRgRTFOption::eoGraphicsWmfCompatible};
  const TRgRTFOptions wmfHex{TRgRTFOption::eoDotAsColon, TRgRTFOption::eoGraphicsWmfCompatible};
  const std::vector<std::array<int, 3>> pictures = {{100, 80, 96}, {900, 700, 96}, {3000, 300, 96}};
  const std::vector<std::string> cardText = {"Scheda di Piccola", "Scheda di Media",
                                             "Scheda di Larga", "Fine schede"};
  return {
      // A run boundary inside a tag ("{\loch" + line feed), accented names and literals as
      // "\uN" with their fallbacks, a memo of bare line feeds, a date-time with an eight-character
      // date.
      {"letter",
       "letter.rtf",
       {"Clienti"},
       {{"firma=Il direttore", TRgValueType::vtString}},
       TRgRTFOptions::Default(),
       {"\\lang0 Rossi", "\\lang0 Forl\\'EC", "prima riga\\par seconda riga", "\\lang0 12/22/26"},
       {"\\\\Clienti", "14:30", "Forl\\u236\\'ec\\'EC", "\\\\ELSE"},
       {"Spett. Rossi Mario", "Città: Forlì", "Perché “Forlì”?", "Nota: prima riga", "seconda riga",
        "Visita del 12/22/26", "Distinti saluti, Il direttore"},
       {"Altrove", "14:30", "\xEF\xBF\xBD"},
       {}},
      // One table row per record under a header row.
      {"list_table",
       "list_table.rtf",
       {"Clienti"},
       {},
       TRgRTFOptions::Default(),
       {"\\lang0 Bianchi"},
       {"SCAN"},
       {"Cognome", "Rossi", "Mario", "Forlì", "Bianchi", "Anna", "Milano", "Fine elenco"},
       {"\\"},
       {}},
      // A record card per page with its picture, in every picture form.
      {"card_emf_bin",
       "card.rtf",
       {"Schede"},
       {},
       TRgRTFOptions::Default(),
       {"\\emfblip", "\\bin"},
       {},
       cardText,
       {},
       pictures},
      {"card_emf_hex",
       "card.rtf",
       {"Schede"},
       {},
       hex,
       {"\\emfblip"},
       {"\\bin"},
       cardText,
       {},
       pictures},
      {"card_wmf_bin",
       "card.rtf",
       {"Schede"},
       {},
       wmfBinary,
       {"\\wmetafile8", "\\bin"},
       {},
       cardText,
       {},
       pictures},
      {"card_wmf_hex",
       "card.rtf",
       {"Schede"},
       {},
       wmfHex,
       {"\\wmetafile8"},
       {"\\bin"},
       cardText,
       {},
       pictures},
      // A head, a line per record with a sum and a count, a footer.
      {"totals",
       "totals.rtf",
       {"Righe"},
       {},
       TRgRTFOptions::Default(),
       {},
       {"SCAN"},
       {"Voci della fattura:", "Pane: 2.50", "Latte: 1.50", "Caffè: 6.00",
        "Totale: 10.00 su 3 voci"},
       {"SCAN"},
       {}},
      // IF/ELSE around a table, every tag on a paragraph of its own: both ways.
      {"if_table_true",
       "if_table.rtf",
       {},
       {{"mostra=True", TRgValueType::vtBoolean}, {"valore=42", TRgValueType::vtString}},
       TRgRTFOptions::Default(),
       {},
       {"\\\\IF", "\\\\ELSE"},
       {"Prima", "Voce", "42", "Dopo"},
       {"Nessun dato"},
       {}},
      {"if_table_false",
       "if_table.rtf",
       {},
       {{"mostra=False", TRgValueType::vtBoolean}, {"valore=42", TRgValueType::vtString}},
       TRgRTFOptions::Default(),
       {},
       {"\\\\IF", "\\\\ELSE"},
       {"Prima", "Nessun dato", "Dopo"},
       {"Voce", "42"},
       {}},
      // A noeof list over an empty data set, then lists over one data set: the noeof list after
      // one that left it at its end is dropped, a list without noeof walks it again.
      {"lists",
       "lists.rtf",
       {"Vuoto", "Clienti"},
       {},
       TRgRTFOptions::Default(),
       {},
       {"SCAN"},
       {"Inizio", "Primo: Mario", "Primo: Anna", "Di nuovo: Mario", "Di nuovo: Anna", "Fine"},
       {"Riga", "Ancora"},
       {}},
      // Tags in a text box.
      {"textbox",
       "textbox.rtf",
       {"Clienti"},
       {{"anno=2026", TRgValueType::vtString}},
       TRgRTFOptions::Default(),
       {"\\shptxt", "\\lang0 2026", "\\lang0 Mario"},
       {"\\\\anno", "\\\\Clienti"},
       {"ANNO: 2026", "Nome: Mario", "Relazione", "Testo Rossi"},
       {"\\"},
       {}},
  };
}

class LibreOfficeTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rglotplXXXXXX";
    dir_ = mkdtemp(pattern);
    saved_ = *platform::CurrentFormatSettings();
    platform::TFormatSettings us = platform::TFormatSettings::Default();
    us.DecimalSeparator = ".";
    us.ThousandSeparator = ",";
    us.DateSeparator = "/";
    us.ShortDateFormat = "mm/dd/yy";
    platform::SetCurrentFormatSettings(us);
    const char* data = getenv("OSTREVIA_TEST_DATA");
    data_ = fs::path(data != nullptr ? data : "") / "lo";
  }
  void TearDown() override {
    platform::SetCurrentFormatSettings(saved_);
    fs::remove_all(dir_);
  }

  // Fills `c` into dir_/<name>.rtf and returns the output.
  std::string Fill(const Case& c, Data& data) {
    TRgRTF report;
    report.SetInFile((data_ / c.source).string());
    report.OutFile = (dir_ / (c.name + ".rtf")).string();
    report.Charset = 0;
    report.Options = c.options;
    for (const auto& [line, type] : c.variables) report.VarList().Add(line, type);
    std::vector<platform::TDataSet*> sets;
    for (const std::string& name : c.dataSets) {
      for (TMemoryDataSet* ds : {&data.clienti, &data.schede, &data.righe, &data.vuoto}) {
        if (ds->Name() == name) sets.push_back(ds);
      }
    }
    data.Rewind();
    report.Execute(sets);
    return Slurp(report.OutFile);
  }

  fs::path dir_;
  fs::path data_;
  platform::TFormatSettings saved_;
};

TEST_F(LibreOfficeTemplates, FilledAndOpened) {
  Data data;
  const std::vector<Case> cases = Cases();
  std::string files;
  for (const Case& c : cases) {
    std::string rtf;
    try {
      rtf = Fill(c, data);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": the run failed: " << e.what();
      continue;
    }
    std::string why;
    EXPECT_TRUE(testing::BalancedRtf(rtf, &why)) << c.name << ": " << why;
    for (const std::string& s : c.rtfHas)
      EXPECT_NE(rtf.find(s), std::string::npos) << c.name << ": " << s;
    for (const std::string& s : c.rtfHasNot)
      EXPECT_EQ(rtf.find(s), std::string::npos) << c.name << ": " << s;
    files += " '" + (dir_ / (c.name + ".rtf")).string() + "'";
  }
  // Without outputs (every run failed) there is nothing to open: soffice without files would
  // wait for ever.
  ASSERT_FALSE(files.empty()) << "no template was filled";
  if (!OnPath("soffice") || !OnPath("pdftotext") || !OnPath("pdfimages")) {
    GTEST_SKIP() << "soffice (libreoffice-writer-nogui) or poppler-utils is not installed: the "
                    "outputs were checked but not opened";
  }
  const std::string log =
      RunCommand("cd '" + dir_.string() + "' && soffice '-env:UserInstallation=file://" +
                 dir_.string() + "/profile' --headless --convert-to pdf --outdir '" +
                 dir_.string() + "/pdf'" + files + " 2>&1");
  for (const Case& c : cases) {
    const fs::path pdf = dir_ / "pdf" / (c.name + ".pdf");
    ASSERT_TRUE(fs::exists(pdf)) << c.name << ": LibreOffice could not open the output\n" << log;
    const std::string text =
        RunCommand("pdftotext -enc UTF-8 '" + pdf.string() + "' - 2>/dev/null");
    for (const std::string& s : c.textHas)
      EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
    for (const std::string& s : c.textHasNot)
      EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
    if (!c.images.empty()) {
      EXPECT_EQ(ImagesOf(pdf), c.images) << c.name;
    }
  }
}

}  // namespace
}  // namespace rg
