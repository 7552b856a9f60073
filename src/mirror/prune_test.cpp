/*
 * Runs pruneSnapshots on real folders with set ages and compares what is left with a table. Check
 * writes all entries, sets their times, prunes, and then tests each entry's presence. Ages of 9
 * and 11 minutes lie on either side of the age limit.
 */
#include "mirror/prune.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace palvero::mirror {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Entry {
  std::string name;
  int minutes_old;
  bool stays;
  // False makes the entry itself a file. A folder gets a file "f" inside, so pruning has to remove
  // folders that are not empty.
  bool folder = true;
};

// Lays the entries out below a snapshots folder, prunes with "current" as the current
// snapshot and checks what is left.
void Check(const char* scenario, const std::vector<Entry>& entries) {
  TempDir dir;
  const std::string snapshots = dir / "snapshots";
  for (const Entry& e : entries) {
    dir.Write("snapshots/" + e.name + (e.folder ? "/f" : ""), "x");
  }
  // Ages last: writing into a folder changes its time.
  const auto now = fs::file_time_type::clock::now();
  for (const Entry& e : entries) {
    fs::last_write_time(snapshots + "/" + e.name, now - std::chrono::minutes(e.minutes_old));
  }
  // This clock is read after the ages were set, so entries are slightly older than the table says;
  // gaps of whole minutes absorb that.
  pruneSnapshots(snapshots, "current", base::Time::Now());
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(snapshots + "/" + e.name), e.stays) << scenario << ": " << e.name;
  }
}

TEST(PruneSnapshots, KeepsTheCurrentTheNewestAndTheYoung) {
  // "current" is the oldest and stays without using a place: s1 to s4 fill the four, s5 and s6 go.
  Check("six old folders", {{"current", 90, true},
                            {"s1", 11, true},
                            {"s2", 20, true},
                            {"s3", 30, true},
                            {"s4", 40, true},
                            {"s5", 50, false},
                            {"s6", 60, false}});
  // "young" is the fifth newest, past the kept four, and stays only for its 9 minutes.
  Check("a young fifth", {{"current", 90, true},
                          {"s1", 2, true},
                          {"s2", 4, true},
                          {"s3", 6, true},
                          {"s4", 8, true},
                          {"young", 9, true},
                          {"old", 11, false}});
  // Dot-named folders go by age alone, with no kept places. "note.txt" is old but a file, and s1
  // is old but among the newest.
  Check("staging, quarantine and files", {{"current", 90, true},
                                          {".staging-a", 9, true},
                                          {".staging-b", 11, false},
                                          {".invalid-c", 11, false},
                                          {".invalid-d", 5, true},
                                          {"note.txt", 90, true, false},
                                          {"s1", 90, true}});
}

TEST(PruneSnapshots, MissingFolderIsNothingToDo) {
  TempDir dir;
  // The listing fails and pruning returns at once; it must not create the folder either.
  pruneSnapshots(dir / "absent", "current", base::Time::Now());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace palvero::mirror
