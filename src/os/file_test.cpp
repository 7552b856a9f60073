#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"

namespace palvero::os {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, ReadFileGivesTheBytesOrTheSystemError) {
  std::string path = dir_ + "/f";
  std::string data("a\0b\nlast", 8);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(WriteAll(fd.get(), data));
  ASSERT_TRUE(fd.Close());
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);

  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_TRUE(base::IsErrno(folder.error(), EISDIR));
}

TEST_F(FileTest, ReadAtMostStopsAtTheLimit) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(WriteAll(w.get(), "0123456789"));
  w.Reset();
  auto first = ReadAtMost(r.get(), 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "0123");
  auto rest = ReadAtMost(r.get(), 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "456789");
}

TEST_F(FileTest, MkdirAllCreatesMissingParentsWithTheMode) {
  ::umask(022);
  std::string deep = dir_ + "/a/b//c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ + p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is fine";
  EXPECT_TRUE(FsyncDir(deep));

  UniqueFd f(::open((dir_ + "/file").c_str(), O_WRONLY | O_CREAT, 0600));
  auto blocked = MkdirAll(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::IsErrno(blocked.error(), ENOTDIR)) << blocked.error().message();
  auto not_dir = MkdirAll(dir_ + "/file", 0700);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

}  // namespace
}  // namespace palvero::os
