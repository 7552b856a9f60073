/*
 * Drives the shared-file layer of a store against a real temporary folder and its database, under
 * a clock that the tests move by hand. The first group calls the free check, time and notice
 * functions directly; the later groups go through fixtures that place files, upload them or write
 * table rows, then make a call and compare the returned data with the disk, the events and the
 * log. State builds up within a test, so the order of placing, listing and advancing the clock
 * matters: a file placed by hand gets its row and its expiry at the first listing, not when it is
 * written.
 */
#include "store/shared_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/files_test_util.h"
#include "store/tasks.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::store {
namespace {

using files::Info;
using namespace std::chrono_literals;

constexpr std::string_view kTester = "tester";
constexpr std::string_view kBuilder = "builder";

// Throws away the value of a successful result and passes an error on, so that checks with
// different value types fit the one function signature of the case tables.
template <class T>
base::Result<> Drop(base::Result<T> r) {
  if (!r) return r.error();
  return base::Ok();
}

std::vector<std::string> Paths(const std::vector<Info>& list) {
  std::vector<std::string> out;
  for (const Info& i : list) out.push_back(i.Path);
  return out;
}

// Reads from 0, that is, from the beginning of the workspace's events. A failed read turns into an
// empty list, so a test then sees a missing event rather than the read error itself.
std::vector<Event> Events(Store& s) {
  auto events = s.events().EventsAfter("ws", 0);
  return events ? *events : std::vector<Event>{};
}

// Compares the agent and the whole summary exactly, and also demands the kind and link that file
// events carry. An event with the right text under another agent therefore does not count.
bool HasEvent(Store& s, std::string_view agent, std::string_view summary) {
  for (const Event& e : Events(s)) {
    if (e.Agent == agent && e.Summary == summary && e.Kind == "file" && e.Link == "view:files") {
      return true;
    }
  }
  return false;
}

// ---- the checks ----

TEST(FileChecksTest, RefuseWithTheirStatusAndText) {
  // This is 2026-03-01T09:30:00Z, passed in so that the expiry limits don't depend on the day the
  // test runs. The two far expiries fail differently in naive arithmetic: 2^40 hours still fit in
  // 64-bit seconds but lie far past the year 9999, while INT64_MAX hours overflow as soon as they
  // are multiplied into seconds.
  const base::Time now = base::Time::FromUnix(1772357400);
  const std::string hex64(64, 'a');
  // A status of 0 stands for a check that must pass. The functions are stored, not called, while
  // the table is built, so each one runs under its own trace in the loop below.
  struct Case {
    std::string name;
    std::function<base::Result<>()> check;
    int status;
    std::string message;  // a prefix of the text
  } cases[] = {
      {"team is no agent", [] { return validateFileAgent("team"); }, 400,
       "invalid agent \"team\": "},
      {"upper-case agent", [] { return validateFileAgent("Tester"); }, 400,
       "invalid agent \"Tester\": "},
      {"another home",
       [] {
         return requireWrite(files::Path{"builder", "a.txt"}, "tester");
       },
       403, "only builder may change files in ~builder/"},
      {"team home",
       [] {
         return requireWrite(files::Path{"team", "a.txt"}, "tester");
       },
       0, ""},
      {"own home",
       [] {
         return requireWrite(files::Path{"tester", "a"}, "tester");
       },
       0, ""},
      {"short hash", [] { return Drop(normalizeHash("abc")); }, 400,
       "sha256 must be 64 hex digits"},
      {"not hex", [] { return Drop(normalizeHash(std::string(64, 'g'))); }, 400,
       "sha256 must be hex"},
      {"empty notify entry",
       [] {
         return Drop(normalizeNotify({"reviewer", " "}));
       },
       400, "notify: \"\" is not an agent name"},
      {"team in notify", [] { return Drop(normalizeNotify({"team"})); }, 400,
       "notify: \"team\" is not an agent name"},
      {"negative expiry", [now] { return validateExpiresIn(-1, now); }, 400,
       "expires_in must be 0 (never) or more hours"},
      {"expiry past 9999", [now] { return validateExpiresIn(int64_t{1} << 40, now); }, 400,
       "expires_in of 1099511627776 hours runs past the year 9999"},
      {"expiry that wraps", [now] { return validateExpiresIn(INT64_MAX, now); }, 400,
       "expires_in of 9223372036854775807 hours runs past the year 9999"},
      {"no expiry", [now] { return validateExpiresIn(std::nullopt, now); }, 0, ""},
      {"never", [now] { return validateExpiresIn(0, now); }, 0, ""},
      {"team reader of an agent's file",
       [] {
         return Drop(
             normalizeReaders(files::Path{"tester", "a"}, std::vector<std::string>{"team"}));
       },
       400, "reader \"team\" is not an agent name or *"},
      {"path with a home only", [] { return Drop(parseFilePath("~tester/")); }, 400,
       "file path \"~tester/\" names a home folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<> r = c.check();
    if (c.status == 0) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    Refusal f = RefusalOf(r.error());
    EXPECT_EQ(f.status, c.status);
    // Only the beginning is compared, because some texts go on with a detail after the colon, such
    // as why an agent name is invalid.
    EXPECT_TRUE(f.message.starts_with(c.message)) << f.message;
  }
}

TEST(FileChecksTest, CleanTheirInputs) {
  // Surrounding blanks are trimmed before the length is checked, and upper-case digits are
  // lowered: 63 times A and a b come back as 63 times a and a b. Hashes can then be compared as
  // plain strings.
  EXPECT_EQ(*normalizeHash("  " + std::string(63, 'A') + "b "), std::string(63, 'a') + "b");
  // Entries are trimmed before duplicates are removed, so " reviewer" and "reviewer " become one,
  // and the result is sorted. Without that order of steps an agent could be told twice.
  EXPECT_EQ(*normalizeNotify({" reviewer", "alpha", "reviewer "}),
            (std::vector<std::string>{"alpha", "reviewer"}));
  EXPECT_EQ(*normalizeNotify({}), std::vector<std::string>{});
  // A team file drops "team" like the owner; an empty entry is dropped.
  auto readers =
      normalizeReaders(files::Path{"team", "a"}, std::vector<std::string>{"team", "", "b"});
  ASSERT_TRUE(readers);
  // The first dereference takes the value out of the result, the second takes the list out of the
  // optional.
  EXPECT_EQ(**readers, std::vector<std::string>{"b"});
  // An absent list stays absent instead of becoming an empty one. Patches depend on the
  // difference: absent keeps the readers, while empty takes them all away.
  EXPECT_FALSE(*normalizeReaders(files::Path{"team", "a"}, std::nullopt));
}

TEST(FileChecksTest, ExpiryTimes) {
  // The half second shows that a stamp cuts the fraction off and does not round up: 09:30:00.5 is
  // written as 09:30:00.
  const base::Time now = base::Time::FromUnix(1772357400, 500000000);
  EXPECT_EQ(stamp(now), "2026-03-01T09:30:00Z");
  EXPECT_EQ(*expiresAt(now, 0), "");
  EXPECT_EQ(*expiresAt(now, 24), "2026-03-02T09:30:00Z");
  // Far expiries are refused, never written as a time that wrapped into the past.
  EXPECT_FALSE(expiresAt(now, INT64_MAX));
  // 70,000,000 hours are about 7,985 years, which leads from 2026 to beyond the year 10000. The
  // number is small enough to fit in 64-bit seconds, so this case reaches the year limit itself
  // and not just an overflow guard.
  EXPECT_FALSE(expiresAt(now, 70000000));

  FileRow row;
  struct Case {
    std::string expires;
    bool expired;
  } cases[] = {
      {"", false},
      {"not a time", false},
      {"2026-03-01T09:30:00Z", true},  // equal to now counts
      {"2026-03-01T09:29:59Z", true},
      {"2026-03-01T09:30:01Z", false},
      {"2026-03-01T10:30:00+01:00", true},
  };
  // Expiry is compared as a point in time, not as text: 10:30 at +01:00 is 09:30 UTC and so equals
  // now. Empty or unreadable text counts as no expiry, which keeps the file rather than deleting
  // it on a bad value.
  for (const Case& c : cases) {
    row.Expires = c.expires;
    EXPECT_EQ(expired(row, base::Time::FromUnix(1772357400)), c.expired) << c.expires;
  }
}

TEST(FileChecksTest, NoticesAndNotifiedReaders) {
  FileRow row;
  row.Path = "tester/report.pdf";
  row.Size = 1536;
  const files::Path name{"tester", "report.pdf"};
  // The notified reviewer is added so that the message doesn't point to a file the agent can't
  // read. The home's own agent is left out because it may read the file anyway, and in the next
  // check "*" already covers everyone.
  EXPECT_EQ(withNotify(name, {"alpha"}, {"reviewer", "tester"}),
            (std::vector<std::string>{"alpha", "reviewer"}));
  EXPECT_EQ(withNotify(name, {"*"}, {"reviewer"}), std::vector<std::string>{"*"});
  EXPECT_EQ(withNotify(name, {"alpha"}, {}), std::vector<std::string>{"alpha"});

  // The actor is skipped even when the list names it, so three names give two notices in list
  // order. The message is trimmed before it is put after the colon, and 1536 bytes are shown as
  // 1.5 KiB.
  auto notices = shareNotices("tester", {"reviewer", "tester", "zed"}, "  see page 2 ", row);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].recipient, "reviewer");
  EXPECT_EQ(notices[0].content, "tester shared ~tester/report.pdf (1.5 KiB) with you: see page 2");
  EXPECT_EQ(notices[1].recipient, "zed");
  EXPECT_EQ(shareNotices("tester", {"reviewer"}, "", row)[0].content,
            "tester shared ~tester/report.pdf (1.5 KiB) with you");
  EXPECT_TRUE(shareNotices("tester", {"tester"}, "x", row).empty());
}

// ---- reconciliation ----

class FileStoreTest : public FilesFixture {};

TEST_F(FileStoreTest, AdoptsAFilePlacedByHand) {
  testing::LogCapture log;
  Place("tester/data.csv", "a,b\n1,2\n");
  auto info = os::Stat(FilesPath("tester/data.csv"));
  ASSERT_TRUE(info);
  // The file time is in nanoseconds and is cut to whole seconds, the precision of the row's
  // stamps. It comes from the disk and not from the test clock, as an adopted file takes its
  // created and modified times from there.
  const std::string mtime = stamp(base::Time::FromUnix(info->mtime_ns / 1000000000));

  auto list = store_->files().ListFiles(kWorkspace, kTester, "", "", "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Info& got = (*list)[0];
  EXPECT_EQ(got.Path, "~tester/data.csv");
  EXPECT_EQ(got.Owner, "tester");
  EXPECT_EQ(got.Size, 8);
  EXPECT_EQ(got.SHA256, Hash("a,b\n1,2\n"));
  EXPECT_TRUE(got.Readers.empty());
  // Nobody uploaded the file, so the field stays empty, while the owner is still known from the
  // home folder in the path.
  EXPECT_EQ(got.UploadedBy, "");
  EXPECT_EQ(got.Created, mtime);
  EXPECT_EQ(got.Modified, mtime);
  EXPECT_EQ(got.Expires, "2026-03-03T09:30:00Z");  // 48 hours from the listing
  EXPECT_EQ(log.Count("store files_adopted workspace=ws path=tester/data.csv size=8"), 1u);

  // An unchanged file is not adopted again; a file changed by hand is re-hashed and keeps
  // its created time and expiry.
  Advance(std::chrono::hours(1));
  ASSERT_TRUE(store_->files().ListFiles(kWorkspace, kTester, "", "", ""));
  EXPECT_EQ(log.Count("files_adopted"), 1u);
  EXPECT_EQ(log.Count("files_rehashed"), 0u);
  // The new content has 7 bytes against 8 before, so the change shows in the size even if both
  // writes were given the same file time.
  Place("tester/data.csv", "changed");
  list = store_->files().ListFiles(kWorkspace, kTester, "", "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].SHA256, Hash("changed"));
  EXPECT_EQ((*list)[0].Size, 7);
  EXPECT_EQ((*list)[0].Created, mtime);
  // The clock is an hour further on by now. Had the file been adopted afresh, this would read
  // 10:30:00, so the old value proves that the existing row was updated in place.
  EXPECT_EQ((*list)[0].Expires, "2026-03-03T09:30:00Z");
  EXPECT_EQ(log.Count("store files_rehashed workspace=ws path=tester/data.csv size=7"), 1u);
}

TEST_F(FileStoreTest, PassesOverNamesThatBreakTheRules) {
  testing::LogCapture log;
  // Lowers the log level to debug before the listing, so that the count at the end takes in lines
  // about skipped names written at that level too.
  logging::LogConfig debug = logging::DefaultLogConfig();
  debug.Level = logging::LevelDebug;
  ASSERT_TRUE(logging::Init(&debug));
  Place("loose.txt", "x");          // directly in the files folder
  Place("Tester/a.txt", "x");       // an upper-case home
  Place("tester/bad./b.txt", "x");  // a segment ending with a dot
  Place("tester/con.txt", "x");     // reserved
  Place("tester/ok.txt", "x");
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Paths(*all), std::vector<std::string>{"~tester/ok.txt"});
  // One line for each of the four bad names; tester/ok.txt gives none. The listing succeeds all
  // the same, since a stray file must not block access to the others.
  EXPECT_EQ(log.Count("reason=not a valid file path"), 4u);
}

TEST_F(FileStoreTest, FollowsRenamesAndCaseOnDisk) {
  testing::LogCapture log;
  Place("tester/Report.pdf", "pdf");
  ASSERT_TRUE(store_->files().AllFiles(kWorkspace));
  // Only the case of the name changes, so the lower-cased key stays the same while the path
  // differs. The old row has to go and the file be adopted under its new spelling, or the listing
  // would show a name that is no longer on the disk.
  std::filesystem::rename(FilesPath("tester/Report.pdf"), FilesPath("tester/report.pdf"));
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  EXPECT_EQ(Paths(*all), std::vector<std::string>{"~tester/report.pdf"});
  EXPECT_EQ(log.Count("store files_row_dropped workspace=ws path=tester/Report.pdf reason=missing "
                      "on disk"),
            1u);

  // Two names that differ only in case: the first in walk order wins.
  Place("tester/A.txt", "upper");
  Place("tester/a.txt", "lower");
  all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  // Both names share the lower-cased key tester/a.txt, so they can't both be listed. The file that
  // loses stays on the disk and is merely logged as skipped.
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"~tester/A.txt", "~tester/report.pdf"}));
  EXPECT_EQ(log.Count("store files_skipped workspace=ws path=tester/a.txt reason=differs only in "
                      "case from tester/A.txt"),
            1u);
}

TEST_F(FileStoreTest, ExpiredFilesGoWithTheirEmptiedFolders) {
  Place("tester/deep/er/x", "1");
  Place("tester/keep", "2");
  // This listing writes the rows and sets their expiry 48 hours ahead. Without it, the files would
  // first be adopted after the clock had moved and would not be expired at the end.
  ASSERT_TRUE(store_->files().AllFiles(kWorkspace));
  Advance(std::chrono::hours(47));
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  Advance(std::chrono::hours(1));  // exactly 48 hours: expired
  all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // No agent asked for this removal, so the event is put under the file's owner.
  EXPECT_TRUE(HasEvent(*store_, "tester", "~tester/deep/er/x expired"));
  // Removing x leaves er empty, and removing er leaves deep empty, so the clean-up has to climb
  // more than one level before it stops at the home.
  EXPECT_FALSE(Exists(FilesPath("tester/deep")));
  EXPECT_TRUE(Exists(FilesPath("tester")));  // the home stays
}

TEST_F(FileStoreTest, AnExpiryThatIsNoTimeNeverExpires) {
  Place("tester/x", "1");
  ASSERT_TRUE(store_->files().AllFiles(kWorkspace));
  auto db = store_->workspaceDB(kWorkspace);
  ASSERT_TRUE(db);
  // Written straight into the table, because no call of the store would store such a value.
  ASSERT_TRUE((*db)->Exec("UPDATE files SET expires = 'soon'"));
  // A year is far beyond the 48 hours given at adoption, so the file would be gone if the original
  // expiry still had any effect.
  Advance(std::chrono::hours(24 * 365));
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Expires, "soon");
}

TEST_F(FileStoreTest, UndecodableReadersFailTheListing) {
  Place("tester/x", "1");
  ASSERT_TRUE(store_->files().AllFiles(kWorkspace));
  auto db = store_->workspaceDB(kWorkspace);
  ASSERT_TRUE(db);
  // Three ways to be no list of strings: an object, a list holding a number, and text that isn't
  // JSON. Each must fail the whole listing; reading the column as an empty list would silently
  // change who may see the file.
  for (std::string bad : {"{\"a\":1}", "[1]", "not json"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE((*db)->Exec("UPDATE files SET readers = ?", {bad}));
    auto all = store_->files().AllFiles(kWorkspace);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().message().starts_with("file tester/x: readers: "))
        << all.error().message();
  }
}

// ---- listings and reads ----

// A file operation of one workspace goes on while another workspace's shared-file lock is held
// (an upload's chunk being written, say), and one of the held workspace waits for it.
TEST_F(FileStoreTest, WorkspacesNeverWaitForEachOthersFiles) {
  ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/other", 0755));
  // Takes the lock of the first workspace from this thread, as a long file operation would. The
  // calls under test run on other threads, since a std::mutex must not be locked again by the
  // thread that holds it.
  std::unique_lock held(StoreTestAccess::FileLock(*store_, kWorkspace));
  auto other = std::async(std::launch::async, [&] {
    return store_->uploads().StartUpload("other", kTester,
                                         {.Path = "~tester/a.txt", .Size = 1, .SHA256 = Hash("a")});
  });
  // The long limit only bounds a failure; on success the upload starts at once, although the other
  // lock is held the whole time.
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(other.get());

  auto same = std::async(std::launch::async, [&] {
    return store_->files().ListFiles(kWorkspace, kTester, "", "", "");
  });
  // A thread that is slow to start also ends in a timeout here, so a loaded machine can't make
  // this check fail by chance.
  EXPECT_EQ(same.wait_for(50ms), std::future_status::timeout);
  // The lock must be given up before the scope ends: a future from std::async waits for its task
  // when destroyed, and this listing can't finish without the lock.
  held.unlock();
  ASSERT_EQ(same.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(same.get());
}

class FileListingTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the
    // uploads would go on with a half-made store.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Upload("tester", "~tester/own.txt", "own"));
    ASSERT_TRUE(Upload("builder", "~builder/private.txt", "private"));
    files::UploadStart everyone;
    everyone.Path = "~builder/everyone.txt";
    everyone.Readers = std::vector<std::string>{"*"};
    ASSERT_TRUE(Upload("builder", everyone, "all"));
    files::UploadStart shared;
    shared.Path = "~builder/shared.txt";
    shared.Readers = std::vector<std::string>{"tester"};
    ASSERT_TRUE(Upload("builder", shared, "shared"));
    ASSERT_TRUE(Upload("builder", "~team/notes/Plan.md", "plan"));
  }
};

TEST_F(FileListingTest, ScopesPrefixesAndQueries) {
  struct Case {
    std::string scope, prefix, query;
    std::vector<std::string> want;
  } cases[] = {
      {"",
       "",
       "",
       {"~builder/everyone.txt", "~builder/shared.txt", "~team/notes/Plan.md", "~tester/own.txt"}},
      {"all",
       "",
       "",
       {"~builder/everyone.txt", "~builder/shared.txt", "~team/notes/Plan.md", "~tester/own.txt"}},
      {"shared", "", "", {"~builder/everyone.txt", "~builder/shared.txt"}},
      {"team", "", "", {"~team/notes/Plan.md"}},
      {"mine", "", "", {"~tester/own.txt"}},
      {"", "~TEAM/", "", {"~team/notes/Plan.md"}},
      {"", " ~team/notes ", "", {"~team/notes/Plan.md"}},
      {"", "team/", "", {}},
      {"", "", "plan", {"~team/notes/Plan.md"}},
      {"", "", "TXT", {"~builder/everyone.txt", "~builder/shared.txt", "~tester/own.txt"}},
      {"mine", "", "plan", {}},
  };
  // The builder's private file is in none of the results, so even the scope "all" means all that
  // the agent may read. Prefix and query ignore case, and blanks around the prefix are trimmed;
  // the prefix is matched against the name with its tilde, which is why "team/" finds nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope + "|" + c.prefix + "|" + c.query);
    auto list = store_->files().ListFiles(kWorkspace, kTester, c.scope, c.prefix, c.query);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Paths(*list), c.want);
  }
  // "team" is a home but not an agent, so it is refused before anything is listed, and doesn't
  // just get an empty list.
  auto bad = store_->files().ListFiles(kWorkspace, "team", "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(RefusalOf(bad.error()).status, 400);
}

TEST_F(FileListingTest, OpenChecksCaseAndReaders) {
  struct Case {
    std::string agent, name;
    int status;
    std::string message;
  } cases[] = {
      {"tester", "~team/notes/plan.md", 404, "~team/notes/plan.md does not exist"},
      {"tester", "~team/notes/Plan.md", 0, ""},
      {"tester", "~builder/shared.txt", 0, ""},
      {"reviewer", "~builder/shared.txt", 403, "reviewer may not read ~builder/shared.txt"},
      {"reviewer", "~builder/everyone.txt", 0, ""},
      {"", "~builder/private.txt", 0, ""},  // the admin pages read everything
      {"tester", "~builder/missing.txt", 404, "~builder/missing.txt does not exist"},
  };
  // Rows are found by a lower-cased key, yet the name must match in its exact case, so plan.md is
  // reported as missing although Plan.md exists. A file that exists but may not be read gives 403,
  // not 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.name);
    auto opened = store_->files().OpenFile(kWorkspace, c.agent, Name(c.name));
    if (c.status == 0) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->info.Path, c.name);
      // The descriptor comes back already open, so the caller can read the content after the lock
      // has been released.
      EXPECT_TRUE(opened->fd.valid());
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(RefusalOf(opened.error()).status, c.status);
    EXPECT_EQ(RefusalOf(opened.error()).message, c.message);
  }
}

TEST_F(FileListingTest, MissingWorkspace) {
  auto list = store_->files().ListFiles("nope", kTester, "", "", "");
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), kErrWorkspaceNotFound));
}

// ---- patches and deletions ----

class FileChangeTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    if (HasFatalFailure()) return;
    files::UploadStart start;
    start.Path = "~tester/report.pdf";
    start.Readers = std::vector<std::string>{"alpha"};
    auto stored = Upload("tester", start, "report");
    ASSERT_TRUE(stored) << stored.error().message();
    // Later patches and deletions must name this hash as the content they expect, which keeps them
    // from acting on a file that changed in between.
    hash_ = stored->SHA256;
  }
  // Sets the hash and leaves the readers and the expiry absent, so a test changes just the fields
  // it fills in afterwards.
  files::Patch PatchWith(std::string hash) {
    files::Patch p;
    p.ExpectedHash = std::move(hash);
    return p;
  }
  std::string hash_;
};

TEST_F(FileChangeTest, PatchReadersAndExpiry) {
  // Moves the clock to 10:30, so that an expiry counted from the patch can be told apart from one
  // counted from the upload at 09:30.
  Advance(std::chrono::hours(1));
  auto changed = store_->files().PatchFile(kWorkspace, kTester, Name("~tester/report.pdf"),
                                           PatchWith(hash_));  // nothing asked: all stays
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->Readers, std::vector<std::string>{"alpha"});
  EXPECT_EQ(changed->Expires, "2026-03-03T09:30:00Z");
  EXPECT_TRUE(HasEvent(*store_, "tester",
                       "tester changed ~tester/report.pdf: readers alpha, expires "
                       "2026-03-03T09:30:00Z"));

  files::Patch p = PatchWith(base::ToUpperASCII(hash_));  // either case
  // An empty list is a request to remove all readers, unlike the absent list of the patch before,
  // which kept alpha. In the same way an expiry of 0 means never, while an absent one changes
  // nothing.
  p.Readers = std::vector<std::string>{};
  p.ExpiresIn = 0;
  changed = store_->files().PatchFile(kWorkspace, kTester, Name("~tester/report.pdf"), p);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(changed->Readers.empty());
  EXPECT_EQ(changed->Expires, "");
  EXPECT_TRUE(HasEvent(*store_, "tester",
                       "tester changed ~tester/report.pdf: readers owner only, expires never"));

  p = PatchWith(hash_);
  p.ExpiresIn = 24;
  changed = store_->files().PatchFile(kWorkspace, kTester, Name("~tester/report.pdf"), p);
  ASSERT_TRUE(changed);
  // 24 hours are counted from the patch at 10:30 on March 1, not from the upload at 09:30 and not
  // from the previous expiry.
  EXPECT_EQ(changed->Expires, "2026-03-02T10:30:00Z");
  EXPECT_EQ(changed->SHA256, hash_);
  EXPECT_EQ(changed->UploadedBy, "tester");
}

TEST_F(FileChangeTest, NotifiedAgentsBecomeReadersAndGetOneMessage) {
  files::Patch p = PatchWith(hash_);
  p.Notify = {"reviewer", "tester"};  // the patching agent is never told
  p.Message = " please look ";
  auto changed = store_->files().PatchFile(kWorkspace, kTester, Name("~tester/report.pdf"), p);
  ASSERT_TRUE(changed) << changed.error().message();
  // The patch gave no readers, so the notified reviewer joins the stored list and alpha stays. The
  // tester is not added, being the owner already.
  EXPECT_EQ(changed->Readers, (std::vector<std::string>{"alpha", "reviewer"}));
  auto inbox = store_->messages().ListInbox(kWorkspace, "reviewer");
  ASSERT_TRUE(inbox) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].Sender, "tester");
  EXPECT_EQ((*inbox)[0].Kind, "info");
  EXPECT_EQ((*inbox)[0].Priority, "normal");
  EXPECT_EQ((*inbox)[0].Content,
            "tester shared ~tester/report.pdf (6 bytes) with you: please look");
  auto own = store_->messages().ListInbox(kWorkspace, "tester");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());

  // Completing an upload tells the agents it names in the same way.
  files::UploadStart start;
  start.Path = "~team/plan.md";
  start.Notify = {"reviewer"};
  ASSERT_TRUE(Upload("tester", start, "plan"));
  inbox = store_->messages().ListInbox(kWorkspace, "reviewer");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 2u);
  // The newer message comes second in the inbox. With no text given, the sentence ends after "with
  // you", without a colon.
  EXPECT_EQ((*inbox)[1].Content, "tester shared ~team/plan.md (4 bytes) with you");
}

TEST_F(FileChangeTest, PatchAndDeleteRefusals) {
  // A well-formed hash of 64 digits, so it passes the format check and is refused only on
  // comparison with the file's real hash.
  const std::string wrong(64, '0');
  // The cases also fix the order of the checks. The patch without a hash names a missing file and
  // still gets 400, so the hash is demanded before the look-up; the builder gives the correct hash
  // and still gets 403, so only the write right can be the reason.
  struct Case {
    std::string name;
    std::function<base::Result<>()> op;
    int status;
    std::string message;
  } cases[] = {
      {"patch without hash",
       [&] {
         return Drop(store_->files().PatchFile(kWorkspace, kTester, Name("~tester/missing"),
                                               PatchWith("  ")));
       },
       400, "expected_hash is required"},
      {"patch with a wrong hash",
       [&] {
         return Drop(store_->files().PatchFile(kWorkspace, kTester, Name("~tester/report.pdf"),
                                               PatchWith(wrong)));
       },
       409, "~tester/report.pdf changed: its sha256 is " + hash_ + ", not " + wrong},
      {"patch of another's file",
       [&] {
         return Drop(store_->files().PatchFile(kWorkspace, kBuilder, Name("~tester/report.pdf"),
                                               PatchWith(hash_)));
       },
       403, "only tester may change files in ~tester/"},
      {"patch in another case",
       [&] {
         return Drop(store_->files().PatchFile(kWorkspace, kTester, Name("~tester/Report.pdf"),
                                               PatchWith(hash_)));
       },
       404, "~tester/Report.pdf does not exist"},
      {"patch with a far expiry",
       [&] {
         files::Patch p = PatchWith(hash_);
         p.ExpiresIn = INT64_MAX / 2;
         return Drop(store_->files().PatchFile(kWorkspace, kTester, Name("~tester/report.pdf"), p));
       },
       400, "expires_in of 4611686018427387903 hours runs past the year 9999"},
      {"delete without hash",
       [&] {
         return store_->files().DeleteFile(kWorkspace, kTester, Name("~tester/report.pdf"), "");
       },
       400, "expected_hash is required"},
      {"delete of another's file",
       [&] {
         return store_->files().DeleteFile(kWorkspace, kBuilder, Name("~tester/report.pdf"), hash_);
       },
       403, "only tester may change files in ~tester/"},
      {"delete with a wrong hash",
       [&] {
         return store_->files().DeleteFile(kWorkspace, kTester, Name("~tester/report.pdf"), wrong);
       },
       409, "~tester/report.pdf changed: its sha256 is " + hash_ + ", not " + wrong},
      {"delete of a missing file",
       [&] { return store_->files().DeleteFile(kWorkspace, kTester, Name("~tester/gone"), hash_); },
       404, "~tester/gone does not exist"},
  };
  // All cases share one stored file, so each refusal must leave it untouched: a deletion that went
  // through would turn a later 409 into a 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<> r = c.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).status, c.status);
    EXPECT_EQ(RefusalOf(r.error()).message, c.message);
  }
  // Reading the file back shows that it still exists and that the refused patches did not write
  // part of their change.
  auto opened = store_->files().OpenFile(kWorkspace, kTester, Name("~tester/report.pdf"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.Readers, std::vector<std::string>{"alpha"});  // nothing changed
}

TEST_F(FileChangeTest, DeletesAndRemoves) {
  ASSERT_TRUE(Upload("builder", "~team/notes/plan.md", "plan"));
  const std::string plan = Hash("plan");
  // Any agent may delete a team file with its hash.
  ASSERT_TRUE(store_->files().DeleteFile(kWorkspace, kTester, Name("~team/notes/plan.md"), plan));
  // The notes folder held only this file and goes with it.
  EXPECT_FALSE(Exists(FilesPath("team/notes")));
  EXPECT_TRUE(HasEvent(*store_, "tester", "tester deleted ~team/notes/plan.md"));
  // The admin pages delete without a hash.
  ASSERT_TRUE(store_->files().RemoveFile(kWorkspace, Name("~tester/report.pdf"), "human"));
  EXPECT_FALSE(Exists(FilesPath("tester/report.pdf")));
  EXPECT_TRUE(HasEvent(*store_, "human", "human deleted ~tester/report.pdf"));
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// ---- the default expiry ----

TEST_F(FileStoreTest, DefaultExpirySetting) {
  auto db = store_->workspaceDB(kWorkspace);
  ASSERT_TRUE(db);
  struct Case {
    std::string value;
    int64_t hours;
    bool warned;
  } cases[] = {
      {"12", 12, false}, {"0", 0, false},           {"abc", 48, true}, {"-5", 48, true},
      {"+5", 48, true},  {"99999999999", 48, true}, {"", 48, true},
  };
  // The values are written past the setter, which would refuse some of them, to see how the reader
  // copes with what may stand in the table. "0" is valid and means never, so it must not fall back
  // to 48; "99999999999" is a number, but its expiry would lie millions of years ahead. A fresh
  // log capture per case keeps the warning counts apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing::LogCapture log;
    ASSERT_TRUE(writeSetting(**db, kDefaultExpirySetting, c.value));
    auto hours = store_->files().FileDefaultExpiry(kWorkspace);
    ASSERT_TRUE(hours);
    EXPECT_EQ(*hours, c.hours);
    EXPECT_EQ(log.Count("files bad setting key=files.default_expiry_hours"), c.warned ? 1u : 0u);
  }

  ASSERT_TRUE(store_->files().SetFileDefaultExpiry(kWorkspace, 0, "human"));
  EXPECT_TRUE(HasEvent(*store_, "human", "human set the default file expiry to never"));
  // Placed after the setting was changed, because the default is applied when a file is adopted.
  Place("tester/forever", "x");
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Expires, "");

  ASSERT_TRUE(store_->files().SetFileDefaultExpiry(kWorkspace, 6, "human"));
  EXPECT_TRUE(HasEvent(*store_, "human", "human set the default file expiry to 6 h"));
  EXPECT_EQ(*store_->files().FileDefaultExpiry(kWorkspace), 6);

  for (int64_t bad : {int64_t{-1}, INT64_MAX}) {
    auto r = store_->files().SetFileDefaultExpiry(kWorkspace, bad, "human");
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).status, 400);
  }
  // The two refused values leave the stored 6 in place, so the check comes before the write.
  EXPECT_EQ(*store_->files().FileDefaultExpiry(kWorkspace), 6);
}

// ---- the quota ----

class FileQuotaTest : public FilesFixture {
 protected:
  // A row that stands for a large file without writing its bytes.
  void PutRow(std::string_view path, int64_t size) {
    auto db = store_->workspaceDB(kWorkspace);
    ASSERT_TRUE(db);
    FileRow row;
    row.Path = std::string(path);
    // The paths used here are lower-case already, so the path can serve as its own key.
    row.CaseKey = row.Path;
    // Takes the part before the first slash: "tester/big0" gives "tester".
    row.Owner = row.Path.substr(0, row.Path.find('/'));
    row.Size = size;
    row.SHA256 = std::string(64, 'a');
    row.DiskSize = size;
    row.Created = row.Modified = "2026-03-01T09:30:00Z";
    // A sparse file of that size, with the row's time, so that lookups keep the row as it is.
    const std::string disk = FilesPath(path);
    std::filesystem::create_directories(std::filesystem::path(disk).parent_path());
    ASSERT_TRUE(testing::MakeSparseFile(disk, size, 0644));
    auto info = os::Stat(disk);
    ASSERT_TRUE(info);
    // The time can be read only once the file exists, and the row is stored last with it. Size and
    // time then match the disk, so the file isn't hashed again and the made-up hash above stays
    // valid.
    row.DiskMtime = info->mtime_ns;
    ASSERT_TRUE(putFileRow(**db, row));
  }
  base::Result<files::UploadState> Start(std::string path, int64_t size,
                                         std::string expected = "") {
    files::UploadStart s;
    s.Path = std::move(path);
    s.Size = size;
    s.SHA256 = std::string(64, 'b');
    // A new file leaves this empty; a replacement must give the hash of the row it replaces.
    s.ExpectedHash = std::move(expected);
    return store_->uploads().StartUpload(kWorkspace, kTester, s);
  }
  static constexpr int64_t kGiB = int64_t{1} << 30;
};

TEST_F(FileQuotaTest, CountsFilesAndOpenUploads) {
  // Eight files of 1 GiB, one of 0.5 and one of 1 make 9.5 GiB. The replacement passes because 9.5
  // - 1 + 1 is still 9.5, below the quota of 10, although a new file of the same size would not
  // fit.
  for (int i = 0; i < 8; ++i) PutRow("tester/big" + std::to_string(i), kGiB);
  PutRow("tester/half", kGiB / 2);
  PutRow("tester/one", kGiB);  // 9.5 GiB in all
  // A replacement frees the size of the file it replaces.
  ASSERT_TRUE(Start("~tester/one", kGiB, std::string(64, 'a')));
  // That upload now holds its 1 GiB: a new file of 0.6 GiB passes neither way.
  auto refused = Start("~tester/new", kGiB * 6 / 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).status, 413);
  // The use is given as the files plus the open upload: 9.5 + 1 = 10.5 GiB. The file being
  // replaced still counts, as it stays on the disk until the upload completes.
  EXPECT_EQ(RefusalOf(refused.error()).message,
            "workspace file quota of 10.0 GiB exceeded (10.5 GiB in use)");
}

TEST_F(FileQuotaTest, QuotaTextsAndSmallFiles) {
  for (int i = 0; i < 9; ++i) PutRow("tester/big" + std::to_string(i), kGiB);
  PutRow("tester/half", kGiB / 2);
  // 9.5 + 0.6 = 10.1 GiB is just over the limit. The refused upload must not hold any space, or
  // the next one would be refused as well.
  auto refused = Start("~tester/new", kGiB * 6 / 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).message,
            "workspace file quota of 10.0 GiB exceeded (9.5 GiB in use)");
  // Two uploads that each fit alone do not both fit.
  ASSERT_TRUE(Start("~tester/a", kGiB * 3 / 10));
  // The first upload of 0.3 GiB brings the use to 9.8, so the second would reach 10.1. Space is
  // held from the start of an upload, before any byte arrives.
  refused = Start("~tester/b", kGiB * 3 / 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).status, 413);
}

// ---- links inside the files folder ----

class FileLinkTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    if (HasFatalFailure()) return;
    outside_ = dir_.path() + "/outside";
    // A real file behind the links, so that following one would visibly reveal or change something
    // instead of merely failing.
    dir_.Write("outside/secret.txt", "secret");
  }
  std::string outside_;
};

TEST_F(FileLinkTest, AHomeThatIsALinkIsNeverUsed) {
  std::filesystem::create_directories(Root() + "/files");
  std::filesystem::create_directory_symlink(outside_, FilesPath("tester"));

  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->empty());
  // Reading treats the linked home as if it held no files and answers 404, while an upload, which
  // has to create a folder there, fails with 409 and names the unsafe path.
  auto opened = store_->files().OpenFile(kWorkspace, kTester, Name("~tester/secret.txt"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(RefusalOf(opened.error()).status, 404);

  auto stored = Upload("tester", "~tester/planted.txt", "planted");
  ASSERT_FALSE(stored);
  EXPECT_EQ(RefusalOf(stored.error()).status, 409);
  EXPECT_TRUE(
      RefusalOf(stored.error())
          .message.starts_with("cannot create the folder of ~tester/planted.txt: unsafe path"))
      << RefusalOf(stored.error()).message;
  EXPECT_FALSE(Exists(outside_ + "/planted.txt"));
}

TEST_F(FileLinkTest, AFolderSwappedForALinkDropsTheRow) {
  ASSERT_TRUE(Upload("tester", "~tester/docs/secret.txt", "mine"));
  const std::string hash = Hash("mine");
  // The folder is swapped after its file got a row, so the table still knows the name, and the
  // link's target holds a file of the same name. Only a check of every folder on the way can tell
  // the two apart.
  std::filesystem::remove_all(FilesPath("tester/docs"));
  std::filesystem::create_directory_symlink(outside_, FilesPath("tester/docs"));

  auto deleted =
      store_->files().DeleteFile(kWorkspace, kTester, Name("~tester/docs/secret.txt"), hash);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(RefusalOf(deleted.error()).status, 404);
  // The deletion had the correct hash for the old row and still must not reach through the link to
  // the file outside.
  EXPECT_EQ(testing::TempDir::ReadPath(outside_ + "/secret.txt"), "secret");
  auto opened = store_->files().OpenFile(kWorkspace, kTester, Name("~tester/docs/secret.txt"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(RefusalOf(opened.error()).status, 404);
  // A link in the file's own place is no file either.
  std::filesystem::create_symlink(outside_ + "/secret.txt", FilesPath("tester/link.txt"));
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(FileLinkTest, AFilesFolderThatIsALinkFailsTheListing) {
  std::filesystem::create_directory_symlink(outside_, Root() + "/files");
  auto all = store_->files().AllFiles(kWorkspace);
  ASSERT_FALSE(all);
  // A link in a home's place is passed over, but here the root of all shared files can't be relied
  // on. An empty list would look like a workspace without files, so the listing fails instead.
  EXPECT_TRUE(base::Is(all.error(), kErrUnsafePath)) << all.error().message();
}

// ---- the sweep ----

class FileSweepTest : public FilesFixture {
 protected:
  std::string Uploads() const { return Root() + "/.convoq/uploads/"; }
  void Age(const std::string& path, base::Duration age) {
    // Counts back from the start of the test clock, because a file just written carries the
    // machine's real time, which has no relation to that clock.
    const int64_t at = kStart - std::chrono::duration_cast<std::chrono::seconds>(age).count();
    ASSERT_TRUE(testing::SetFileTime(path, at));
  }
  // A record of an upload of 2 bytes that received `offset` of them.
  std::string Record(std::string_view id, std::string_view updated, int64_t offset = 1) {
    // With the default offset of 1 the upload counts as under way; an offset of 0 makes one that
    // never received a byte, which the sweep gives up much sooner.
    UploadRecord r;
    r.id = std::string(id);
    r.agent = "tester";
    r.path = "~tester/x";
    r.size = 2;
    r.sha256 = std::string(64, 'a');
    r.offset = offset;
    r.updated = std::string(updated);
    return EncodeUploadRecord(r);
  }
};

TEST_F(FileSweepTest, RemovesStaleUploadsAndExpiredFiles) {
  testing::LogCapture log;
  // The ids cover both sides of each limit: 24 hours for an upload that received bytes, 15 minutes
  // for one that did not, and the file's own time for a .part without a record. A record that
  // can't be read is removed whatever its age, since it can't be resumed.
  const std::string stale = "01J00000000000000000000001";
  const std::string fresh = "01J00000000000000000000002";
  const std::string broken = "01J00000000000000000000003";
  const std::string old_part = "01J00000000000000000000004";
  const std::string new_part = "01J00000000000000000000005";
  const std::string bare_old = "01J00000000000000000000006";
  const std::string bare_new = "01J00000000000000000000007";
  // Received bytes 24 hours and a second ago, and 23.5 hours ago.
  Write(".convoq/uploads/" + stale + ".json", Record(stale, "2026-02-28T08:29:59Z"));
  Write(".convoq/uploads/" + stale + ".part", "");
  Write(".convoq/uploads/" + fresh + ".json", Record(fresh, "2026-02-28T10:00:00.5Z"));
  Write(".convoq/uploads/" + fresh + ".part", "");
  Write(".convoq/uploads/" + broken + ".json", "{not json");
  Write(".convoq/uploads/" + old_part + ".part", "");
  Age(Uploads() + old_part + ".part", std::chrono::hours(25));
  Write(".convoq/uploads/" + new_part + ".part", "");
  Age(Uploads() + new_part + ".part", std::chrono::hours(23));
  Write(".convoq/uploads/notes.txt", "left alone");
  // Started 16 and 14 minutes ago without a byte since.
  Write(".convoq/uploads/" + bare_old + ".json", Record(bare_old, "2026-03-01T09:14:00Z", 0));
  Write(".convoq/uploads/" + bare_new + ".json", Record(bare_new, "2026-03-01T09:16:00Z", 0));
  ASSERT_TRUE(store_->workspaceDB(kWorkspace));

  ASSERT_TRUE(StoreTestAccess::SweepWorkspaceFiles(*store_, kWorkspace));
  EXPECT_FALSE(Exists(Uploads() + stale + ".json"));
  EXPECT_FALSE(Exists(Uploads() + stale + ".part"));
  EXPECT_TRUE(Exists(Uploads() + fresh + ".json"));
  EXPECT_TRUE(Exists(Uploads() + fresh + ".part"));
  EXPECT_FALSE(Exists(Uploads() + broken + ".json"));
  EXPECT_FALSE(Exists(Uploads() + old_part + ".part"));
  EXPECT_TRUE(Exists(Uploads() + new_part + ".part"));
  // A name that doesn't have the form of an upload file is not the sweep's to delete.
  EXPECT_TRUE(Exists(Uploads() + "notes.txt"));
  EXPECT_FALSE(Exists(Uploads() + bare_old + ".json"));
  EXPECT_TRUE(Exists(Uploads() + bare_new + ".json"));
  EXPECT_EQ(log.Count("store upload_removed workspace=ws upload_id=" + stale + " reason=stale"),
            1u);
  EXPECT_EQ(log.Count("upload_removed"), 3u);
}

TEST_F(FileSweepTest, ExpiresFilesAndSkipsWorkspacesWithoutFiles) {
  ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/empty", 0755));
  Place("tester/old", "x");
  ASSERT_TRUE(store_->files().AllFiles(kWorkspace));
  Advance(std::chrono::hours(48));
  StoreTestAccess::SweepFiles(*store_);
  EXPECT_FALSE(Exists(FilesPath("tester/old")));
  EXPECT_TRUE(HasEvent(*store_, "tester", "~tester/old expired"));
  // The sweep visits every workspace, but must not create a database or folders in one that never
  // had any.
  EXPECT_FALSE(Exists(data_ + "/workspaces/empty/.convoq"));
}

TEST_F(FileSweepTest, RunsUntilTheStop) {
  Place("tester/old", "x");
  ASSERT_TRUE(store_->files().AllFiles(kWorkspace));
  Advance(std::chrono::hours(48));
  // The clock is moved before the thread starts, so the file has already expired when the first
  // sweep runs, one interval of 5 ms after the start.
  std::jthread sweep([this](std::stop_token stop) {
    store_->files().RunFileSweep(stop, std::chrono::milliseconds(5));
  });
  (void)testing::Eventually([&] { return !Exists(FilesPath("tester/old")); });
  // The result of the wait above is ignored because this check reports the same failure in clearer
  // terms.
  EXPECT_FALSE(Exists(FilesPath("tester/old")));
  // The stop has to be requested before the join, as the loop ends only on that request; a return
  // from the join shows that it was heeded.
  sweep.request_stop();
  sweep.join();
}

}  // namespace
}  // namespace palvero::store
