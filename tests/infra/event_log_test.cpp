/*
 * Checks, byte for byte, what TnxEventLog writes to its file and when. The fixture points the log
 * at a new temporary directory and replaces its clock, wall time, thread id and timer with fixed
 * ones, so Prefix can predict how a stamped line begins. A test sets options on log_, writes
 * entries, then reads the file through FileText or asks CachedLines what is still held. Most tests
 * turn caching off so that an entry reaches the file at once; the cache test leaves it on and
 * fires the timer itself.
 */
#include "infra/event_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessera {
namespace {

// A timer the test fires by hand.
class ManualTimer : public TnxLogTimer {
 public:
  explicit ManualTimer(std::function<void()>* fire, uint32_t* interval)
      : fire_(fire), interval_(interval) {}
  void Start(uint32_t intervalMs, std::function<void()> fire) override {
    *interval_ = intervalMs;
    *fire_ = std::move(fire);
  }
  void Stop() override { *fire_ = nullptr; }

 private:
  // Both pointers lead into the fixture: the timer is handed over to the log, yet the test must
  // still reach the callback and the interval.
  std::function<void()>* fire_;
  uint32_t* interval_;
};

class EventLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Pins local time to UTC, so a stamp made in local time reads 01:02:03 on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    char pattern[] = "/tmp/ostrevia-eventlog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/server.log";
    log_.SetFileName(path_);
    log_.testOnlySetClock(&clock_);
    // One year of 365 days after 1970 plus 3723 seconds (1 h, 2 min, 3 s) gives the 1971-01-01
    // 01:02:03 that Prefix spells out; change both together.
    log_.testOnlySetWallClock([] { return std::time_t{86400 * 365 + 3723}; });
    log_.testOnlySetThreadId(4242);
    log_.testOnlySetTimer(std::make_unique<ManualTimer>(&fire_, &interval_));
  }
  void TearDown() override {
    log_.Close();
    std::filesystem::remove_all(dir_);
  }

  // Binary mode keeps the CR LF endings for the comparisons. A missing file reads as an empty
  // string, just like an empty one.
  std::string FileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The prefix of every line at the test's fixed time, tick count and thread.
  static std::string Prefix(uint64_t ticks) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "1971-01-01 01:02:03   %12llu %8d ",
             static_cast<unsigned long long>(ticks), 4242);
    return buffer;
  }

  std::string dir_;
  std::string path_;
  TnxManualClock clock_{123456};
  std::function<void()> fire_;
  uint32_t interval_ = 0;
  // Declared last so that it is destroyed first, while the clock and the timer's targets above
  // still exist.
  TnxEventLog log_{nullptr};
};

TEST_F(EventLogTest, Defaults) {
  TnxEventLog fresh(nullptr);
  EXPECT_TRUE(fresh.Enabled());
  EXPECT_TRUE(fresh.CacheEnabled());
  EXPECT_EQ(fresh.CacheLimit(), 500);
  EXPECT_EQ(fresh.MaxSize(), 50);
  EXPECT_EQ(fresh.TruncateSize(), 1024);
  EXPECT_FALSE(fresh.WriteBlockData());
}

TEST_F(EventLogTest, LineFormatAndMultiLineEntries) {
  log_.SetCacheEnabled(false);
  log_.WriteString("Server started");
  clock_.Advance(1);
  log_.WriteStrings({"Table opened", "  dati.nx1", "", "second"});
  // The prefix takes 19 + 3 + 12 + 1 + 8 + 1 = 44 characters. The string with leading blanks gets
  // that much indent instead of a stamp, the empty one is a bare line end, and "second" is stamped
  // again.
  const std::string indent(44, ' ');
  EXPECT_EQ(Prefix(123456).size(), 44u);
  EXPECT_EQ(FileText(), Prefix(123456) + "Server started\r\n" + Prefix(123457) +
                            "Table opened\r\n" + indent + "  dati.nx1\r\n" + "\r\n" +
                            Prefix(123457) + "second\r\n");
}

TEST_F(EventLogTest, BlockDataHexDump) {
  log_.SetCacheEnabled(false);
  log_.SetWriteBlockData(true);
  // The literal is split because "\xffAB" would be read as one hex escape.
  std::string data =
      "Hello, world!\n\x01\x7f\x80\xff"
      "AB";
  log_.WriteBlock("Record", data.data(), data.size());
  const std::string indent(13, ' ');
  // Sixteen bytes at three characters fill 48 columns, then the bracketed text brings the row to
  // 67 and blanks pad it to 70. In the text 0a, 01, 80 and ff become dots, while 7f stays as it
  // is.
  std::string first = "48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 0a 01 7f  [Hello, world!..\x7f]";
  first.resize(70, ' ');
  std::string second = "80 ff 41 42";
  second.resize(48, ' ');
  second += " [..AB]";
  second.resize(70, ' ');
  EXPECT_EQ(FileText(), Prefix(123456) + "Record  (Size: 20)\r\n" + indent + first + "\r\n" +
                            indent + second + "\r\n");
}

TEST_F(EventLogTest, BlockDataLimitsNilAndSwitchedOff) {
  log_.SetCacheEnabled(false);
  log_.SetWriteBlockData(true);
  std::vector<uint8_t> big(2000, 0x41);
  log_.WriteBlock("Big", big.data(), big.size());
  log_.WriteBlock("Nothing", nullptr, 0);
  log_.SetWriteBlockData(false);
  log_.WriteBlock("Quiet", big.data(), big.size());
  std::istringstream lines(FileText());
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // Only 1024 of the 2000 bytes are dumped, 16 to a row, which makes 64 rows. With block data off,
  // "Quiet" leaves its title alone, without size or dump.
  ASSERT_EQ(all.size(), 1u + 1u + 64u + 1u + 1u + 1u);
  EXPECT_EQ(all[0], Prefix(123456) + "Big  (Size: 2000)\r");
  EXPECT_EQ(all[1], "             (writing first 1K of buffer only)\r");
  EXPECT_EQ(all[66], Prefix(123456) + "Nothing  (Size: 0)\r");
  EXPECT_EQ(all[67], "             buffer is nil\r");
  EXPECT_EQ(all[68], Prefix(123456) + "Quiet\r");
}

TEST_F(EventLogTest, CacheIsWrittenAtTheLimitOnTheTimerAndOnClose) {
  log_.SetCacheLimit(3);
  log_.WriteString("one");
  log_.WriteString("two");
  EXPECT_EQ(FileText(), "");
  EXPECT_EQ(log_.CachedLines(), 2u);
  EXPECT_EQ(interval_, 1000u);
  log_.WriteString("three");  // the limit
  EXPECT_EQ(log_.CachedLines(), 0u);
  EXPECT_EQ(FileText(),
            Prefix(123456) + "one\r\n" + Prefix(123456) + "two\r\n" + Prefix(123456) + "three\r\n");
  log_.WriteString("four");
  ASSERT_TRUE(fire_);
  fire_();  // the cache timer
  EXPECT_NE(FileText().find("four\r\n"), std::string::npos);
  log_.WriteString("five");
  log_.Close();
  EXPECT_NE(FileText().find("five\r\n"), std::string::npos);
  EXPECT_FALSE(fire_) << "the timer stops with the log";
}

TEST_F(EventLogTest, FileBeyondMaxSizeIsCutToItsLastTruncateSize) {
  {
    // The inner scope closes the stream, so all the data is in the file before the log looks at
    // its size.
    std::ofstream out(path_, std::ios::binary);
    std::string block(1024, 'x');
    for (int i = 0; i < 1024; ++i) out << block;    // exactly 1 MiB: not beyond
    out << "0123456789" << std::string(1014, 'y');  // the last KiB starts with the digits
  }
  log_.SetCacheEnabled(false);
  log_.SetMaxSize(1);
  log_.SetTruncateSize(1);
  log_.WriteString("after");
  const std::string text = FileText();
  EXPECT_EQ(text, "0123456789" + std::string(1014, 'y') + Prefix(123456) + "after\r\n");
  log_.WriteString("again");  // small now: appended
  EXPECT_EQ(FileText(), text + Prefix(123456) + "again\r\n");
}

TEST_F(EventLogTest, UnwritableFileKeepsTheLinesForTheNextAttempt) {
  log_.SetCacheEnabled(false);
  log_.SetFileName(dir_ + "/missing/server.log");
  log_.WriteString("kept");
  // A failed write keeps the line in the cache even though caching is off; the later Flush
  // delivers it and clears the error.
  EXPECT_EQ(log_.CachedLines(), 1u);
  EXPECT_NE(log_.LastError().find("Operating system error while opening the event log"),
            std::string::npos);
  std::filesystem::create_directory(dir_ + "/missing");
  log_.Flush();
  EXPECT_EQ(log_.CachedLines(), 0u);
  EXPECT_EQ(log_.LastError(), "");
  std::ifstream in(dir_ + "/missing/server.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, Prefix(123456) + "kept\r");
}

TEST_F(EventLogTest, DisabledLogWritesNothing) {
  log_.SetCacheEnabled(false);
  log_.SetEnabled(false);
  log_.WriteString("x");
  log_.WriteStrings({"y"});
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace tessera
