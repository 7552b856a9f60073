/*
 * Runs the path-opening calls against a real temporary tree holding files, folders, a FIFO and
 * links that stay inside the root or leave it. The fixture rebuilds that tree for each test, keeps
 * the root open as a descriptor for the calls that take one, and removes the tree afterwards. Both
 * ways of resolving a path go through one table, so a difference between them shows up as a failed
 * case. The remaining tests cover reading regular files, opening by path, and walking or creating
 * folders, checking error text as well as error kind.
 */
#include "os/open_beneath.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "os/open_beneath_internal.h"

namespace palvero::os {
namespace {

namespace fs = std::filesystem;

// root/
//   a/b/file      "deep"
//   file          "top"
//   fifo
//   in-link   -> a          (a link that stays inside the root)
//   out-link  -> ../outside
//   a/file-link -> ../file
// outside/secret
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir() + "/os_beneath_test.");
    ASSERT_TRUE(made) << made.error().message();
    top_ = *made;
    root_ = top_ + "/root";
    // Folders come first because ofstream does not create missing ones; each temporary stream is
    // closed at the end of its statement, so the content is on disk before a test reads it.
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(top_ + "/outside");
    std::ofstream(root_ + "/a/b/file") << "deep";
    std::ofstream(root_ + "/file") << "top";
    std::ofstream(top_ + "/outside/secret") << "secret";
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    // A link's target is resolved from the folder holding the link, so "../file" inside a/ means
    // root/file, while "../outside" in the root leaves it.
    fs::create_symlink("a", root_ + "/in-link");
    fs::create_symlink("../outside", root_ + "/out-link");
    fs::create_symlink("../file", root_ + "/a/file-link");
    auto fd = OpenDirNoFollow(root_);
    ASSERT_TRUE(fd) << fd.error().message();
    root_fd_ = std::move(*fd);
  }
  void TearDown() override { fs::remove_all(top_); }

  std::string top_, root_;
  UniqueFd root_fd_;
};

// A failed read comes back as its message in angle brackets, so the caller's comparison fails and
// shows the reason.
std::string ReadAll(const UniqueFd& fd) {
  auto data = ReadAtMost(fd.get(), 1 << 20);
  return data ? *data : "<" + data.error().message() + ">";
}

// The same refusals by the kernel's resolution and by the element walk, so a kernel without
// it behaves alike.
TEST_F(BeneathTest, BothMethodsRefuseLinksAndEscapesAlike) {
  struct Case {
    std::string rel;
    OpenAs as;
    std::string content;  // what the file holds when the open succeeds
    const base::Sentinel* sentinel = nullptr;
    // Stays 0 for kErrNotBeneath cases, which are refused from the text of the path before a
    // system call could set an errno. With a null sentinel as well, 0 marks a case that must
    // succeed.
    int err = 0;  // errno of a refused open
  } cases[] = {
      {"a/b/file", OpenAs::kFile, "deep"},
      {"file", OpenAs::kFile, "top"},
      {"a/b", OpenAs::kDir, ""},
      {"in-link/b/file", OpenAs::kFile, "", &kErrSymlink, ELOOP},
      {"out-link/secret", OpenAs::kFile, "", &kErrSymlink, ELOOP},
      {"a/file-link", OpenAs::kFile, "", &kErrSymlink, ELOOP},
      {"in-link", OpenAs::kDir, "", &kErrSymlink, ELOOP},
      {"a/missing", OpenAs::kFile, "", nullptr, ENOENT},
      {"file/x", OpenAs::kFile, "", nullptr, ENOTDIR},
      {"file", OpenAs::kDir, "", nullptr, ENOTDIR},
      {"../outside/secret", OpenAs::kFile, "", &kErrNotBeneath},
      {"a/../file", OpenAs::kFile, "", &kErrNotBeneath},
      {"./file", OpenAs::kFile, "", &kErrNotBeneath},
      {"a//b/file", OpenAs::kFile, "", &kErrNotBeneath},
      {"/etc/passwd", OpenAs::kFile, "", &kErrNotBeneath},
      {"", OpenAs::kFile, "", &kErrNotBeneath},
  };
  std::vector<BeneathMethod> methods = {BeneathMethod::kWalk};
  // OpenBeneathBy requires kernel support for kKernel, so without it only the walk is tested.
  if (KernelOpensBeneath()) methods.push_back(BeneathMethod::kKernel);
  for (BeneathMethod method : methods) {
    for (const Case& c : cases) {
      SCOPED_TRACE((method == BeneathMethod::kWalk ? "walk: " : "kernel: ") + c.rel);
      const std::string shown = root_ + "/" + c.rel;
      auto fd = OpenBeneathBy(method, root_fd_.get(), c.rel, c.as, shown);
      if (c.sentinel == nullptr && c.err == 0) {
        ASSERT_TRUE(fd) << fd.error().message();
        // A folder descriptor cannot be read as a file, so for kDir the successful open is the
        // whole check.
        if (c.as == OpenAs::kFile) {
          EXPECT_EQ(ReadAll(*fd), c.content);
        }
        continue;
      }
      ASSERT_FALSE(fd);
      if (c.sentinel != nullptr) {
        EXPECT_TRUE(base::Is(fd.error(), *c.sentinel));
      }
      if (c.err != 0) {
        // A refused link must carry both kErrSymlink and ELOOP. For "in-link/b/file" the folder
        // open can fail with ENOTDIR, which the walk turns into ELOOP after finding a link there;
        // "file/x" keeps ENOTDIR because "file" is no link.
        EXPECT_TRUE(base::IsErrno(fd.error(), c.err)) << fd.error().message();
        // The text names the whole shown path, not the element that failed, whichever method ran.
        EXPECT_EQ(fd.error().message(), "open " + shown + ": " + base::ErrnoText(c.err));
      }
    }
  }
}

TEST_F(BeneathTest, AFifoOpensWithoutBlockingAndIsNoRegularFile) {
  auto fd = OpenBeneath(root_fd_.get(), "fifo", OpenAs::kFile, root_ + "/fifo");
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(Fstat(fd->get())->type, FileType::kOther);

  // Here the link is the last element, so the look before the open sees something that is not a
  // regular file and gives kErrNotRegular rather than kErrSymlink.
  for (const std::string rel : {"fifo", "a", "in-link", "a/file-link"}) {
    auto read = ReadRegularFileAt(root_fd_.get(), rel, root_ + "/" + rel);
    ASSERT_FALSE(read) << rel;
    EXPECT_TRUE(base::Is(read.error(), kErrNotRegular)) << rel << ": " << read.error().message();
  }
}

TEST_F(BeneathTest, ReadRegularFileAt) {
  auto deep = ReadRegularFileAt(root_fd_.get(), "a/b/file", "shown");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(*deep, "deep");
  // With max 2 the first request is min(2, 4 + 1) = 2 bytes, which fills the limit and ends the
  // loop. A longer file is cut silently, not reported as an error.
  auto cut = ReadRegularFileAt(root_fd_.get(), "a/b/file", "shown", 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "de");

  auto missing = ReadRegularFileAt(root_fd_.get(), "a/none", "shown/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "lstat shown/none: no such file or directory");

  // The link is in the folder part this time, which OpenBeneath opens, hence kErrSymlink.
  auto through_link = ReadRegularFileAt(root_fd_.get(), "out-link/secret", "shown");
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(base::Is(through_link.error(), kErrSymlink)) << through_link.error().message();

  auto escape = ReadRegularFileAt(root_fd_.get(), "../outside/secret", "shown");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(base::Is(escape.error(), kErrNotBeneath));

  // The descriptor of OpenRegularAt reads as any file does.
  auto fd = OpenRegularAt(root_fd_.get(), "file", "shown");
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(ReadAll(*fd), "top");
}

TEST_F(BeneathTest, OpenRegularByPathFollowsALinkOnlyWhenAsked) {
  struct Case {
    std::string rel;
    bool follow;
    std::string want;  // the content, or "<not regular>", "<link>", "<missing>"
  } cases[] = {
      {"file", false, "top"},
      {"a/file-link", true, "top"},
      {"a/file-link", false, "<link>"},
      {"fifo", true, "<not regular>"},  // refused without blocking on it
      {"a", true, "<not regular>"},
      {"none", true, "<missing>"},
  };
  for (const Case& c : cases) {
    auto fd = OpenRegular(root_ + "/" + c.rel, c.follow);
    // Each outcome is folded into one string, so a single comparison covers them all and an
    // unexpected error appears by its message.
    std::string got;
    if (fd) {
      got = ReadAll(*fd);
    } else if (base::Is(fd.error(), kErrNotRegular)) {
      got = "<not regular>";
    } else if (base::IsErrno(fd.error(), ELOOP)) {
      got = "<link>";
    } else if (base::IsNotExist(fd.error())) {
      got = "<missing>";
    } else {
      got = fd.error().message();
    }
    EXPECT_EQ(got, c.want) << c.rel << " follow=" << c.follow;
  }
}

TEST_F(BeneathTest, WalkDirsRefusesWhatIsNoRealFolder) {
  ::umask(022);
  struct Case {
    std::vector<std::string_view> names;
    std::string error;  // "%r" stands for the root
    const base::Sentinel* sentinel;
  } cases[] = {
      {{".."}, "invalid directory component", &kErrInvalidName},
      {{"."}, "invalid directory component", &kErrInvalidName},
      {{""}, "invalid directory component", &kErrInvalidName},
      {{"a/b"}, "invalid directory component", &kErrInvalidName},
      {{"a", ".."}, "invalid directory component", &kErrInvalidName},
      {{"file"}, "\"%r/file\" is not a directory", &kErrNotDir},
      {{"in-link"}, "\"%r/in-link\" is not a directory", &kErrNotDir},
      {{"fifo"}, "\"%r/fifo\" is not a directory", &kErrNotDir},
      {{"a", "file-link"}, "\"%r/a/file-link\" is not a directory", &kErrNotDir},
  };
  // Creation applies only to missing names, so an existing entry that is no folder must be refused
  // identically with and without it.
  for (bool create : {false, true}) {
    for (const Case& c : cases) {
      auto dir = WalkDirs(root_, c.names, create);
      ASSERT_FALSE(dir) << c.error;
      EXPECT_EQ(dir.error().message(), base::ReplaceAll(c.error, "%r", root_));
      EXPECT_TRUE(base::Is(dir.error(), *c.sentinel));
    }
  }
  // SetUp put one entry, secret, in this folder, so a count of 1 means nothing was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(top_ + "/outside"), {}), 1)
      << "nothing was made through a link";

  fs::create_symlink(root_, top_ + "/root-link");
  // With no names only the root is opened, and its no-follow flag applies to the last part of the
  // path, here the link itself.
  auto linked_root = WalkDirs(top_ + "/root-link", {}, false);
  ASSERT_FALSE(linked_root);
  EXPECT_EQ(linked_root.error().message(), "\"" + top_ + "/root-link\" is not a directory");
}

TEST_F(BeneathTest, WalkDirsCreatesOnlyWhenAsked) {
  ::umask(022);
  const std::vector<std::string_view> names = {"new", "deeper"};
  auto missing = WalkDirs(root_, names, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // The error names the first missing folder, not the full path asked for.
  EXPECT_EQ(missing.error().message(), "lstat " + root_ + "/new: no such file or directory");
  EXPECT_FALSE(fs::exists(root_ + "/new"));

  auto made = WalkDirs(root_, names, true, 0750);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path, root_ + "/new/deeper");
  EXPECT_EQ(Fstat(made->fd.get())->inode, Stat(root_ + "/new/deeper")->inode);
  // The umask 022 clears only write bits for group and others, which 0750 does not have, so the
  // mode arrives unchanged.
  EXPECT_EQ(Lstat(root_ + "/new")->mode, 0750u);

  // Both folders exist, so a kernel that can resolve them in one call skips the walk; the
  // resulting path must be the same either way.
  auto existing = WalkDirs(root_, std::vector<std::string_view>{"a", "b"}, false);
  ASSERT_TRUE(existing) << existing.error().message();
  EXPECT_EQ(existing->path, root_ + "/a/b");
  auto read = ReadRegularFileAt(existing->fd.get(), "file", "shown");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "deep");

  auto none = WalkDirs(root_, {}, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path, root_);

  // A folder made for an earlier name stays when a later name is refused.
  auto partly = WalkDirs(root_, std::vector<std::string_view>{"kept", ".."}, true);
  // The walk checks each name just before using it, so "kept" is already made when ".." is
  // refused.
  ASSERT_FALSE(partly);
  EXPECT_TRUE(fs::is_directory(root_ + "/kept"));
}

}  // namespace
}  // namespace palvero::os
