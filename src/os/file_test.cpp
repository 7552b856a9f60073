/*
 * Exercises the file functions on real files, folders, links, FIFOs and pipes. Each test gets its
 * own temporary folder, built with MakeTempDir and TempDir and thus testing those on the way, and
 * everything below it is deleted afterwards. The tests compare content and modes, and check errors
 * by errno and often by full message. Those that depend on creation modes set the umask first,
 * because it belongs to the whole process and stays as the last test left it.
 */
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
    auto made = MakeTempDir(TempDir() + "/os_file_test.");
    ASSERT_TRUE(made) << made.error().message();
    dir_ = *made;
    // 0700 has no group or other bits, so a usual umask such as 022 or 077 takes nothing from it.
    EXPECT_EQ(Lstat(dir_)->mode, 0700u);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, ReadFileGivesTheBytesOrTheSystemError) {
  std::string path = dir_ + "/f";
  // The length is given because the text holds a null byte, at which a plain C string would end
  // after "a".
  std::string data("a\0b\nlast", 8);
  UniqueFd fd = *CreateNew(path, 0600);
  ASSERT_TRUE(WriteAll(fd.get(), data));
  // Closing explicitly lets the test see a failure that the destructor would drop.
  ASSERT_TRUE(fd.Close());
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);

  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // Opening a folder for reading works, so the message names the read and not the open.
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_TRUE(base::IsErrno(folder.error(), EISDIR));
}

TEST_F(FileTest, ReadAtMostStopsAtTheLimit) {
  PipeEnds p = *Pipe();
  ASSERT_TRUE(WriteAll(p.write.get(), "0123456789"));
  // With the last write end closed, the reads below meet the end of input instead of waiting for
  // more. The ten bytes fit into the pipe's buffer, so writing them before anyone reads does not
  // block.
  p.write.Reset();
  // The limit must hold at the descriptor too: had more than 4 bytes been taken from the pipe, the
  // next read could not start at "4".
  auto first = ReadAtMost(p.read.get(), 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "0123");
  char one[3];
  auto some = ReadSome(p.read.get(), one, sizeof one);
  ASSERT_TRUE(some);
  EXPECT_EQ(std::string(one, *some), "456");
  auto rest = ReadAtMost(p.read.get(), 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "789");
  EXPECT_EQ(*ReadSome(p.read.get(), one, sizeof one), 0u) << "the end";
}

TEST_F(FileTest, MkdirAllCreatesMissingParentsWithTheMode) {
  ::umask(022);
  // The doubled slash yields a prefix ending in a slash, which MkdirAll has to skip.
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

  UniqueFd f = *CreateNew(dir_ + "/file", 0600);
  // Two routes lead to ENOTDIR. Here the first stat fails and the loop finds "/file" existing but
  // not a folder; for "/file" itself, below, the first stat already sees a regular file.
  auto blocked = MkdirAll(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::IsErrno(blocked.error(), ENOTDIR)) << blocked.error().message();
  auto not_dir = MkdirAll(dir_ + "/file", 0700);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

// What Stat, Lstat, LstatAt and Fstat say of each kind of entry, and which entries are one
// file.
TEST_F(FileTest, InfoOfEveryKindOfEntry) {
  ::umask(022);
  // The temporary result lives to the end of the full expression, so the descriptor is open during
  // the write and closed right after. Umask 022 takes nothing from 0640 or from the folder's 0750.
  ASSERT_TRUE(WriteAll(CreateNew(dir_ + "/file", 0640)->get(), "12345"));
  ASSERT_TRUE(Mkdir(dir_ + "/dir", 0750));
  // The target is relative, so it is resolved from the link's own folder and not from the working
  // directory.
  std::filesystem::create_symlink("file", dir_ + "/link");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  UniqueFd dir = *OpenDirNoFollow(dir_);
  // Only the link differs between the two stat types. Its own mode is 0777 on Linux, whatever the
  // umask.
  struct Case {
    std::string name;
    FileType lstat_type, stat_type;
    mode_t mode;
  } cases[] = {
      {"file", FileType::kRegular, FileType::kRegular, 0640},
      {"dir", FileType::kDir, FileType::kDir, 0750},
      {"link", FileType::kSymlink, FileType::kRegular, 0777},
      {"fifo", FileType::kOther, FileType::kOther, 0600},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    auto l = Lstat(path);
    auto at = LstatAt(dir.get(), c.name, path);
    auto s = Stat(path);
    ASSERT_TRUE(l && at && s) << c.name;
    EXPECT_EQ(l->type, c.lstat_type) << c.name;
    EXPECT_EQ(at->type, c.lstat_type) << c.name;
    EXPECT_EQ(s->type, c.stat_type) << c.name;
    EXPECT_EQ(l->mode, c.mode) << c.name;
    EXPECT_TRUE(SameFile(*l, *at)) << c.name;
  }
  auto file = Stat(dir_ + "/file");
  EXPECT_EQ(file->size, 5);
  EXPECT_GT(file->mtime_ns, 0);
  EXPECT_TRUE(SameFile(*Stat(dir_ + "/link"), *file)) << "a link reaches the file itself";
  // Unfollowed, the link is an entry with its own inode.
  EXPECT_FALSE(SameFile(*Lstat(dir_ + "/link"), *file));
  EXPECT_TRUE(SameFile(*Fstat(OpenRead(dir_ + "/file")->get()), *file));

  // The last two rows pass a path for display that differs from what is looked up, to show that
  // errors carry the `shown` text.
  struct Missing {
    base::Result<FileInfo> got;
    std::string error;
  } missing[] = {
      {Stat(dir_ + "/none"), "stat " + dir_ + "/none: no such file or directory"},
      {Lstat(dir_ + "/none"), "lstat " + dir_ + "/none: no such file or directory"},
      {LstatAt(dir.get(), "none", "shown"), "lstat shown: no such file or directory"},
      {Fstat(-1, "shown"), "fstat shown: bad file descriptor"},
  };
  for (const Missing& m : missing) {
    ASSERT_FALSE(m.got) << m.error;
    EXPECT_EQ(m.got.error().message(), m.error);
  }
}

TEST_F(FileTest, CreatingOpeningAndRemoving) {
  ::umask(077);
  const std::string path = dir_ + "/new";
  ASSERT_TRUE(CreateNew(path, 0644));
  // 0644 without the bits of umask 077 leaves 0600.
  EXPECT_EQ(Lstat(path)->mode, 0600u) << "created as the umask leaves the mode";
  // fchmod asks for ownership of the file, not write access, so a read-only descriptor will do.
  // The umask has no part in it.
  ASSERT_TRUE(Fchmod(OpenRead(path)->get(), 0644));
  EXPECT_EQ(Lstat(path)->mode, 0644u);
  auto again = CreateNew(path, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExist(again.error()));
  // The link dangles on purpose: an open that followed it would create "elsewhere", which the
  // check below would notice.
  std::filesystem::create_symlink(dir_ + "/elsewhere", dir_ + "/link");
  auto through = CreateNew(dir_ + "/link", 0600);
  ASSERT_FALSE(through) << "a link counts as existing";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));

  // Each piece goes through an open of its own, so the second lands after the first only because
  // of append mode.
  for (std::string_view piece : {"one ", "two"}) {
    ASSERT_TRUE(WriteAll(OpenAppend(dir_ + "/log", 0600)->get(), piece));
  }
  EXPECT_EQ(*ReadFile(dir_ + "/log"), "one two");
  ASSERT_TRUE(WriteAll(OpenWrite(dir_ + "/log", 0600)->get(), "new"));
  EXPECT_EQ(*ReadFile(dir_ + "/log"), "new") << "emptied first";

  UniqueFd rw(::open(path.c_str(), O_RDWR));
  // The file is still empty, so writing at 6 first leaves a gap that the second call fills with
  // the six bytes of "hello ". Going backwards shows that the offset counts and not the file
  // position.
  ASSERT_TRUE(WriteAllAt(rw.get(), "world", 6));
  ASSERT_TRUE(WriteAllAt(rw.get(), "hello ", 0));
  char buf[32];
  auto n = ReadAt(rw.get(), buf, sizeof buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "world");
  EXPECT_EQ(*ReadFile(path), "hello world");

  // Non-blocking opens: a FIFO opens at once; a link is followed only when asked.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Fstat(OpenReadNonBlocking(dir_ + "/fifo", false)->get())->type, FileType::kOther);
  std::filesystem::create_symlink("new", dir_ + "/to-new");
  auto refused = OpenReadNonBlocking(dir_ + "/to-new", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsErrno(refused.error(), ELOOP));
  EXPECT_EQ(*ReadAtMost(OpenReadNonBlocking(dir_ + "/to-new", true)->get(), 100), "hello world");

  EXPECT_EQ(*ReadLink(dir_ + "/link"), dir_ + "/elsewhere");
  // Both sides are resolved, because the temporary folder may itself be reached through a link.
  EXPECT_EQ(*RealPath(dir_ + "/./new"), *RealPath(dir_) + "/new");
  ASSERT_TRUE(Remove(dir_ + "/link"));
  auto gone = Remove(dir_ + "/link");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "remove " + dir_ + "/link: no such file or directory");
  ASSERT_TRUE(Mkdir(dir_ + "/d", 0700));
  EXPECT_TRUE(base::IsExist(Mkdir(dir_ + "/d", 0700).error()));
  // On Linux unlink refuses a folder with EISDIR; RemoveDir is the call that takes it away.
  EXPECT_TRUE(base::IsErrno(Remove(dir_ + "/d").error(), EISDIR));
  ASSERT_TRUE(RemoveDir(dir_ + "/d"));
  ASSERT_TRUE(Mkdir(dir_ + "/tree", 0700));
  ASSERT_TRUE(WriteAll(CreateNew(dir_ + "/tree/f", 0600)->get(), "x"));
  ASSERT_TRUE(RemoveAll(dir_ + "/tree"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tree"));
  EXPECT_TRUE(RemoveAll(dir_ + "/tree")) << "a missing path is fine";
}

TEST_F(FileTest, AvailableBytesOfTheFileSystem) {
  auto free = AvailableBytes(dir_);
  ASSERT_TRUE(free) << free.error().message();
  // The exact amount can change at any moment, so the test asks only for more than zero.
  EXPECT_GT(*free, 0u);
  auto missing = AvailableBytes(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "statvfs " + dir_ + "/none: no such file or directory");
}

TEST_F(FileTest, WritesBelowAnOpenFolderNeverGoThroughALink) {
  UniqueFd dir = *OpenDirNoFollow(dir_);
  const std::string shown = dir_ + "/part";
  ASSERT_TRUE(WriteAll(OpenWriteAt(dir.get(), "part", 0600, shown)->get(), "0123456789"));
  EXPECT_EQ(Lstat(shown)->mode, 0600u);
  // The second text is shorter, so a file that was not emptied would read "ab23456789".
  ASSERT_TRUE(WriteAll(OpenWriteAt(dir.get(), "part", 0600, shown)->get(), "ab"));
  EXPECT_EQ(*ReadFile(shown), "ab") << "emptied when it exists";

  {
    // Step by step: "ab" is cut to "a", writing at 1 makes "aXY", and extending to 5 adds two zero
    // bytes. Both calls that write need the descriptor's write access.
    UniqueFd fd = *OpenExistingWriteAt(dir.get(), "part", shown);
    ASSERT_TRUE(Truncate(fd.get(), 1, shown));
    ASSERT_TRUE(WriteAllAt(fd.get(), "XY", 1, shown));
    ASSERT_TRUE(Fsync(fd.get(), shown));
    ASSERT_TRUE(Truncate(fd.get(), 5, shown));
  }
  EXPECT_EQ(*ReadFile(shown), std::string("aXY\0\0", 5)) << "cut, written in place, extended";
  auto missing = OpenExistingWriteAt(dir.get(), "none", dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");

  std::filesystem::create_symlink(dir_ + "/target", dir_ + "/link");
  // Both ways of opening must refuse the link, and the creating one must not make the missing
  // target either.
  for (bool create : {true, false}) {
    auto through = create ? OpenWriteAt(dir.get(), "link", 0600, dir_ + "/link")
                          : OpenExistingWriteAt(dir.get(), "link", dir_ + "/link");
    ASSERT_FALSE(through) << create;
    EXPECT_TRUE(base::IsErrno(through.error(), ELOOP));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
  auto bad = Truncate(-1, 0, "nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "truncate nothing: bad file descriptor");
}

// A file made in a folder reached through a link lands in the link's target, and the open
// descriptors say so: the folder and the file report their real paths.
TEST_F(FileTest, FolderDescriptorsCreateFilesAndTellTheirRealPath) {
  ASSERT_TRUE(Mkdir(dir_ + "/real", 0700));
  std::filesystem::create_symlink(dir_ + "/real", dir_ + "/via");
  UniqueFd dir = *OpenDir(dir_ + "/via");
  // The expected path starts from the resolved folder, since FdPath reports a path free of links
  // even if the temporary folder lies behind one.
  const std::string real = *RealPath(dir_) + "/real";
  EXPECT_EQ(*FdPath(dir.get(), "shown"), real);
  // "shown/f" names nothing real; the file is found through the descriptor and "f", and the text
  // serves for errors only.
  auto file = CreateNewAt(dir.get(), "f", 0600, "shown/f");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*FdPath(file->get(), "shown/f"), real + "/f");
  ASSERT_TRUE(WriteAll(file->get(), "hello world"));
  // Truncation leaves the first 5 of the 11 bytes, which the read through the real folder then
  // finds.
  ASSERT_TRUE(Truncate(file->get(), 5, "shown/f"));
  EXPECT_EQ(*ReadFile(dir_ + "/real/f"), "hello");

  auto again = CreateNewAt(dir.get(), "f", 0600, "shown/f");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExist(again.error()));
  EXPECT_EQ(again.error().message(), "open shown/f: file exists");
  std::filesystem::create_symlink(dir_ + "/elsewhere", dir_ + "/real/link");
  EXPECT_TRUE(base::IsExist(CreateNewAt(dir.get(), "link", 0600, "l").error()))
      << "a link in the name's place counts as existing, even a dangling one";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
  // A regular file in the folder's place is refused by the open itself, through O_DIRECTORY.
  EXPECT_TRUE(base::IsErrno(OpenDir(dir_ + "/real/f").error(), ENOTDIR));
}

}  // namespace
}  // namespace palvero::os
