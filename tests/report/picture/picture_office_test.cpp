// Opens pictures written by the picture writer in a word processor (LibreOffice, headless) and
// checks from the PDF it makes that each picture is shown, at the size the group asks for.
// Skipped where soffice or pdfimages is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/graphics_fixtures.h"
#include "report/picture/picture_writer.h"

namespace rg {
namespace {

using namespace graphics_fixtures;

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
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

// One image line of `pdfimages -list`.
struct ShownImage {
  int width = 0, height = 0;  // pixels
  int xPpi = 0, yPpi = 0;     // pixels per inch as placed on the page: the shown size
};

std::vector<ShownImage> ImagesOf(const std::string& pdf) {
  std::vector<ShownImage> images;
  std::istringstream lines(RunCommand("pdfimages -list '" + pdf + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string page, num, type, color, comp, bpc, enc, interp, object, id;
    ShownImage image;
    if (!(f >> page >> num >> type >> image.width >> image.height >> color >> comp >> bpc >> enc >>
          interp >> object >> id >> image.xPpi >> image.yPpi))
      continue;
    if (type == "image") images.push_back(image);
  }
  return images;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrevia-office-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(PictureInWordProcessor, ShownAtItsSize) {
  if (!OnPath("soffice") || !OnPath("pdfimages"))
    GTEST_SKIP() << "soffice (libreoffice-writer-nogui) or pdfimages (poppler-utils) is not "
                    "installed; the word processor check needs both";
  TempDir dir;
  platform::TPicture picture;
  picture.SetGraphic(std::make_unique<platform::TBitmap>(
      MakeBitmap(200, 100, [](int x, int y) { return Quadrants(x, y, 200, 100); })));

  struct Case {
    const char* name;
    bool binary;
    bool wmf;
    double widthFactor;  // applied to MMWidth by the handler
    int xPpi, yPpi;      // expected: 96 at the natural size, 48 at twice the width
  } cases[] = {
      {"emf_bin", true, false, 1, 96, 96},  {"emf_hex", false, false, 1, 96, 96},
      {"wmf_bin", true, true, 1, 96, 96},   {"wmf_hex", false, true, 1, 96, 96},
      {"emf_wide", true, false, 2, 48, 96},
  };
  std::string files;
  for (const Case& c : cases) {
    std::string rtf =
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}{\\colortbl;}\\f0 Before\\par ";
    TRgPictureWriter writer(&rtf, [](uint8_t, uint8_t, uint8_t) { return 1; });
    writer.OnImageFormat = [&](int, TRgImageFormat& f) { f.MMWidth *= c.widthFactor; };
    writer.WritePicture(picture, 0, c.binary, c.wmf);
    rtf += "\\par After\\par }";
    const std::string path = dir.Path() + "/" + c.name + ".rtf";
    std::ofstream(path, std::ios::binary) << rtf;
    files += " '" + path + "'";
  }
  RunCommand("cd '" + dir.Path() + "' && soffice -env:UserInstallation=file://" + dir.Path() +
             "/profile --headless --convert-to pdf --outdir '" + dir.Path() + "/out'" + files +
             " 2>&1");

  for (const Case& c : cases) {
    const std::vector<ShownImage> images = ImagesOf(dir.Path() + "/out/" + c.name + ".pdf");
    ASSERT_EQ(images.size(), 1u) << c.name << ": no picture in the PDF";
    EXPECT_EQ(images[0].width, 200) << c.name;
    EXPECT_EQ(images[0].height, 100) << c.name;
    EXPECT_NEAR(images[0].xPpi, c.xPpi, 1) << c.name;
    EXPECT_NEAR(images[0].yPpi, c.yPpi, 1) << c.name;
  }
}

}  // namespace
}  // namespace rg
