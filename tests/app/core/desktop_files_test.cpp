// The desktop entry and the report files' type, as the desktop's own tools read them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/app_test_support.h"

namespace ostrevia {
namespace {

using namespace ostrevia::testing;

// Asks the shell for the program with command -v, which exits with 0 when the name is found. The
// name goes into the command line unquoted, so pass plain program names.
bool OnPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(DesktopFiles, TheEntryIsValidAndTheTypeGlobsReportFiles) {
  if (!OnPath("desktop-file-validate") || !OnPath("update-mime-database"))
    GTEST_SKIP() << "desktop-file-utils or shared-mime-info is not installed";
  const std::string desktop = OSTREVIA_DESKTOP_DIR "/ostrevia.desktop";
  EXPECT_EQ(std::system(("desktop-file-validate '" + desktop + "'").c_str()), 0);
  const std::string entry = ReadFile(desktop);
  // The closing newline in the first four strings pins the end of the line, so extra text after a
  // value fails; Comment[it]= leaves the translation free.
  for (const char* line : {"Name=Ostrevia\n", "Exec=ostrevia %f\n", "Categories=Office;\n",
                           "MimeType=application/x-ostrevia-report;\n", "Comment[it]="})
    EXPECT_NE(entry.find(line), std::string::npos) << line;

  TempDir dir;
  // update-mime-database reads packages/ below the folder it is given and writes globs beside it,
  // so a temporary folder keeps the user's own database out of the test.
  std::filesystem::create_directories(dir / "mime/packages");
  std::filesystem::copy_file(OSTREVIA_DESKTOP_DIR "/ostrevia-mime.xml",
                             dir / "mime/packages/ostrevia.xml");
  ASSERT_EQ(std::system(("update-mime-database '" + dir / "mime" + "'").c_str()), 0);
  EXPECT_NE(ReadFile(dir / "mime/globs").find("application/x-ostrevia-report:*.nx1"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrevia
