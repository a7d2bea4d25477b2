// The fault-file tracker with synthetic ticks and modification times set by utimensat: the
// writer's files and failures (a file-size limit stands in for a full disk), the reader's
// rules for other agents' files, a hostile folder, and both tasks under a ticker.
#include "agents/faultwatch/tracker/tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "log/log.h"
#include "log/logtest/logtest.h"

namespace qn::agents::faultwatch::tracker {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
namespace fs = std::filesystem;

const Time kT0 = Time(1700000000s);
constexpr char kAgent[] = "qn-vuraz-metrics";

Event event(const std::string& uuid, uint32_t start) {
  Event e;
  e.Start = start;
  e.UUID = uuid;
  e.Host = 42;
  e.Type = "Cassandra Server Stall";
  e.Category = "stall";
  e.Metric = "vuraz.status.cql.statements.executed.tput";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 7;
  e.Message = "Cassandra Server Stall - Duration 1.00s, Severity 7.00";
  return e;
}

std::string encoded(const Event& e) {
  return *api_client::EncodeJson(api_client::ToJson(e)) + "\n";
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

void setMtime(const std::string& path, Time t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    saved_level_ = log::GetLevel();
    log::SetLevel(6);
    checkin::SetClock(&checkin_clock_);
    state_ = checkin::Start("tracker.detectFaults");
    t_ = make(kAgent);
    sink_->Take();
  }
  void TearDown() override {
    log::SetLevel(saved_level_);
    log::Writer().SetSink(saved_);
  }

  Tracker make(const std::string& agent) {
    Tracker t;
    t.NotifyDir = dir_.path() + "/";
    t.Interlude = 120s;
    t.FaultFileName = agent + "-%s.fault";
    t.Host = 42;
    t.AgentName = agent;
    return t;
  }
  // Scans at kT0 + from .. kT0 + to seconds.
  void ticks(Tracker& t, int from, int to) {
    for (int i = from; i <= to; ++i) t.scan(kT0 + std::chrono::seconds(i), notes_, *state_);
  }
  std::vector<std::string> lines(const std::string& level) {
    std::vector<std::string> out;
    for (auto& l : sink_->Lines())
      if (l.starts_with(level)) out.push_back(l);
    return out;
  }
  std::vector<Event> notified() {
    std::vector<Event> out;
    while (auto e = notes_.TryRecv()) out.push_back(*e);
    return out;
  }

  TempDir dir_;
  Tracker t_;
  Chan<Event> notes_{5};
  FakeClock checkin_clock_{kT0};
  checkin::StatePtr state_;
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  std::shared_ptr<log::Sink> saved_;
  int saved_level_ = 0;
};

TEST_F(TrackerTest, WriterWritesTheEventAsOneJsonLine) {
  Event e = event("0123456789abcdef0123456789abcdef", 1700000000);
  e.Group = "<&> ü";
  e.Digest = std::numeric_limits<uint64_t>::max();
  t_.recordFault(e, Time{});
  const std::string name = "qn-vuraz-metrics-0123456789abcdef0123456789abcdef.fault";
  EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{name});
  const std::string got = readAll(dir_.File(name));
  EXPECT_EQ(got, encoded(e));
  EXPECT_NE(got.find(R"("group":"\u003c\u0026\u003e ü")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("digest":"18446744073709551615")"), std::string::npos) << got;
  struct stat st;
  ASSERT_EQ(stat(dir_.File(name).c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
  EXPECT_TRUE(sink_->Lines().empty());
  auto back = api_client::EventFromJson(got);
  ASSERT_TRUE(back);
  EXPECT_EQ(api_client::ToJson(*back), api_client::ToJson(e));
}

TEST_F(TrackerTest, WriterIgnoresEventsOlderThanTheInterlude) {
  const Time last = kT0 + 200s;
  t_.recordFault(event("old", 1700000000 + 79), last);    // 79 + 120 < 200
  t_.recordFault(event("limit", 1700000000 + 80), last);  // exactly at the limit
  t_.recordFault(event("fresh", 1700000000 + 199), last);
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"qn-vuraz-metrics-fresh.fault",
                                                            "qn-vuraz-metrics-limit.fault"}));
  auto debug = lines("[DEBUG]");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with(
      "[DEBUG] fault is too old, ignoring: api_client.Event{Start:1700000079, UUID:\"old\", "
      "Host:42, Type:\"Cassandra Server Stall\", Category:\"stall\","))
      << debug[0];
}

TEST_F(TrackerTest, WriterReplacesALeftoverTemporaryFileWithoutFollowingIt) {
  const std::string outside = dir_.File("outside.txt");
  writeFile(outside, "keep me");
  const std::string tmp = dir_.File("qn-vuraz-metrics-a.fault.tmp");
  ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
  t_.recordFault(event("a", 1700000000), Time{});
  writeFile(dir_.File("qn-vuraz-metrics-b.fault.tmp"), "half a file");
  t_.recordFault(event("b", 1700000000), Time{});
  EXPECT_EQ(listing(dir_.path()),
            (std::vector<std::string>{"outside.txt", "qn-vuraz-metrics-a.fault",
                                      "qn-vuraz-metrics-b.fault"}));
  EXPECT_EQ(readAll(outside), "keep me");
  EXPECT_EQ(readAll(dir_.File("qn-vuraz-metrics-b.fault")), encoded(event("b", 1700000000)));
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(TrackerTest, WriterFailuresLeaveNothing) {
  // The encoding fails first: nothing is created.
  Event bad = event("nan", 1700000000);
  bad.Score = std::numeric_limits<double>::quiet_NaN();
  t_.recordFault(bad, Time{});
  // A name that is not a plain file name.
  t_.recordFault(event("../escape", 1700000000), Time{});
  EXPECT_TRUE(listing(dir_.path()).empty());
  // A missing folder.
  Tracker gone = make(kAgent);
  gone.NotifyDir = dir_.File("missing");
  gone.recordFault(event("x", 1700000000), Time{});
  auto warn = lines("[WARN]");
  ASSERT_EQ(warn.size(), 3u);
  EXPECT_EQ(warn[0], "[WARN] fault file " + dir_.File("qn-vuraz-metrics-nan.fault") +
                         ": encode: json: unsupported value: NaN");
  EXPECT_EQ(warn[1],
            "[WARN] fault file name \"qn-vuraz-metrics-../escape.fault\" is not a plain "
            "file name, event dropped");
  EXPECT_EQ(warn[2], "[WARN] fault file " + dir_.File("missing/qn-vuraz-metrics-x.fault") +
                         ": create " + dir_.File("missing/qn-vuraz-metrics-x.fault.tmp") +
                         ": No such file or directory");
}

// A full disk, as a file-size limit: the write fails part way; neither the temporary file
// nor a fault file is left, and the warning names the path, the step and the error.
TEST_F(TrackerTest, WriterOnAFullDisk) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  t_.recordFault(event("full", 1700000000), Time{});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(listing(dir_.path()).empty());
  const std::string p = dir_.File("qn-vuraz-metrics-full.fault");
  EXPECT_EQ(lines("[WARN]"), std::vector<std::string>{"[WARN] fault file " + p + ": write " + p +
                                                      ".tmp: File too large"});
}

TEST_F(TrackerTest, WriterLoopTakesTicksAndEvents) {
  Chan<Time> ticks(1);
  Chan<Event> faults(5);
  auto state = checkin::Start("tracker.recordFaults");
  std::thread w([&] { t_.recordFaults(ticks, faults, *state); });
  ASSERT_EQ(faults.Send(event("before-any-tick", 1), nullptr), ChanStatus::kOk);
  ASSERT_TRUE(base::testing::Eventually([&] { return faults.Size() == 0; }));
  ASSERT_EQ(ticks.Send(kT0 + 200s, nullptr), ChanStatus::kOk);
  ASSERT_TRUE(base::testing::Eventually([&] { return ticks.Size() == 0; }));
  ASSERT_EQ(faults.Send(event("old", 1700000000 + 79), nullptr), ChanStatus::kOk);
  ASSERT_EQ(faults.Send(event("fresh", 1700000000 + 150), nullptr), ChanStatus::kOk);
  faults.Close();
  w.join();
  EXPECT_EQ(listing(dir_.path()),
            (std::vector<std::string>{"qn-vuraz-metrics-before-any-tick.fault",
                                      "qn-vuraz-metrics-fresh.fault"}));
  EXPECT_EQ(state->Get(), "OK");
}

// Two agents sharing the folder: each hands the other's file on once and deletes it at the
// first tick more than 5 s after first seeing it; neither touches its own.
TEST_F(TrackerTest, TwoAgentsOneFolder) {
  Tracker other = make("qn-other-agent");
  Chan<Event> other_notes(5);
  const Event ours = event("aaaa", 1700000000), theirs = event("bbbb", 1700000000);
  t_.recordFault(ours, Time{});
  other.recordFault(theirs, Time{});
  const std::vector<std::string> both{"qn-other-agent-bbbb.fault", "qn-vuraz-metrics-aaaa.fault"};
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(i);
    const Time t = kT0 + std::chrono::seconds(i);
    t_.scan(t, notes_, *state_);
    EXPECT_EQ(listing(dir_.path()).size(), i < 7 ? 2u : 1u);
    other.scan(t, other_notes, *state_);
    if (i < 7) {
      EXPECT_EQ(listing(dir_.path()), both);
    }
  }
  EXPECT_TRUE(listing(dir_.path()).empty());
  auto got = notified();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(api_client::ToJson(got[0]), api_client::ToJson(theirs));
  auto got_other = other_notes.TryRecv();
  ASSERT_TRUE(got_other);
  EXPECT_EQ(api_client::ToJson(*got_other), api_client::ToJson(ours));
  EXPECT_FALSE(other_notes.TryRecv());
  EXPECT_EQ(lines("[INFO]"),
            (std::vector<std::string>{"[INFO] acknowledged fault qn-other-agent-bbbb.fault",
                                      "[INFO] acknowledged fault qn-vuraz-metrics-aaaa.fault"}));
  EXPECT_TRUE(t_.FaultsSeen.empty());
  EXPECT_EQ(state_->Get(), "OK");
}

// What the reader does with one entry over ticks 1..7.
TEST_F(TrackerTest, ReaderRules) {
  enum Kind { kFile, kLinkOut, kFifo, kDir };
  const std::string good = encoded(event("u", 1700000000));
  std::string padded = good;
  padded.insert(padded.size() - 1, kMaxFaultFileSize - good.size(), ' ');
  struct Case {
    const char* name;
    std::string entry;
    Kind kind;
    std::string content;
    Duration age;  // of the modification time before tick 1; negative: now
    bool notified;
    std::string warning;  // the one warning, after the path
    bool deleted;         // gone after tick 7 (else untouched)
  };
  const Case cases[] = {
      {"fresh", "sib-1.fault", kFile, good, -1s, true, "", true},
      {"modified exactly one interlude ago", "sib-1.fault", kFile, good, 120s, true, "", true},
      {"stale: recorded, not read", "sib-1.fault", kFile, good, 121s, false, "", true},
      {"whole name .fault", ".fault", kFile, good, -1s, true, "", true},
      {"temporary file", "sib-1.fault.tmp", kFile, good, -1s, false, "", false},
      {"other suffix", "sib-1.faults", kFile, good, -1s, false, "", false},
      {"own file", "qn-vuraz-metrics-u.fault", kFile, good, -1s, false, "", false},
      {"name containing ours", "qn-vuraz-metrics2-u.fault", kFile, good, -1s, false, "", false},
      {"64 KiB exactly", "sib-1.fault", kFile, padded, -1s, true, "", true},
      {"one byte over 64 KiB", "sib-1.fault", kFile, padded + " ", -1s, false,
       ": larger than 65536 bytes", true},
      {"link to an outside file", "sib-1.fault", kLinkOut, good, -1s, false, ": not a regular file",
       true},
      {"FIFO", "sib-1.fault", kFifo, "", -1s, false, ": not a regular file", true},
      {"directory", "sib-1.fault", kDir, "", -1s, false, ": not a regular file", false},
      {"not JSON", "sib-1.fault", kFile, "hello", -1s, false,
       "Couldn't unmarshall JSON for fault file sib-1.fault: event: invalid JSON at byte 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Tracker t = make(kAgent);
    t.NotifyDir = dir.path();
    sink_->Take();
    const std::string p = dir.File(c.entry);
    const std::string outside = dir_.File("outside");
    switch (c.kind) {
      case kFile:
        writeFile(p, c.content);
        break;
      case kLinkOut:
        writeFile(outside, c.content);
        ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        break;
      case kDir:
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        break;
    }
    if (c.age >= 0s) setMtime(p, kT0 + 1s - c.age);
    for (int i = 1; i <= 7; ++i) {
      t.scan(kT0 + std::chrono::seconds(i), notes_, *state_);
      if (i == 6) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << "deleted too early";
      }
    }
    EXPECT_EQ(notified().size(), c.notified ? 1u : 0u);
    auto warn = lines("[WARN]");
    if (c.warning.empty()) {
      EXPECT_TRUE(warn.empty()) << warn[0];
    } else {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_TRUE(warn[0].ends_with(c.warning)) << warn[0];
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !c.deleted);
    if (c.kind == kLinkOut) {
      EXPECT_EQ(readAll(outside), c.content);
      fs::remove(outside);
    }
  }
}

// Every file of the corpus costs one warning, nothing is handed on, and it is deleted.
TEST_F(TrackerTest, GarbageCorpus) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path corpus = fs::path(src) / "agents/faultwatch/tracker/testdata/garbage";
  ASSERT_TRUE(fs::is_directory(corpus));
  size_t n = 0;
  for (const auto& f : fs::directory_iterator(corpus)) {
    fs::copy_file(f.path(), dir_.File("sib-" + f.path().filename().string() + ".fault"));
    ++n;
  }
  ASSERT_GT(n, 10u);
  ticks(t_, 1, 7);
  for (const auto& e : notified()) ADD_FAILURE() << "handed on: " << api_client::ToJson(e);
  auto warn = lines("[WARN]");
  EXPECT_EQ(warn.size(), n);
  for (const auto& w : warn)
    EXPECT_TRUE(w.starts_with("[WARN] Couldn't unmarshall JSON for fault file sib-")) << w;
  EXPECT_TRUE(listing(dir_.path()).empty());
}

// A full notification queue: the file counts as unseen and is offered again at the next
// tick; it is deleted only 5 s after the hand-over that succeeded.
TEST_F(TrackerTest, FullNotificationQueue) {
  Chan<Event> notes(1);
  ASSERT_EQ(notes.TrySend(Event{}), ChanStatus::kOk);
  writeFile(dir_.File("sib-1.fault"), encoded(event("u", 1700000000)));
  t_.scan(kT0 + 1s, notes, *state_);
  t_.scan(kT0 + 2s, notes, *state_);
  EXPECT_EQ(lines("[DEBUG]"),
            std::vector<std::string>(2, "[DEBUG] couldn't send fault notification to channel"));
  ASSERT_TRUE(notes.TryRecv());
  for (int i = 3; i <= 8; ++i) t_.scan(kT0 + std::chrono::seconds(i), notes, *state_);
  EXPECT_EQ(notes.TryRecv()->UUID, "u");
  EXPECT_TRUE(fs::exists(dir_.File("sib-1.fault")));
  t_.scan(kT0 + 9s, notes, *state_);
  EXPECT_FALSE(fs::exists(dir_.File("sib-1.fault")));
  EXPECT_FALSE(notes.TryRecv());
}

// Names deleted by someone else leave FaultsSeen; a new file of the same name is new.
TEST_F(TrackerTest, VanishedNamesAreForgotten) {
  writeFile(dir_.File("sib-1.fault"), encoded(event("u", 1700000000)));
  ticks(t_, 1, 1);
  EXPECT_EQ(t_.FaultsSeen.size(), 1u);
  fs::remove(dir_.File("sib-1.fault"));
  ticks(t_, 2, 2);
  EXPECT_TRUE(t_.FaultsSeen.empty());
  writeFile(dir_.File("sib-1.fault"), encoded(event("v", 1700000000)));
  ticks(t_, 3, 3);
  auto got = notified();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].UUID, "v");
}

// The gate's rule for trusting a folder's times: both at least 2 s old, whatever step the
// file system keeps them in.
TEST(FolderTimesSettled, BothTimesAtLeastTwoSecondsOld) {
  constexpr int64_t kS = 1'000'000'000;
  constexpr int64_t kChange = 1'700'000'010 * kS;  // on a whole second, as ext4 with small inodes
  struct Case {
    const char* what;
    int64_t mtime, ctime, now;
    bool settled;
  } cases[] = {
      {"changed 0.5 s before (a later change may keep the whole second)", kChange, kChange,
       kChange + kS / 2, false},
      {"changed 0.96 s before", kChange, kChange, kChange + 960'000'000, false},
      {"changed just under 2 s before", kChange, kChange, kChange + 2 * kS - 1, false},
      {"changed exactly 2 s before", kChange, kChange, kChange + 2 * kS, true},
      {"changed 2.1 s before", kChange, kChange, kChange + 21 * kS / 10, true},
      {"ctime recent, mtime old", kChange - 60 * kS, kChange, kChange + kS, false},
      {"mtime recent (set by hand), ctime old", kChange, kChange - 60 * kS, kChange + kS, false},
      {"both in the future after the clock stepped back", kChange, kChange, kChange - 3600 * kS,
       false},
      {"ctime in the future, mtime long past", 0, kChange, kChange - kS, false},
      {"mtime at the far end of time", std::numeric_limits<int64_t>::max(), kChange,
       kChange + 10 * kS, false},
      {"mtime at the far start of time", std::numeric_limits<int64_t>::min(), kChange,
       kChange + 10 * kS, true},
      // A folder's times set by hand (touch -d) past what nanoseconds in int64_t hold.
      {"mtime in the year 2300", timespecNanos({.tv_sec = 10'413'792'000, .tv_nsec = 5}),
       kChange, kChange + 10 * kS, false},
      {"mtime in the year 1600", timespecNanos({.tv_sec = -11'676'096'000, .tv_nsec = 5}),
       kChange, kChange + 10 * kS, true},
      {"both read from a timespec", timespecNanos({.tv_sec = 1'700'000'010, .tv_nsec = 0}),
       timespecNanos({.tv_sec = 1'700'000'010, .tv_nsec = 0}), kChange + 2 * kS, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folderTimesSettled(c.mtime, c.ctime, c.now), c.settled) << c.what;
}

// A folder with no fault file of another agent, left alone long enough for its times to
// tell any change, is not listed again while it stays so; every change of its entries still
// shows at the next tick, as with a listing every tick. The cases run side by side, each in
// its own folder, so that they share the waits for the folders' times to settle.
TEST_F(TrackerTest, AQuietFolderStillShowsEveryChange) {
  const auto settle = [] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kFolderSettleNs) + 200ms);
  };
  // The gate must have armed, or the test shows nothing about it.
  const auto armed = [](const Tracker& t) {
    return ::testing::AssertionResult(t.quiet.has_value())
           << "the reader still lists " << t.NotifyDir
           << " every tick: its file system (TMPDIR) is not one whose folder times the reader "
              "trusts (ext4, XFS, Btrfs or tmpfs), or the gate is broken; run with TMPDIR on "
              "one of those";
  };
  const std::string sib = "qn-other-0123.fault";
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
    bool noticed;  // the sibling's event is handed on at the next tick
  } cases[] = {
      {"a fault file written",
       [&](const std::string& d) { writeFile(d + "/" + sib, encoded(event("u", 1700000000))); },
       true},
      {"a fault file renamed into place",
       [&](const std::string& d) {
         writeFile(d + "/" + sib + ".tmp", encoded(event("u", 1700000000)));
         fs::rename(d + "/" + sib + ".tmp", d + "/" + sib);
       },
       true},
      {"the folder replaced by another",
       [&](const std::string& d) {
         fs::create_directory(d + ".new");
         writeFile(d + ".new/" + std::string(kAgent) + "-own.fault", "");
         writeFile(d + ".new/" + sib, encoded(event("u", 1700000000)));
         fs::remove_all(d);
         fs::rename(d + ".new", d);
       },
       true},
      {"another program's file written in place, then a fault file",
       [&](const std::string& d) {
         writeFile(d + "/other.log", "more");
         writeFile(d + "/" + std::string(kAgent) + "-own.fault", "changed");
         writeFile(d + "/" + sib, encoded(event("u", 1700000000)));
       },
       true},
      {"another program's file written in place",
       [&](const std::string& d) { writeFile(d + "/other.log", "more"); }, false},
  };
  struct Run {
    const Case* c = nullptr;
    std::string d;
    Tracker t;
    Chan<Event> notes{5};
  };
  std::vector<std::unique_ptr<Run>> runs;
  const auto scans = [&](Run& r, int from, int to) {
    for (int i = from; i <= to; ++i) r.t.scan(kT0 + std::chrono::seconds(i), r.notes, *state_);
  };
  const auto got = [](Run& r) {
    std::vector<Event> out;
    while (auto e = r.notes.TryRecv()) out.push_back(*e);
    return out;
  };
  for (const auto& c : cases) {
    auto r = std::make_unique<Run>();
    r->c = &c;
    r->d = dir_.File("case" + std::to_string(runs.size() + 1));
    fs::create_directory(r->d);
    writeFile(r->d + "/other.log", "x");
    writeFile(r->d + "/" + std::string(kAgent) + "-own.fault", encoded(event("own", 1700000000)));
    r->t = make(kAgent);
    r->t.NotifyDir = r->d;
    runs.push_back(std::move(r));
  }
  settle();
  for (auto& r : runs) {
    SCOPED_TRACE(r->c->what);
    scans(*r, 1, 3);
    ASSERT_TRUE(armed(r->t));
    r->c->change(r->d);
    scans(*r, 4, 4);
    auto g = got(*r);
    ASSERT_EQ(g.size(), r->c->noticed ? 1u : 0u);
    if (!r->c->noticed) continue;
    EXPECT_EQ(g[0].UUID, "u");
    // Deleted at the first tick more than 5 s after it was first seen.
    scans(*r, 5, 9);
    EXPECT_TRUE(fs::exists(r->d + "/" + sib));
    scans(*r, 10, 10);
    EXPECT_FALSE(fs::exists(r->d + "/" + sib));
    EXPECT_TRUE(fs::exists(r->d + "/" + std::string(kAgent) + "-own.fault"));
  }
  // Quiet again, then another file.
  settle();
  for (auto& r : runs) {
    if (!r->c->noticed) continue;
    SCOPED_TRACE(r->c->what);
    scans(*r, 11, 12);
    ASSERT_TRUE(armed(r->t));
    writeFile(r->d + "/" + sib, encoded(event("w", 1700000000)));
    scans(*r, 13, 13);
    auto g = got(*r);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].UUID, "w");
  }
  EXPECT_TRUE(lines("[WARN]").empty()) << ::testing::PrintToString(lines("[WARN]"));

  // A folder changed moments before a tick that finds nothing is listed again at the next:
  // a file system that keeps whole seconds (ext4 with small inodes) would leave its times
  // as they are for a change in the same second.
  {
    const std::string d = dir_.File("fresh");
    fs::create_directory(d);
    writeFile(d + "/other.log", "x");
    Tracker t = make(kAgent);
    t.NotifyDir = d;
    std::this_thread::sleep_for(150ms);
    ticks(t, 1, 3);
    writeFile(d + "/" + sib, encoded(event("f", 1700000000)));
    ticks(t, 4, 4);
    auto g = notified();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].UUID, "f");
  }

  // A quiet folder that goes away is an error at the next tick, and back again OK.
  const std::string d = dir_.File("gone");
  fs::create_directory(d);
  Tracker t = make(kAgent);
  t.NotifyDir = d;
  settle();
  ticks(t, 1, 2);
  ASSERT_TRUE(armed(t));
  fs::remove(d);
  ticks(t, 3, 3);
  EXPECT_EQ(lines("[WARN]"),
            std::vector<std::string>{"[WARN] open " + d + ": No such file or directory"});
  EXPECT_EQ(checkin::GetStatus("tracker.detectFaults"), "Error");
  fs::create_directory(d);
  ticks(t, 4, 4);
  EXPECT_EQ(checkin::GetStatus("tracker.detectFaults"), "OK");
}

// A quiet folder is listed again once the clock steps back to within 2 s of its stored
// times, as a change made then may leave them as they are (here the gate is handed the times
// after a new fault file, as such a file system would leave them); with the clock well past
// them the gate trusts them.
TEST_F(TrackerTest, AQuietFolderIsListedWhenTheClockStepsBackToItsTimes) {
  struct Case {
    const char* what;
    Duration after;  // of the folder's times, where the clock is at the next tick
    bool listed;
  } cases[] = {
      {"the clock stepped back to 1 s after the folder's times", 1s, true},
      {"the clock 3 s after them", 3s, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = dir_.File("stepped" + std::to_string(++n));
    fs::create_directory(d);
    FakeClock wall(RealClock().Now() + 10s);
    Tracker t = make(kAgent);
    t.NotifyDir = d;
    t.Wall = &wall;
    ticks(t, 1, 1);
    ASSERT_TRUE(t.quiet.has_value())
        << "TMPDIR is not on a file system whose folder times the reader trusts";
    writeFile(d + "/qn-other-0123.fault", encoded(event("s", 1700000000)));
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    t.quiet->mtime_ns = timespecNanos(st.st_mtim);
    t.quiet->ctime_ns = timespecNanos(st.st_ctim);
    const Time at(std::chrono::duration_cast<Time::duration>(
        std::chrono::nanoseconds(std::max(t.quiet->mtime_ns, t.quiet->ctime_ns)) + c.after));
    wall.StepWall(at - wall.Now());
    ticks(t, 2, 2);
    EXPECT_EQ(notified().size(), c.listed ? 1u : 0u);
  }
}

TEST_F(TrackerTest, MissingFolder) {
  t_.NotifyDir = dir_.File("missing");
  ticks(t_, 1, 2);
  EXPECT_EQ(lines("[WARN]"), std::vector<std::string>(2, "[WARN] open " + dir_.File("missing") +
                                                             ": No such file or directory"));
  EXPECT_EQ(checkin::GetStatus("tracker.detectFaults"), "Error");
  fs::create_directory(dir_.File("missing"));
  ticks(t_, 3, 3);
  EXPECT_EQ(checkin::GetStatus("tracker.detectFaults"), "OK");
}

// Both tasks under a ticker on a fake clock: an event becomes a file at once, a sibling's
// file is handed on at the next tick, and Stop ends both, which lets the ticker finish.
TEST_F(TrackerTest, StartAndStop) {
  FakeClock clock(kT0);
  auto ticker = core::polytick::New(1s, 1s, clock);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  Chan<Event> faults(5);
  auto tr = std::make_unique<Tracker>(make(kAgent));
  tr->Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), faults, notes_);
  writeFile(dir_.File("sib-1.fault"), encoded(event("sib", 1700000000)));
  ASSERT_EQ(faults.Send(event("ours", 1700000000), nullptr), ChanStatus::kOk);
  Clock& real = RealClock();
  auto deadline = real.After(10s);
  std::optional<Event> got;
  while (!got && !deadline->Closed()) {
    clock.Advance(1s);
    ASSERT_TRUE(clock.WaitForTimers(1));
    got = real.RecvFor(notes_, 10ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "sib");
  EXPECT_TRUE(base::testing::Eventually([&] { return fs::exists(dir_.File("qn-vuraz-metrics-ours.fault")); }));
  tr->Stop();
  ticker->Stop();
  EXPECT_EQ(WaitAny({&ticker->FinishCh(), real.After(10s).get()}), 0u);
  for (const char* name : {"tracker.recordFaults", "tracker.detectFaults"})
    EXPECT_TRUE(checkin::GetStatus(name).starts_with("Exited")) << name;
}

}  // namespace
}  // namespace qn::agents::faultwatch::tracker
