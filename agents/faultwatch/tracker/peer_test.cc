// Fault files against a sibling written in Go (encoding/json of Go's standard library,
// built at test time; needs golang-go: labelled "peer"): Go decodes our file and encodes it
// again to the same bytes, and our reader takes Go's file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "agents/faultwatch/tracker/tracker.h"
#include "base/testing/goprogram.h"
#include "base/testing/testing.h"
#include "log/log.h"

namespace qn::agents::faultwatch::tracker {
namespace {

using namespace std::chrono_literals;
using base::testing::ShellQuote;
using base::testing::TempDir;

// Binary mode keeps the bytes exact for the comparisons below.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Built once per test process.
Result<std::string> peer() {
  // The result is the path of the built program, which the tests run.
  return base::testing::BuildGoProgram("agents/faultwatch/tracker/gopeer",
                                       "agents/faultwatch/tracker/faultpeer");
}

// Covers escaping and number formatting: markup characters, non-ASCII text, a character outside
// the BMP, a tab, quotes, a backslash, a control byte, U+2028, and the largest uint64 Digest.
Event ours() {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 42;
  e.Type = "Cassandra Server Stall";
  e.Category = "stall";
  e.Group = "<&> grüße ☃ 𝄞";
  e.Metric = "vuraz.status.cql.statements.executed.tput";
  e.Duration = 5;
  e.Level = "warn";
  e.Score = 9.25;
  e.Digest = std::numeric_limits<uint64_t>::max();
  e.Message = "Cassandra Server Stall - Duration 5.00s, Severity 9.25\t\"q\" \\ \x01 \u2028";
  e.Meta = "a<b>c&d";
  return e;
}

TEST(GoPeer, DecodesOurFileAndEncodesTheSameBytes) {
  auto go = peer();
  ASSERT_TRUE(go) << go.error().message();
  TempDir dir;
  Tracker t;
  t.NotifyDir = dir.path();
  // "%s" is replaced by the event's UUID, which gives the file name read back below.
  t.FaultFileName = "qn-vuraz-metrics-%s.fault";
  t.AgentName = "qn-vuraz-metrics";
  // The second event is mostly defaults, which checks zeros and empty strings.
  for (Event e : {ours(), Event{.UUID = "zeros"}}) {
    SCOPED_TRACE(e.UUID);
    // Time{} is the last tick that recordFaults uses before any tick has arrived.
    t.recordFault(e, Time{});
    const std::string file = dir.File("qn-vuraz-metrics-" + e.UUID + ".fault");
    const std::string written = readAll(file);
    ASSERT_FALSE(written.empty());
    const std::string out = dir.File("go.out");
    // Run through sh so that Go's output is redirected into a file; every path is shell-quoted.
    auto r = base::testing::RunProgram({"sh", "-c",
                                        fmt::format("exec {} reencode {} > {}", ShellQuote(*go),
                                                    ShellQuote(file), ShellQuote(out))});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readAll(out), written);
  }
}

TEST(GoPeer, OurReaderTakesGoFiles) {
  auto go = peer();
  ASSERT_TRUE(go) << go.error().message();
  TempDir dir;
  // The name ends in ".fault" and does not contain AgentName, so scan reads this file.
  const std::string file = dir.File("goagent-fedcba9876543210fedcba9876543210.fault");
  auto r = base::testing::RunProgram({*go, "write", file});
  ASSERT_TRUE(r) << r.error().message();
  Tracker t;
  t.NotifyDir = dir.path();
  t.AgentName = "qn-vuraz-metrics";
  Chan<Event> notes(5);
  FakeClock clock;
  checkin::SetClock(&clock);
  auto state = checkin::Start("tracker.detectFaults");
  // The real current time keeps the newly written file from looking stale against t - Interlude.
  t.scan(RealClock().Now(), notes, *state);
  auto e = notes.TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UUID, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(e->Type, "Go <Agent> & Co");
  EXPECT_EQ(e->Group, "grüße ☃");
  EXPECT_EQ(e->Digest, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(e->Duration, 5);
  EXPECT_EQ(e->Score, 12.5);
  EXPECT_EQ(e->Alert, 3u);
  EXPECT_TRUE(e->Resolved);
  // Go's escapes decode back to these characters.
  EXPECT_EQ(e->Message, "line\nbreak \"quoted\" \\ \u2028");
  // Our encoding of what we read is Go's file, byte for byte.
  EXPECT_EQ(*api_client::EncodeJson(api_client::ToJson(*e)) + "\n", readAll(file));
}

}  // namespace
}  // namespace qn::agents::faultwatch::tracker
