/*
 * Tests how helpers::GetOsRelease and helpers::detail::readOsReleaseFile read an os-release style
 * file of KEY=value lines. Each test writes its own file at path and queries keys, then checks the
 * log through cap. Lookups load the file only until one load succeeds: a missing file or a failed
 * read leads to another attempt on the next lookup, while a successful read, even of an empty
 * file, is never repeated. Each test starts from SetUp's init calls and expects no file to be
 * loaded yet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "helpers/helpers.h"
#include "helpers/internal.h"
#include "support/log_capture.h"

namespace {

class OsRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::init();
    signals::init();
    helpers::init();
    // The process id keeps test processes that run side by side from sharing one file.
    path = "/tmp/tolvane-os-release-" + std::to_string(::getpid());
  }
  void TearDown() override { std::filesystem::remove(path); }
  // Each call replaces the whole file, and binary mode writes the "\r\n" endings byte for byte.
  void write(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

  testsupport::LogCapture cap;
  std::string path;
};

}  // namespace

TEST_F(OsRelease, ValuesAsTheFileWritesThem) {
  // CRLF endings, a second '=', an empty value, lines starting with '#', a blank line, an empty
  // key, spaces around '=' and a last line with no newline.
  write("PRETTY_NAME=\"Debian GNU/Linux 12\"\r\nKEY=a=b\r\nEMPTY=\r\n#NAME=x\r\n# comment\r\n\r\n=x\r\n"
        "SP = v\r\nLAST=no newline");
  // "KEY=a=b" gives "a", so only the text between the first and second '=' is the value. "SP = v"
  // is stored under "SP " with value " v", since neither side is trimmed. '#' lines are read like
  // any other, keys are case-sensitive, and no value keeps its "\r".
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"PRETTY_NAME", "\"Debian GNU/Linux 12\""},
      {"KEY", "a"},
      {"EMPTY", ""},
      {"#NAME", "x"},
      {"", "x"},
      {"SP ", " v"},
      {"SP", "__KEY_UNKNOWN__"},
      {"pretty_name", "__KEY_UNKNOWN__"},
      {"# comment", "__KEY_UNKNOWN__"},
      {"LAST", "no newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::GetOsRelease(c.key, path), c.value) << c.key;
  EXPECT_EQ(cap.count("cannot read"), 0);
}

TEST_F(OsRelease, LongestLineIsReadOneMoreEndsTheReading) {
  // "B=" plus 65533 bytes makes a line of exactly 65535 bytes, which is still read; the 65536-byte
  // line below makes the whole read fail.
  std::string ok(65535 - 2, 'x');
  write("A=1\nB=" + ok + "\n");
  EXPECT_EQ(helpers::GetOsRelease("B", path), ok);

  std::string tooLong(65536 - 2, 'y');
  write("C=1\nD=" + tooLong + "\nE=2\n");
  EXPECT_TRUE(helpers::detail::readOsReleaseFile(path) == false);
  EXPECT_TRUE(cap.waitFor("ERROR helpers] something went wrong while reading " + path));
}

// A failed read still keeps the lines parsed before it, yet leaves the file counted as not loaded.
TEST_F(OsRelease, ReadingFailureKeepsEarlierLinesAndIsRetried) {
  std::string tooLong(70000, 'y');
  write("C=1\nD=" + tooLong + "\n");
  EXPECT_EQ(helpers::GetOsRelease("C", path), "1");  // found among the lines read before the failure
  write("C=2\n");
  EXPECT_EQ(helpers::GetOsRelease("C", path), "2");  // not loaded yet: read again
  write("C=3\n");
  EXPECT_EQ(helpers::GetOsRelease("C", path), "2");  // loaded once: never read again
}

// A missing file is logged and answered with the unknown marker, and the next lookup reads the
// file again.
TEST_F(OsRelease, MissingFileThenPresent) {
  EXPECT_EQ(helpers::GetOsRelease("ID", path), "__KEY_UNKNOWN__");
  EXPECT_TRUE(cap.waitFor("ERROR helpers] cannot read " + path));
  write("ID=debian\n");
  EXPECT_EQ(helpers::GetOsRelease("ID", path), "debian");
}

// An empty file counts as loaded, so content written later is never seen.
TEST_F(OsRelease, EmptyFileCountsAsRead) {
  write("");
  EXPECT_EQ(helpers::GetOsRelease("ID", path), "__KEY_UNKNOWN__");
  write("ID=debian\n");
  EXPECT_EQ(helpers::GetOsRelease("ID", path), "__KEY_UNKNOWN__");
}

TEST_F(OsRelease, DebugLinesShowTheParts) {
  ::setenv("GO_DEBUG", "debug", 1);
  // init runs again because SetUp's call happened before GO_DEBUG was set.
  helpers::init();
  write("ID=abc\nA=b=c\n\n");
  helpers::GetOsRelease("ID", path);
  // Each parsed line is logged with its '='-separated parts in brackets, so "A=b=c" shows all
  // three and the empty line shows "[]".
  for (const char* text : {"DEBUG helpers] getOsRelease", "DEBUG helpers] readOsReleaseFile",
                           "DEBUG helpers] readOsReleaseFile() [ID abc]",
                           "DEBUG helpers] readOsReleaseFile() [A b c]", "DEBUG helpers] readOsReleaseFile() []"})
    EXPECT_TRUE(cap.waitFor(text)) << text;
}
