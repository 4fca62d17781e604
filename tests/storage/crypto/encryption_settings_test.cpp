/*
 * Checks how pass phrases get into the encryption settings, from a file or directly, and what
 * happens when they cannot. The fixture gives each test a temporary directory, and Write puts a
 * phrase file there for LoadPassPhraseFile to read. A failed load must leave the earlier value in
 * place.
 */
#include "storage/crypto/encryption_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/crypto/encryption_error.h"

namespace tessera {
namespace {

class PassPhraseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrevia_passphrase_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string dir_;
};

TEST_F(PassPhraseFileTest, ReadsTheWholeFileLessOneLineEnd) {
  struct Case {
    const char* name;
    std::string contents;
    std::string expected;
  };
  // One trailing LF or CRLF is dropped and nothing else: "secret\n\n" keeps its first newline, and
  // outer blanks and bytes above 0x7F stay.
  const Case cases[] = {
      {"plain", "secret words", "secret words"},
      {"newline", "secret words\n", "secret words"},
      {"crlf", "secret words\r\n", "secret words"},
      {"only one line end", "secret\n\n", "secret\n"},
      {"inner blanks and 8-bit bytes", " a b\xE9\xFF ", " a b\xE9\xFF "},
      {"64 bytes", std::string(64, 'p') + "\n", std::string(64, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnxEncryptionSettings settings;
    settings.LoadPassPhraseFile(1, Write("phrase", c.contents));
    EXPECT_FALSE(settings.HasPassPhrase(0));
    ASSERT_TRUE(settings.HasPassPhrase(1));
    EXPECT_EQ(settings.PassPhrase(1).View(), c.expected);
  }
}

TEST_F(PassPhraseFileTest, BadFilesKeepTheOldValue) {
  struct Case {
    const char* name;
    std::string path;  // empty: a file with `contents`
    std::string contents;
    int32_t code;
    std::string textStart;
  };
  const Case cases[] = {
      {"missing", dir_ + "/none", "", nxe_CannotOpenFile,
       "Pass phrase file could not be read [" + dir_ + "/none, error 2, "},
      {"a directory", dir_, "", nxe_CannotOpenFile, "Pass phrase file could not be read"},
      {"empty", "", "", nxe_InvalidParameter, "Pass phrase file is empty"},
      {"only a line end", "", "\r\n", nxe_InvalidParameter, "Pass phrase file is empty"},
      {"too large", "", std::string(70000, 'x'), nxe_InvalidParameter,
       "Pass phrase file is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnxEncryptionSettings settings;
    settings.SetPassPhrase(0, "old value");
    // Cases without a path get a file written from their contents; the others use a path that
    // cannot be read as a file.
    const std::string path = c.path.empty() ? Write("bad", c.contents) : c.path;
    try {
      settings.LoadPassPhraseFile(0, path);
      ADD_FAILURE() << "loaded";
    } catch (const Enx1xEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message may vary.
      EXPECT_EQ(e.ErrorText().rfind(c.textStart, 0), 0u) << e.ErrorText();
    }
    EXPECT_EQ(settings.PassPhrase(0).View(), "old value");
  }
}

TEST(EncryptionSettingsTest, SelectorsOutsideZeroAndOneAreRefused) {
  TnxEncryptionSettings settings;
  EXPECT_THROW(settings.SetPassPhrase(2, "x"), EnxBaseEncryptionEngineException);
  EXPECT_THROW(settings.ClearPassPhrase(2), EnxBaseEncryptionEngineException);
  // Asking about selector 2 is answered with false, while setting, clearing or fetching its phrase
  // throws.
  EXPECT_FALSE(settings.HasPassPhrase(2));
  try {
    settings.PassPhrase(2);
    ADD_FAILURE() << "a pass phrase for selector 2";
  } catch (const Enx1xEncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_EncryptionNotSupported);
  }
}

}  // namespace
}  // namespace tessera
