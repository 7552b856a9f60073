/*
 * Checks the agent registry from the plain record rules up to many threads changing one record.
 * The first tests call the free functions for hex ids, cleaning, parsing, writing and the roster
 * line, with no store behind them. The others go through a store whose clock stands still until a
 * test moves it, so the stamps they expect are exact. They typically change something through the
 * registry or by hand, then compare the record file on disk, the listing, the recorded events and
 * the change signal, since a change can show in one of these and not in another. The last tests
 * run registrations, touches, route notes and activity reports side by side and look at what the
 * record holds once the threads have ended.
 */
#include "store/agents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "logging/logging.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "store/via.h"
#include "testing/log_capture.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// The ids here are 16 hex digits, the shortest length isHexID accepts, so a test that wants a
// refusal has to build a worse one itself.
constexpr std::string_view kClient = "0123456789abcdef";
constexpr std::string_view kProject = "fedcba9876543210";
constexpr std::string_view kOtherClient = "aaaaaaaaaaaaaaaa";
constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

// The least a record needs to pass validation: a name and its owner pair. Nothing is checked here,
// so refused names and keys can be built with it as well.
AgentRecord Rec(std::string_view name, std::string_view client = kClient,
                std::string_view project = kProject) {
  AgentRecord r;
  r.Name = std::string(name);
  r.ClientID = std::string(client);
  r.ProjectKey = std::string(project);
  return r;
}

// Keeps the order of the ring, which the tests rely on when they take joins[1] for the later of
// two joins. Only the workspace "ws" is looked at.
std::vector<Event> EventsOfKind(Store& s, std::string_view kind) {
  std::vector<Event> out;
  for (Event& e : StoreTestAccess::Ring(s, "ws")) {
    if (e.Kind == kind) out.push_back(std::move(e));
  }
  return out;
}

// A store whose clock stands still until a test moves it.
class AgentsTest : public StoreFixture {
 protected:
  // The base has to run first: UseClock needs the store that it sets up.
  void SetUp() override {
    StoreFixture::SetUp();
    UseClock();
  }
  // The lambda reads now_ at every call, so Advance takes effect without setting the clock again.
  // It belongs to the store that store_ holds now; a test that put another store there would have
  // to call this once more.
  void UseClock() {
    StoreTestAccess::SetClock(*store_, [this] { return base::Time::FromUnix(now_.load()); });
  }
  void Advance(int64_t seconds) { now_ += seconds; }
  // The raw text, for checks of the exact bytes written. Inside the fixture this name hides the
  // struct AgentFile.
  std::string AgentFile(std::string_view name) const {
    return Read("agents/" + std::string(name) + ".md");
  }
  bool AgentExists(std::string_view name) const {
    return fs::exists(Root() + "/agents/" + std::string(name) + ".md");
  }
  // Parses the file itself and does not ask the registry, so it shows what reached the disk and
  // not what is held in memory. A missing file is no error to readAgentFile, and found is not
  // looked at here; where absence is the point, tests use AgentExists.
  AgentRecord Stored(std::string_view name) const {
    auto r = readAgentFile(Root() + "/agents/" + std::string(name) + ".md");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->record : AgentRecord{};
  }

  // Atomic because the concurrency tests make the store read the clock from several threads.
  std::atomic<int64_t> now_{kT0};
};

// Covers both ends of the length range and the parity rule. 130 is used above the limit because it
// is even, so only the length can refuse it; 129 would be refused as odd too. Likewise 17 is
// within the range and fails by parity alone.
TEST(AgentRecordRules, IsHexID) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {std::string(15, 'a'), false}, {std::string(16, 'A'), true},
      {"0123456789ABCDEF", true},    {std::string(17, 'a'), false},  // odd
      {std::string(128, 'f'), true}, {std::string(130, 'f'), false},
      {"0123456789abcdeg", false},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHexID(c.text), c.want) << c.text;
}

// Only the start of each message is compared, which leaves the wording of the name rule open.
// "team" is refused although it is plain lower case, so the form of a name is not the only thing
// checked. The last key is exactly 16 characters long, so its length and parity pass and only the
// characters can fail it.
TEST(AgentRecordRules, ValidateRefusesBadNamesAndOwners) {
  struct Case {
    AgentRecord rec;
    std::string want;
  } cases[] = {
      {Rec("Dev"), "invalid agent: name: "},
      {Rec("team"), "invalid agent: name: "},
      {Rec("dev", std::string(15, 'a')), "invalid agent: client_id must be hexadecimal"},
      {Rec("dev", std::string(17, 'a')), "invalid agent: client_id must be hexadecimal"},
      {Rec("dev", kClient, std::string(130, 'a')),
       "invalid agent: project_key must be hexadecimal"},
      {Rec("dev", kClient, "not hex at all!!"), "invalid agent: project_key must be hexadecimal"},
  };
  // Not const: validateAgentRecord cleans the record in place.
  for (Case& c : cases) {
    auto r = validateAgentRecord(c.rec);
    ASSERT_FALSE(r) << c.rec.Name;
    EXPECT_TRUE(base::Is(r.error(), kErrInvalidAgent));
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST(AgentRecordRules, ValidateCleansEveryFieldToOneLine) {
  AgentRecord r = Rec("dev", std::string(16, 'A'));
  r.Role = std::string(100, 'r') + "\n" + std::string(49, 's');  // 150 characters
  r.Host = "pc\t1  big";
  r.Client = std::string(200, 'c');
  r.ViaKind = "ip\n";
  r.Via = "10.0.0.5\nname: evil";
  r.ViaAt = "2026-01-01T00:00:00Z\r\n";
  // From here on come the fields that only the server or a listing fills, which validation
  // empties. The three route fields above are cleaned but kept, as a registration takes its route
  // from the incoming record.
  r.JoinedAt = "x";
  r.LastSeen = "x";
  r.Activity = "working";
  r.ActivityAt = "x";
  r.LastTool = "x";
  r.LastToolAt = "x";
  r.Listening = true;
  r.Wake = "monitor";
  ASSERT_TRUE(validateAgentRecord(r));
  // The line feed becomes one space, then the text is cut at kMaxRoleLength: 100 + 1 + 19 = 120
  // characters, so 30 of the 49 "s" are lost.
  EXPECT_EQ(r.Role, std::string(100, 'r') + " " + std::string(19, 's'));
  // A tab and a run of two spaces each come out as a single space.
  EXPECT_EQ(r.Host, "pc 1 big");
  // Fields other than the role are cut at kMaxFieldLength, here from 200 to 128.
  EXPECT_EQ(r.Client, std::string(128, 'c'));
  EXPECT_EQ(r.ViaKind, "ip");
  // Had the line feed survived, the rest would stand on a line of its own in the front matter and
  // read as a second name key. As one line it is just part of the value.
  EXPECT_EQ(r.Via, "10.0.0.5 name: evil");
  EXPECT_EQ(r.ViaAt, "2026-01-01T00:00:00Z");
  // The id is expected in upper case again: validation accepts either case and does not fold it.
  AgentRecord want = Rec("dev", std::string(16, 'A'));
  want.Role = r.Role;
  want.Host = r.Host;
  want.Client = r.Client;
  want.ViaKind = r.ViaKind;
  want.Via = r.Via;
  want.ViaAt = r.ViaAt;
  EXPECT_EQ(r, want);  // the server's own fields are cleared
}

// The front matter must open and close with a bare "---" line; "--- " with a trailing space does
// not close it. Between them most YAML forms of a text are taken: values keep their text even
// where YAML has another type (2026-01-01), a quoted "null" is the word while ~ and nothing are
// empty, and block texts end up on one line. Unknown keys are passed over, but a list as a value
// or a key given twice fails the whole record.
TEST(AgentRecordRules, ReadAgentFile) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::string error;  // empty: reads
    std::string name;
    std::string role;
  } cases[] = {
      {"---\nname: dev\nclient_id: ab\n---\n", "", "dev"},
      {"---\r\nname: dev\r\n---\r\nbody\n", "", "dev"},
      {"---\nname: dev\n---", "", "dev"},  // no final line feed
      {"---\n---\n", "", ""},
      {"---\nname: dev\nunknown: x\nlistening: true\n---\n", "", "dev"},
      {"name: dev\n", "agent record has no front matter", ""},
      {"---\nname: dev\n", "agent record front matter is not terminated", ""},
      {"---\nname: dev\n--- \n", "agent record front matter is not terminated", ""},
      {"---\nname dev\n---\n", "decode agent record: ", ""},
      {"---\nname: \"dev\n---\n", "decode agent record: ", ""},
      // Forms a person editing the file may write.
      {"---\n# edited by hand\nname: dev   # the builder\nrole: lead\n---\n", "", "dev", "lead"},
      {"---\nname: dev\nrole: |\n  first\n  second\n---\n", "", "dev", "first second"},
      {"---\nname: dev\nrole: >-\n  folded\n  text\n---\n", "", "dev", "folded text"},
      {"---\nname: 'dev'\nrole: 'it''s \"mine\"'\n---\n", "", "dev", "it's \"mine\""},
      {"---\nname: dev\nrole: \"caf\\u00e9 \\\"q\\\"\"\n---\n", "", "dev", "caf\xc3\xa9 \"q\""},
      {"---\nname: dev\nrole:\nhost: ~\n---\n", "", "dev", ""},
      {"---\n{name: dev, role: r}\n---\n", "", "dev", "r"},
      {"---\nname: dev\nrole: \"null\"\n---\n", "", "dev", "null"},
      {"---\nname: dev\nrole: 2026-01-01\n---\n", "", "dev", "2026-01-01"},
      {"---\nname: dev\n  role: x\n---\n", "decode agent record: ", ""},
      {"---\nname: dev\nrole: 'open\nhost: pc\n---\n", "decode agent record: ", ""},
      {"---\nname: dev\nrole: [a, b]\n---\n", "decode agent record: role is not a text", ""},
      {"---\nname: dev\nname: bob\n---\n", "decode agent record: key name is given twice", ""},
      {"---\n- name: dev\n---\n", "decode agent record: front matter is not a mapping", ""},
  };
  for (const Case& c : cases) {
    dir.Write("a.md", c.content);
    auto r = readAgentFile(dir / "a.md");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.content << ": " << r.error().message();
      EXPECT_TRUE(r->found);
      EXPECT_EQ(r->record.Name, c.name) << c.content;
      EXPECT_EQ(r->record.Role, c.role) << c.content;
      // One case above has "listening: true" in its file; the key is not a stored field, so it
      // must not reach the record.
      EXPECT_FALSE(r->record.Listening);
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  auto missing = readAgentFile(dir / "none.md");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);

  // The link points at a file that exists and whose last content does not parse. Following it
  // would give a decode error, so the message expected below shows that the link itself was
  // refused.
  fs::create_symlink(dir / "a.md", dir / "link.md");
  // Opening a FIFO for reading normally waits for a writer. If the reader ever opened it that way,
  // this test would hang rather than fail.
  ASSERT_TRUE(testing::MakeFifo(dir / "fifo.md", 0644));
  fs::create_directory(dir / "sub.md");
  for (const char* name : {"link.md", "fifo.md", "sub.md"}) {
    auto r = readAgentFile(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), kErrUnsafePath));
    EXPECT_EQ(r.error().message(), "unsafe path: agent record is not a regular file");
  }
}

// One record goes through both outputs. The file and the JSON share the order of kAgentFields and
// leave out empty optional fields; they differ in "listening" and "wake", which only the JSON
// carries.
TEST(AgentRecordRules, FileAndJSONKeepFieldOrderAndRoundTrip) {
  testing::TempDir dir;
  AgentRecord r = Rec("dev");
  r.Role = "lead: the one";
  r.OS = "linux";
  r.Model = "yes";
  r.JoinedAt = "2026-01-01T00:00:00Z";
  r.ViaKind = "tailnet";
  r.Via = "";
  r.Activity = "idle";
  r.Listening = true;  // never stored
  r.Wake = "wait";
  ASSERT_TRUE(writeAgentFile(dir / "dev.md", r));
  // Quotes appear only where a plain value would be read as something else: ": " inside the role
  // would look like a mapping, and yes and the time stamp have other types in common YAML readers.
  // The empty via leaves no line although via_kind is set.
  EXPECT_EQ(dir.Read("dev.md"),
            "---\n"
            "name: dev\n"
            "role: 'lead: the one'\n"
            "client_id: 0123456789abcdef\n"
            "project_key: fedcba9876543210\n"
            "os: linux\n"
            "model: \"yes\"\n"
            "joined_at: \"2026-01-01T00:00:00Z\"\n"
            "via_kind: tailnet\n"
            "activity: idle\n"
            "---\n");
  EXPECT_EQ(testing::TempDir::Mode(dir / "dev.md"), 0644);
  auto back = readAgentFile(dir / "dev.md");
  ASSERT_TRUE(back);
  // What comes back is the record less the two fields that are never stored, so those are emptied
  // before comparing.
  AgentRecord want = r;
  want.Listening = false;
  want.Wake.clear();
  EXPECT_EQ(back->record, want);

  EXPECT_EQ(base::json::Write(AgentRecordJSON(r)),
            R"({"name":"dev","role":"lead: the one","client_id":"0123456789abcdef",)"
            R"("project_key":"fedcba9876543210","os":"linux","model":"yes",)"
            R"("joined_at":"2026-01-01T00:00:00Z","via_kind":"tailnet","activity":"idle",)"
            R"("listening":true,"wake":"wait"})");
  // The three fields marked always stay in the object even when empty, so a reader can count on
  // the keys being there.
  EXPECT_EQ(base::json::Write(AgentRecordJSON(AgentRecord{})),
            R"({"name":"","client_id":"","project_key":""})");
}

TEST(AgentRecordRules, RenderRoster) {
  AgentRecord full = Rec("dev");
  full.Role = "builds";
  full.OS = "linux";
  full.Arch = "amd64";
  full.Client = "cli";
  full.Host = "pc1";
  full.ViaKind = "local";
  AgentRecord ip = Rec("dev");
  ip.Host = "pc1";
  ip.ViaKind = "ip";
  ip.Via = "10.0.0.5";
  AgentRecord tailnet = Rec("dev");
  tailnet.ViaKind = "tailnet";
  AgentRecord named_tailnet = tailnet;
  named_tailnet.Via = "laptop";
  AgentRecord os_only = Rec("dev");
  os_only.OS = "linux";
  AgentRecord arch_only = Rec("dev");
  arch_only.Arch = "arm64";
  // A route kind the roster does not know adds nothing, and neither do the model and the activity,
  // so this record renders like a bare name.
  AgentRecord odd_kind = Rec("dev");
  odd_kind.ViaKind = "carrier-pigeon";
  odd_kind.Model = "m";
  odd_kind.Activity = "working";
  struct Case {
    AgentRecord rec;
    std::string want;
  } cases[] = {
      {Rec("dev"), "- dev\n"},
      {full, "- dev: builds (linux/amd64, cli, pc1 (via local))\n"},
      {ip, "- dev (pc1 (via 10.0.0.5))\n"},
      {tailnet, "- dev (via tailnet)\n"},
      {named_tailnet, "- dev (via tailnet laptop)\n"},
      {os_only, "- dev (linux)\n"},
      {arch_only, "- dev (arm64)\n"},
      {odd_kind, "- dev\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderRoster({c.rec}), c.want);
  EXPECT_EQ(renderRoster({}), "");
  EXPECT_EQ(renderRoster({Rec("a"), Rec("b")}), "- a\n- b\n");
}

// ---- registration ----

TEST_F(AgentsTest, FirstRegistrationWritesTheRecordAndJoins) {
  // The incoming record mixes fields the caller may set, the route among them, with fields it may
  // not. The file must hold the first kind as given and take joined_at and last_seen from the
  // clock.
  AgentRecord r = Rec("dev");
  r.Role = "builder";
  r.Host = "pc1";
  r.OS = "linux";
  r.Arch = "amd64";
  r.Model = "m1";
  r.ViaKind = "ip";
  r.Via = "10.0.0.5";
  r.ViaAt = "2026-01-01T00:00:00Z";
  r.LastSeen = "1999-01-01T00:00:00Z";  // ignored
  r.Activity = "working";               // ignored
  r.Listening = true;                   // ignored
  // Taken before the registration, so that raised() tells of the change the registration makes.
  auto signal = store_->waits().changes("ws");
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", r, false, false));
  EXPECT_TRUE(signal->raised());
  EXPECT_EQ(AgentFile("dev"),
            "---\n"
            "name: dev\n"
            "role: builder\n"
            "client_id: 0123456789abcdef\n"
            "project_key: fedcba9876543210\n"
            "host: pc1\n"
            "os: linux\n"
            "arch: amd64\n"
            "model: m1\n"
            "joined_at: \"2026-01-01T00:00:00Z\"\n"
            "last_seen: \"2026-01-01T00:00:00Z\"\n"
            "via_kind: ip\n"
            "via: 10.0.0.5\n"
            "via_at: \"2026-01-01T00:00:00Z\"\n"
            "---\n");
  std::vector<Event> joins = EventsOfKind(*store_, "join");
  ASSERT_EQ(joins.size(), 1u);
  // The client was left empty, so "unknown" takes its place in the summary; the host is known.
  EXPECT_EQ(joins[0].Summary, "dev joined (unknown on pc1)");
  EXPECT_EQ(joins[0].Agent, "dev");
  EXPECT_EQ(joins[0].Link, "view:roster");
  EXPECT_EQ(joins[0].Body, "");
}

TEST_F(AgentsTest, RefreshByTheOwnerMergesAndRecordsNoEvent) {
  // The second registration below gives only a host. Fields it leaves empty must keep the values
  // from this one, while the host is taken over.
  AgentRecord first = Rec("dev");
  first.Role = "builder";
  first.Client = "cli";
  first.ViaKind = "ip";
  first.Via = "10.0.0.5";
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", first, false, false));
  Advance(90);

  // The capture and the debug level are both needed for the last log check: a refresh that changes
  // nothing is logged at debug level.
  testing::LogCapture log;
  logging::LogConfig cfg;
  cfg.Level = logging::LevelDebug;
  ASSERT_TRUE(logging::Init(&cfg));
  AgentRecord again = Rec("dev");
  again.Host = "pc2";
  again.ViaKind = "local";  // a refresh keeps the route it has
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", again, false, true));
  AgentRecord stored = Stored("dev");
  EXPECT_EQ(stored.Role, "builder");
  EXPECT_EQ(stored.Client, "cli");
  EXPECT_EQ(stored.Host, "pc2");
  EXPECT_EQ(stored.JoinedAt, "2026-01-01T00:00:00Z");
  // The clock moved 90 seconds, so last_seen is 00:01:30 while joined_at stays at the first
  // registration.
  EXPECT_EQ(stored.LastSeen, "2026-01-01T00:01:30Z");
  EXPECT_EQ(stored.ViaKind, "ip");
  EXPECT_EQ(stored.Via, "10.0.0.5");
  EXPECT_EQ(log.Count("store agent_refresh workspace=ws agent=dev project= host=pc2"), 1u);

  // Nothing new: the debug line, and still a write of last_seen and a change signal.
  Advance(10);
  auto signal = store_->waits().changes("ws");
  // The owner asks for a takeover here and still gets a plain refresh: the joins counted below
  // stay at one. last_seen moves to 90 + 10 = 100 seconds, 00:01:40.
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), true, false));
  EXPECT_TRUE(signal->raised());
  EXPECT_EQ(Stored("dev").LastSeen, "2026-01-01T00:01:40Z");
  EXPECT_EQ(log.Count("store agent_refresh unchanged workspace=ws agent=dev"), 1u);
  EXPECT_EQ(EventsOfKind(*store_, "join").size(), 1u);
}

TEST_F(AgentsTest, AnotherOwnerNeedsATakeover) {
  AgentRecord first = Rec("dev");
  first.Role = "builder";
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", first, false, false));
  const std::string before = AgentFile("dev");
  // With the clock moved on, a write by one of the refused calls would carry another last_seen and
  // show up in the comparison of the raw text.
  Advance(60);

  AgentRecord other = Rec("dev", kOtherClient);
  other.Client = "ide";
  other.ViaKind = "tailnet";
  struct Case {
    bool takeover, refresh;
  } refused[] = {{false, false}, {false, true}, {true, true}};
  // A takeover counts only without refresh: with both flags set the call is refused like the
  // others, since refresh demands that the caller hold the name already.
  for (const Case& c : refused) {
    auto r = store_->agents().RegisterAgent("ws", other, c.takeover, c.refresh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrAgentNameInUse));
    EXPECT_EQ(r.error().message(), "agent name in use: dev");
    EXPECT_EQ(AgentFile("dev"), before);
  }

  // Unlike a refresh, a takeover merges nothing. The record starts over with its own joined_at and
  // with the route of the incoming record, and it is announced as a join event with another
  // summary.
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", other, true, false));
  AgentRecord stored = Stored("dev");
  EXPECT_EQ(stored.ClientID, kOtherClient);
  EXPECT_EQ(stored.Role, "");  // nothing of the old record survives
  EXPECT_EQ(stored.ViaKind, "tailnet");
  EXPECT_EQ(stored.JoinedAt, "2026-01-01T00:01:00Z");
  std::vector<Event> joins = EventsOfKind(*store_, "join");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].Summary, "dev was taken over (ide on unknown)");
}

TEST_F(AgentsTest, RefreshOfAnUnknownNameFailsAndWritesNothing) {
  // A refresh must not bring back a name that has no record, so the call fails before a file or an
  // event comes into being.
  auto r = store_->agents().RegisterAgent("ws", Rec("dev"), false, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrAgentNotRegistered));
  EXPECT_EQ(r.error().message(), "agent not registered: dev");
  EXPECT_FALSE(AgentExists("dev"));
  EXPECT_TRUE(EventsOfKind(*store_, "join").empty());
}

TEST_F(AgentsTest, RegistrationErrorsComeBeforeTheDisk) {
  // Both the name and the workspace are wrong here, and the name is reported: validation comes
  // before the lookup of the workspace. The next call has a good name and gets as far as the
  // workspace.
  auto r = store_->agents().RegisterAgent("nope", Rec("Dev"), false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrInvalidAgent));
  r = store_->agents().RegisterAgent("nope", Rec("dev"), false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrWorkspaceNotFound));
  // A record that cannot be read is reported, and stays as it is.
  Write("agents/dev.md", "garbage");
  // Even a takeover does not replace a record that cannot be parsed; the caller gets the parse
  // error and the file keeps its bytes.
  r = store_->agents().RegisterAgent("ws", Rec("dev"), true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agent record has no front matter");
  EXPECT_EQ(AgentFile("dev"), "garbage");
}

TEST_F(AgentsTest, AHandEditedNameIsStoredUnderItsFileName) {
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  // Only the name inside the file changes, the owner keys stay, so the refresh below is still the
  // owner's. It finds the record by file name and writes that name back.
  Write("agents/dev.md", base::ReplaceAll(AgentFile("dev"), "name: dev", "name: other"));
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, true));
  EXPECT_EQ(Stored("dev").Name, "dev");
}

// ---- removal ----

TEST_F(AgentsTest, UnregisterNeedsTheOwner) {
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  struct Case {
    // The first two pairs have one half right each: a client id with the wrong project key, and
    // the reverse. Both halves must match for the record to go.
    std::string_view client, project;
  } wrong[] = {{kClient, kClient}, {kOtherClient, kProject}, {"", ""}};
  for (const Case& c : wrong) {
    auto r = store_->agents().UnregisterAgent("ws", "dev", c.client, c.project);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(AgentExists("dev"));
  }
  // A record that does not exist is answered like one of another owner, with false and no error. A
  // malformed name is an error, though, as the next call shows.
  auto missing = store_->agents().UnregisterAgent("ws", "ghost", kClient, kProject);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto bad = store_->agents().UnregisterAgent("ws", "Dev", kClient, kProject);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidAgent));
  EXPECT_TRUE(EventsOfKind(*store_, "leave").empty());

  auto signal = store_->waits().changes("ws");
  auto r = store_->agents().UnregisterAgent("ws", "dev", kClient, kProject);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(signal->raised());
  EXPECT_FALSE(AgentExists("dev"));
  std::vector<Event> leaves = EventsOfKind(*store_, "leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].Summary, "dev left");
  EXPECT_EQ(leaves[0].Link, "view:roster");
}

TEST_F(AgentsTest, RemoveNeedsNoOwnerButARecord) {
  // In contrast to UnregisterAgent, a missing record is an error here.
  auto r = store_->agents().RemoveAgent("ws", "dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrAgentNotRegistered));
  EXPECT_EQ(r.error().message(), "agent not registered: dev");
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  // The same file name in another folder, to show that removal touches only the record below
  // "agents".
  Write("tasks/dev.md", "kept");
  ASSERT_TRUE(store_->agents().RemoveAgent("ws", "dev"));
  EXPECT_FALSE(AgentExists("dev"));
  EXPECT_EQ(Read("tasks/dev.md"), "kept");  // the agent's other files are left alone
  EXPECT_EQ(EventsOfKind(*store_, "leave").size(), 1u);
}

// ---- touches and routes ----

TEST_F(AgentsTest, TouchWritesAtMostOncePerMinuteUnlessTheModelChanges) {
  // The registration stores no model and counts as a touch at 00:00:00, so without its new model
  // the first step, 30 seconds later, would not write.
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  struct Step {
    int64_t advance;
    std::string model;
    std::string want_seen;  // last_seen on disk after the touch
    std::string want_model;
  } steps[] = {
      {30, "m1", "2026-01-01T00:00:30Z", "m1"},  // the model is new
      {30, "m1", "2026-01-01T00:00:30Z", "m1"},  // same model, 30 s later
      {10, "", "2026-01-01T00:00:30Z", "m1"},    // no model, still within the minute
      {10, "m2", "2026-01-01T00:01:20Z", "m2"},  // a new model writes at once
      {60, "", "2026-01-01T00:02:20Z", "m2"},    // a minute later
      {5, " m2\n", "2026-01-01T00:02:20Z", "m2"},
  };
  // The steps add up, so the touches fall at 30, 60, 70, 80, 140 and 145 seconds. The second and
  // third are 30 and 40 seconds after the last write and are held back. The fourth writes at 80
  // because of m2, the fifth at 140 because exactly 60 seconds have passed. In the last one "
  // m2\n" is cleaned to m2 before it is compared, so it is no new model. An empty model leaves the
  // stored one alone.
  for (const Step& s : steps) {
    Advance(s.advance);
    store_->agents().TouchAgent("ws", "dev", s.model);
    AgentRecord stored = Stored("dev");
    EXPECT_EQ(stored.LastSeen, s.want_seen) << s.model;
    EXPECT_EQ(stored.Model, s.want_model) << s.model;
  }
  EXPECT_EQ(EventsOfKind(*store_, "join").size(), 1u);
}

TEST_F(AgentsTest, TouchRightAfterRegistrationDoesNotWrite) {
  AgentRecord r = Rec("dev");
  // The model has to be the one touched below; a different one would write at once and hide that
  // the registration itself starts the one-minute gap.
  r.Model = "m1";
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", r, false, false));
  Advance(20);
  store_->agents().TouchAgent("ws", "dev", "m1");
  EXPECT_EQ(Stored("dev").LastSeen, "2026-01-01T00:00:00Z");
}

TEST_F(AgentsTest, TouchAndRouteNeverCreateARecord) {
  auto signal = store_->waits().changes("ws");
  store_->agents().TouchAgent("ws", "ghost", "m1");
  store_->agents().NoteAgentVia("ws", "ghost", Via{"ip", "10.0.0.5"});
  EXPECT_FALSE(AgentExists("ghost"));
  // An unknown workspace and names outside the slug form, one of them a path leading out of the
  // folder, are dropped silently: these calls return nothing a caller could check. The signal and
  // the event ring below show that they left no trace.
  store_->agents().TouchAgent("nope", "dev", "");
  store_->agents().TouchAgent("ws", "Dev", "");
  store_->agents().TouchAgent("ws", "../x", "");
  EXPECT_FALSE(signal->raised());
  EXPECT_TRUE(StoreTestAccess::Ring(*store_, "ws").empty());
}

TEST_F(AgentsTest, NoteAgentViaWritesOnlyAChangedRoute) {
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  struct Step {
    Via via;
    std::string want_kind, want_value, want_at;
  } steps[] = {
      {{" ip ", " 10.0.0.5 "}, "ip", "10.0.0.5", "2026-01-01T00:00:10Z"},
      {{"ip", "10.0.0.5"}, "ip", "10.0.0.5", "2026-01-01T00:00:10Z"},  // unchanged
      {{"radio", "x"}, "ip", "10.0.0.5", "2026-01-01T00:00:10Z"},      // not a route
      {{"", ""}, "ip", "10.0.0.5", "2026-01-01T00:00:10Z"},
      {{"tailnet", ""}, "tailnet", "", "2026-01-01T00:00:50Z"},
      {{"local", ""}, "local", "", "2026-01-01T00:01:00Z"},
  };
  // The steps run at 10, 20, up to 60 seconds. via_at stays at 10 through the repeated route and
  // the two that are no routes, then moves to 50 and 60. The last two lie only 10 seconds apart: a
  // changed route is written at once, without the gap that touches keep. Kind and value are
  // trimmed before they are compared, so the second step counts as unchanged.
  for (const Step& s : steps) {
    Advance(10);
    store_->agents().NoteAgentVia("ws", "dev", s.via);
    AgentRecord stored = Stored("dev");
    EXPECT_EQ(stored.ViaKind, s.want_kind) << s.via.Kind;
    EXPECT_EQ(stored.Via, s.want_value) << s.via.Kind;
    EXPECT_EQ(stored.ViaAt, s.want_at) << s.via.Kind;
  }
}

// ---- listing ----

TEST_F(AgentsTest, ListingReadsOnlyAgentFilesAndNamesThemByFile) {
  // Registered out of order, so the sorted result cannot come from the order of creation.
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("zed"), false, false));
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  // What follows must not be listed, with one exception: a name that is no slug, a file without
  // .md, a folder, a record without front matter and a link. other.md is listed, under its file
  // name and not under the name it holds.
  Write("agents/Bob.md", "---\nname: Bob\n---\n");
  Write("agents/notes.txt", "---\nname: notes\n---\n");
  fs::create_directory(Root() + "/agents/x.md");
  Write("agents/other.md", "---\nname: someone\nrole: r\n---\n");
  Write("agents/broken.md", "no front matter");
  fs::create_symlink(Root() + "/agents/dev.md", Root() + "/agents/alias.md");
  testing::LogCapture log;
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents) << agents.error().message();
  std::vector<std::string> names;
  for (const AgentRecord& a : *agents) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"dev", "other", "zed"}));
  EXPECT_EQ((*agents)[1].Role, "r");
  // An unreadable record does not fail the listing. It is left out and named in the log, once for
  // the one listing made so far.
  EXPECT_EQ(
      log.Count("store agent record unreadable workspace=ws file=broken.md error=agent record "
                "has no front matter"),
      1u);
  EXPECT_EQ(log.Count("file=alias.md error=unsafe path: agent record is not a regular file"), 1u);

  auto roster = store_->agents().RenderRoster("ws");
  ASSERT_TRUE(roster);
  EXPECT_EQ(*roster, "- dev\n- other: r\n- zed\n");
}

// A record a person rewrote in another YAML form is listed, and its owner's next registration
// still finds it (the name is not blocked) and writes it back in the store's own form.
TEST_F(AgentsTest, AHandWrittenRecordIsListedAndStaysOwned) {
  Write("agents/dev.md",
        "---\n"
        "# moved to the new laptop\n"
        "name: dev\n"
        "role: >\n"
        "  reviews\n"
        "  builds\n"
        "client_id: \"0123456789abcdef\"\n"
        "project_key: 'fedcba9876543210'\n"
        "host:\n"
        "joined_at: 2025-12-31T00:00:00Z\n"
        "---\n");
  testing::LogCapture log;
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents) << agents.error().message();
  ASSERT_EQ(agents->size(), 1u) << log.Text();
  EXPECT_EQ((*agents)[0].Role, "reviews builds");
  EXPECT_EQ((*agents)[0].JoinedAt, "2025-12-31T00:00:00Z");
  EXPECT_EQ(log.Count("unreadable"), 0u) << log.Text();

  // The owner refreshes; someone else needs a takeover as with any record.
  auto other = store_->agents().RegisterAgent("ws", Rec("dev", kOtherClient), false, false);
  // The refusal shows that the owner was read from the hand-written keys. They are quoted in two
  // different ways in the file and must still equal the plain ids.
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), kErrAgentNameInUse)) << other.error().message();
  AgentRecord again = Rec("dev");
  again.Host = "pc2";
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", again, false, true));
  // The rewrite normalises the file: the person's comment is gone, the folded role is one line and
  // joined_at is quoted. The values themselves survive, joined_at included, and only host and
  // last_seen are new.
  EXPECT_EQ(AgentFile("dev"),
            "---\n"
            "name: dev\n"
            "role: reviews builds\n"
            "client_id: 0123456789abcdef\n"
            "project_key: fedcba9876543210\n"
            "host: pc2\n"
            "joined_at: \"2025-12-31T00:00:00Z\"\n"
            "last_seen: \"2026-01-01T00:00:00Z\"\n"
            "---\n");
}

// The listing is kept in memory and follows the folder: after every change, whether made by
// the registry or by hand (in place, by rename, by removal, or a file that cannot be read),
// it equals what reading every record file afresh gives.
TEST_F(AgentsTest, ListingFollowsEveryChangeOfTheFolderAsAFreshReadWould) {
  const std::string dir = Root() + "/agents";
  fs::create_directories(dir);
  // The yardstick for the listing: read the folder from scratch with the same rules, which are to
  // skip folders, other endings and unreadable files, to name records by file and to sort by name.
  // It has no check of the slug form, which the five names used here do not need.
  auto fresh = [&] {
    std::vector<AgentRecord> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string file = e.path().filename().string();
      if (e.is_directory() || !file.ends_with(".md")) continue;
      auto read = readAgentFile(e.path().string());
      if (!read || !read->found) continue;
      read->record.Name = file.substr(0, file.size() - 3);
      out.push_back(read->record);
    }
    std::sort(out.begin(), out.end(),
              [](const AgentRecord& a, const AgentRecord& b) { return a.Name < b.Name; });
    return out;
  };
  const std::vector<std::string> names = {"ann", "bob", "cy", "dee", "eve"};
  // The fixed seed gives the same steps in every run, so the step number in a failure message
  // leads back to the same change.
  std::mt19937 rng(20261227);
  auto pick = [&] { return names[rng() % names.size()]; };
  auto role = [&] { return "r" + std::to_string(rng() % 1000); };
  for (int step = 0; step < 200; ++step) {
    const std::string name = pick();
    const std::string path = dir + "/" + name + ".md";
    std::string what;
    // Values 0 to 5 change the folder; 6 falls to the default, which lists again with nothing
    // changed.
    switch (rng() % 7) {
      case 0: {
        // The registration may fail, for instance on a record broken by an earlier step. Its
        // result is dropped, because the listing has to match the folder either way.
        AgentRecord r = Rec(name);
        r.Role = role();
        what = "register " + name;
        (void)store_->agents().RegisterAgent("ws", r, true, false);
        break;
      }
      case 1: {
        // Rewritten in place, as an editor that keeps the file does.
        what = "edit in place " + name;
        // Truncating keeps the same file and replaces only its content, unlike a rename over it.
        // If an earlier step left a folder at this path the open fails and the step changes
        // nothing.
        std::ofstream(path, std::ios::trunc) << "---\nname: " << name << "\nrole: " << role()
                                             << "\nclient_id: '" << kClient << "'\n---\n";
        break;
      }
      case 2:
        what = "remove " + name;
        // remove_all and not remove, as the path may be a folder; a path that does not exist is no
        // error.
        fs::remove_all(path);
        break;
      case 3:
        what = "break " + name;
        fs::remove_all(path);
        std::ofstream(path) << "no front matter";
        break;
      case 4: {
        const std::string to = pick();
        what = "rename " + name + " to " + to;
        std::error_code ec;
        // Only a file is moved, and not onto a folder, where a rename fails. Both picks may be the
        // same name, which changes nothing, or the target may be an existing record, which is then
        // replaced.
        if (fs::is_regular_file(path) && !fs::is_directory(dir + "/" + to + ".md")) {
          fs::rename(path, dir + "/" + to + ".md", ec);
        }
        break;
      }
      case 5:
        what = "folder named " + name;
        fs::remove_all(path);
        fs::create_directory(path);
        break;
      default:
        what = "list only";
        break;
    }
    // Listing after every single step matters: with several changes between two listings, one
    // missed change could be hidden by a later one to the same file.
    auto listed = store_->agents().ListAgents("ws");
    ASSERT_TRUE(listed) << what << ": " << listed.error().message();
    // Whole records are compared, although a listing may alter what it read. That holds here
    // because no step sets an activity and nobody listens, so there is nothing to settle or to
    // fill in.
    ASSERT_EQ(*listed, fresh()) << "after step " << step << ": " << what;
    auto activities = store_->agents().RecordedActivities("ws");
    ASSERT_TRUE(activities) << what;
  }
  // The whole folder removed and made again.
  fs::remove_all(dir);
  // This listing in between makes the registry meet the missing folder before a new one appears in
  // its place. Without it only the replaced folder would be tested.
  auto none = store_->agents().ListAgents("ws");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::create_directories(dir);
  Write("agents/zoe.md", "---\nname: zoe\n---\n");
  auto back = store_->agents().ListAgents("ws");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fresh());
  // Guards the comparison above, which two empty lists would pass as well.
  EXPECT_EQ(back->size(), 1u);
}

TEST_F(AgentsTest, ListingWithoutAgentsIsEmpty) {
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  EXPECT_TRUE(agents->empty());
  auto roster = store_->agents().RenderRoster("ws");
  ASSERT_TRUE(roster);
  EXPECT_EQ(*roster, "");
  // A workspace without agents is an empty list, one that does not exist is an error; the two must
  // stay apart for callers.
  auto missing = store_->agents().ListAgents("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrWorkspaceNotFound));
}

TEST_F(AgentsTest, ListingFillsListeningFromTheWaiters) {
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("ops"), false, false));
  auto stop_wait = store_->waits().listen("ws", "dev", "wait");
  auto stop_monitor = store_->waits().listen("ws", "dev", "monitor");
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_TRUE((*agents)[0].Listening);
  // Two listeners are open for dev, and with both of them the listing reports "monitor".
  EXPECT_EQ((*agents)[0].Wake, "monitor");
  EXPECT_FALSE((*agents)[1].Listening);
  EXPECT_EQ((*agents)[1].Wake, "");
  stop_wait();
  stop_monitor();
  // The listing filled the field in its own copy; the record file must not have gained the key.
  EXPECT_EQ(Read("agents/dev.md").find("listening"), std::string::npos);
}

TEST_F(AgentsTest, SettleActivityComparesInstants) {
  struct Case {
    std::string activity, activity_at, last_tool_at, last_seen;
    std::string want_activity, want_at;
  } cases[] = {
      // Six minutes of quiet: idle, since the latest of the three.
      {"working", "2026-01-01T00:00:00Z", "2026-01-01T00:00:20Z", "2026-01-01T00:00:10Z", "idle",
       "2026-01-01T00:00:20Z"},
      // As text "…:00Z" sorts after "…:00.5Z"; as instants the fraction is later.
      {"working", "2026-01-01T00:01:00Z", "2026-01-01T00:01:00.5Z", "", "working",
       "2026-01-01T00:01:00Z"},
      // 01:01:00+01:00 is 00:01:00Z, the latest: five minutes of quiet.
      {"working", "2026-01-01T00:00:30Z", "", "2026-01-01T01:01:00+01:00", "idle",
       "2026-01-01T00:01:00Z"},
      // As text 01:00:00+01:00 sorts last, but it is 00:00:00Z: three minutes of quiet.
      {"working", "2026-01-01T00:03:00Z", "", "2026-01-01T01:00:00+01:00", "working",
       "2026-01-01T00:03:00Z"},
      {"working", "not a time", "", "", "working", "not a time"},
      {"idle", "2026-01-01T00:00:00Z", "", "", "idle", "2026-01-01T00:00:00Z"},
      {"Working", "2026-01-01T00:00:00Z", "", "", "Working", "2026-01-01T00:00:00Z"},
  };
  // The time is 00:06:00, so with kWorkingTimeout at 300 seconds the limit lies at 00:01:00.
  // Exactly 300 seconds of quiet already gives "idle", as the third case shows, while 00:01:00.5
  // is 299.5 seconds ago and still "working". Times that do not parse, and an activity spelled
  // other than "working", leave the record as it is.
  now_ = kT0 + 6 * 60;
  for (const Case& c : cases) {
    AgentRecord r = Rec("dev");
    r.Activity = c.activity;
    r.ActivityAt = c.activity_at;
    r.LastToolAt = c.last_tool_at;
    r.LastSeen = c.last_seen;
    AgentRecord got = store_->agents().settleActivity(r);
    EXPECT_EQ(got.Activity, c.want_activity) << c.activity_at << " " << c.last_tool_at;
    EXPECT_EQ(got.ActivityAt, c.want_at) << c.activity_at << " " << c.last_tool_at;
  }
}

TEST_F(AgentsTest, QuietWorkingAgentListsIdleButTheFileKeepsWorking) {
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  store_->agents().RecordActivity("ws", "dev", "prompt");
  // 360 seconds of quiet, past the 300 of kWorkingTimeout.
  Advance(6 * 60);
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].Activity, "idle");
  EXPECT_EQ((*agents)[0].ActivityAt, "2026-01-01T00:00:00Z");
  // Settling applies to the listed copy. Neither the file nor AgentActivity turns idle by the
  // passing of time; both keep the last report.
  EXPECT_EQ(Stored("dev").Activity, "working");
  EXPECT_EQ(store_->agents().AgentActivity("ws", "dev"), "working");
}

// ---- concurrency ----

TEST_F(AgentsTest, ConcurrentRegistrationsOfOneNameLeaveOneOwner) {
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, in_use{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Fifteen "a" and a digit, doubled, make 32 hex digits, a valid id that differs per thread.
      // The digit comes from '0' + i, so more than ten threads would leave the hex range and fail
      // validation instead of competing for the name.
      const std::string client = std::string(15, 'a') + static_cast<char>('0' + i);
      auto r = store_->agents().RegisterAgent("ws", Rec("dev", client + client), false, false);
      if (r) ++ok;
      if (!r && base::Is(r.error(), kErrAgentNameInUse)) ++in_use;
    });
  }
  for (std::thread& t : threads) t.join();
  // No thread asks for a takeover, so the first record to land wins. The two counters must add up
  // to the number of threads, which also rules out any other error.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(in_use.load(), kThreads - 1);
  EXPECT_EQ(EventsOfKind(*store_, "join").size(), 1u);
}

TEST_F(AgentsTest, ConcurrentTouchesRoutesAndRegistrationsKeepEveryRecordWhole) {
  testing::LogCapture log;  // a few hundred registration lines
  constexpr int kAgents = 6;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    const std::string name = "agent-" + std::to_string(a);
    threads.emplace_back([&, name] {
      for (int i = 0; i < kRounds; ++i) {
        AgentRecord r = Rec(name);
        r.Role = "round " + std::to_string(i);
        // The first round creates the record and the later ones refresh it, so a record lost on
        // the way would fail here. The assertion leaves only this lambda: the thread stops, the
        // test goes on and is marked failed.
        ASSERT_TRUE(store_->agents().RegisterAgent("ws", r, false, i > 0));
      }
    });
    threads.emplace_back([&, name] {
      for (int i = 0; i < kRounds; ++i) {
        // This thread may run ahead of the first registration; its calls then find no record and
        // do nothing. So the checks below look at fields that the registrations set, not at the
        // model or the route.
        store_->agents().TouchAgent("ws", name, "model-" + std::to_string(i));
        // The address alternates between two values, so nearly every note is a changed route and
        // leads to a write. An unchanged one would be skipped and put no load on the record.
        store_->agents().NoteAgentVia("ws", name, Via{"ip", "10.0.0." + std::to_string(i % 2)});
        store_->agents().RecordActivity("ws", name, i % 2 ? "stop" : "prompt");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), static_cast<size_t>(kAgents));
  for (const AgentRecord& a : *agents) {
    EXPECT_EQ(a.ClientID, kClient);
    EXPECT_EQ(a.Role, "round " + std::to_string(kRounds - 1));
    EXPECT_EQ(a.JoinedAt, "2026-01-01T00:00:00Z");
  }
  // One join per agent: the 39 refreshes after each first registration record none.
  EXPECT_EQ(EventsOfKind(*store_, "join").size(), static_cast<size_t>(kAgents));
  // No temporary files are left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(Root() + "/agents")) {
    // Temporary files would show as names starting with a dot; the count after the loop catches
    // leftovers of any other name.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    ++files;
  }
  EXPECT_EQ(files, static_cast<size_t>(kAgents));
}

// A refresh, touches, route notes and activity reports of one agent, all at once, each
// changing its own fields of the one record: every field ends at the last value written to it
// (each rewrite starts from the one before, none writes over another's change).
TEST_F(AgentsTest, ConcurrentChangesOfOneRecordKeepEachOnesLastValue) {
  testing::LogCapture log;
  constexpr int kRounds = 30;
  // Registered before the threads start, so that every change below finds a record and none is
  // dropped.
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", Rec("dev"), false, false));
  // The count must equal the number of threads started below. With fewer threads arriving they
  // would wait forever; the latch lets them begin together so that their changes overlap.
  std::latch start(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      AgentRecord r = Rec("dev");
      r.Role = "round " + std::to_string(i);
      ASSERT_TRUE(store_->agents().RegisterAgent("ws", r, false, true));
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      // A new model each time, as the clock stands still: a repeated model would fall within the
      // one-minute gap and not be written.
      store_->agents().TouchAgent("ws", "dev", "model-" + std::to_string(i));
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      store_->agents().NoteAgentVia("ws", "dev", Via{"ip", "10.0.0." + std::to_string(i)});
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      store_->agents().RecordActivity("ws", "dev", i % 2 ? "stop" : "prompt");
    }
  });
  for (std::thread& t : threads) t.join();
  const AgentRecord stored = Stored("dev");
  // Each thread wrote its own fields in order, so the last value of each must stand: with 30
  // rounds "round 29", "model-29" and 10.0.0.29. A rewrite that started from an outdated copy
  // would bring back an older value in a field of another thread.
  EXPECT_EQ(stored.Role, "round " + std::to_string(kRounds - 1));
  EXPECT_EQ(stored.Model, "model-" + std::to_string(kRounds - 1));
  EXPECT_EQ(stored.ViaKind, "ip");
  EXPECT_EQ(stored.Via, "10.0.0." + std::to_string(kRounds - 1));
  // The last round is 29, which is odd and so reports "stop": the record ends "idle". An odd
  // number of rounds would end with "prompt" and "working", which the expression follows.
  EXPECT_EQ(stored.Activity, kRounds % 2 ? "working" : "idle");
  EXPECT_EQ(stored.ClientID, kClient);
}

}  // namespace
}  // namespace palvero::store
