// The widget tests' entry: a QApplication on the offscreen platform (unless the caller chose
// another), then every test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "app/ui/application.h"
#include "app/ui/main_window.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  ostrevia::ui::Application app(argc, argv);
  ostrevia::ui::LoadItalianTranslation(app);
  app.setFont(ostrevia::ui::WindowFont(11));
  return RUN_ALL_TESTS();
}
