#include "lib/path/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvex::path {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvex_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* name : {"/data", "/empty"}) std::remove((dir_ + name).c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const char* name, const std::string& bytes) {
    std::string p = dir_ + name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return p;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsEveryByteOrSaysWhichStepFailed) {
  // Longer than one read, with NULs and bytes above 0x7f.
  std::string bytes;
  for (int i = 0; i < 40000; ++i) bytes += static_cast<char>(i * 7);
  FileText whole = ReadFile(write("/data", bytes));
  EXPECT_EQ(whole.error, 0);
  EXPECT_TRUE(whole.opened);
  EXPECT_EQ(whole.text, bytes);

  FileText empty = ReadFile(write("/empty", ""));
  EXPECT_EQ(empty.error, 0);
  EXPECT_TRUE(empty.opened);
  EXPECT_EQ(empty.text, "");

  FileText missing = ReadFile(dir_ + "/absent");
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_FALSE(missing.opened);

  // A directory opens and then fails to read.
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  FileText sub = ReadFile(dir_ + "/sub");
  EXPECT_EQ(sub.error, EISDIR);
  EXPECT_TRUE(sub.opened);
  EXPECT_EQ(sub.text, "");
}

TEST_F(ReadFileTest, StopsPastTheLimit) {
  std::string p = write("/data", std::string(100, 'x'));
  FileText atLimit = ReadFile(p, 100);
  EXPECT_FALSE(atLimit.tooLarge);
  EXPECT_EQ(atLimit.text.size(), 100u);

  // A regular file is refused by its size, before it is read.
  FileText over = ReadFile(p, 99);
  EXPECT_TRUE(over.tooLarge);
  EXPECT_EQ(over.size, 100);
  EXPECT_EQ(over.error, 0);
  EXPECT_EQ(over.text, "");

  // A device has no size: the read stops one byte past the limit.
  FileText endless = ReadFile("/dev/zero", 1000);
  EXPECT_TRUE(endless.tooLarge);
  EXPECT_EQ(endless.size, -1);
  EXPECT_EQ(endless.text, "");
}

}  // namespace
}  // namespace orvex::path
