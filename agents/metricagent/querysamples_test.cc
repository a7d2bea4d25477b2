// The sniffer link's handler on a real socket, the sample rules, and the query-sample sender
// against the fake API (also playing the security gateway).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "base/testing/testing.h"
#include "log/logtest/logtest.h"
#include "security-gateway/client/client.h"
#include "tests/fakeapi/fakeapi.h"
#include "tests/sniffer/sniffer.h"

namespace qn::agents::metricagent {
namespace {

using namespace std::chrono_literals;
using api_client::QuerySample;
using tests::fakeapi::FakeApi;

using base::testing::Eventually;

// Compares each captured line whole, so the wanted text must include the level prefix the sink
// keeps, such as "[WARN] ".
bool hasLine(log::logtest::CaptureSink& sink, const std::string& want) {
  for (const auto& l : sink.Lines())
    if (l == want) return true;
  return false;
}
// Counts the lines that contain part anywhere; the comparison adds one for each hit, so a line
// that holds part twice still counts once.
size_t countLines(log::logtest::CaptureSink& sink, const std::string& part) {
  size_t n = 0;
  for (const auto& l : sink.Lines()) n += l.find(part) != std::string::npos;
  return n;
}

// Every test starts from default Settings, the dynamic text switch off, an empty whitelist, no
// comment pattern and a pattern filter rebuilt from those defaults, with log output captured;
// TearDown puts the saved options and the previous sink back.
class QuerySamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Options();
    // Options are reset before setPatternFilter runs, because the filter is built from whatever
    // Options holds at that moment.
    Options() = Settings();
    DynSampleText().Set(false);
    SampleTextWhitelist().reset();
    ASSERT_TRUE(setCommentPattern(""));
    ASSERT_TRUE(setPatternFilter(Options()));
    old_sink_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
  }
  void TearDown() override {
    log::Writer().SetSink(old_sink_);
    Options() = saved_;
    DynSampleText().Set(false);
    SampleTextWhitelist().reset();
    (void)setCommentPattern("");
    (void)setPatternFilter(Options());
  }
  // Copy of the options the process had before the test, restored in TearDown.
  Settings saved_;
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  std::shared_ptr<log::Sink> old_sink_;
};

// ---- Sample rules ----

TEST_F(QuerySamplesTest, SampleRulesOverSwitchesAndOptions) {
  // One row per rule path: the flags and patterns set the globals, and the wanted fields describe
  // the sample tryGetSample returns. Truncated goes in as true, so want_truncated stays true only
  // where the rules return before they reset it, for example when no comment pattern is set.
  struct Case {
    const char* name;
    bool disable_sampling = false, disable_text = false, dyn = false, listed = false;
    const char* comment_pattern = "";
    const char* blacklist = "";
    std::string text;
    std::string reason_in = "";
    bool dropped = false;
    std::string want_text;
    std::string want_reason = "";
    bool want_truncated = false;
  };
  const Case cases[] = {
      {.name = "defaults keep the record as it came",
       .text = "SELECT 1",
       .want_text = "SELECT 1",
       .want_truncated = true},
      {.name = "sampling off", .disable_sampling = true, .text = "SELECT 1", .dropped = true},
      {.name = "sampling off, dynamic switch on",
       .disable_sampling = true,
       .dyn = true,
       .text = "SELECT 1",
       .want_text = "SELECT 1",
       .want_truncated = true},
      {.name = "text off",
       .disable_text = true,
       .text = "SELECT 1",
       .want_reason = "text-disabled"},
      {.name = "text off, dynamic switch on",
       .disable_text = true,
       .dyn = true,
       .text = "SELECT 1",
       .want_text = "SELECT 1",
       .want_truncated = true},
      {.name = "text off, white-listed",
       .disable_text = true,
       .listed = true,
       .text = "SELECT 1",
       .want_text = "SELECT 1",
       .want_truncated = true},
      {.name = "black-listed", .blacklist = "secret", .text = "SELECT 'secret'", .dropped = true},
      {.name = "empty comment keeps its reason",
       .text = "/**/",
       .reason_in = "r",
       .want_reason = "r"},
      {.name = "empty text", .text = "", .want_reason = "text-empty"},
      {.name = "every comment",
       .listed = true,
       .comment_pattern = "*",
       .text = "SELECT 1 /* a */ FROM t /* b */",
       .want_text = "/*  a  b */"},
      {.name = "a match inside a comment is framed",
       .comment_pattern = "app=\\w+",
       .text = "SELECT 1 /* app=web */",
       .want_text = "/* app=web */"},
      {.name = "a whole-comment match stays as it is",
       .comment_pattern = "/\\*.*?\\*/",
       .text = "SELECT 1 /* app=web */",
       .want_text = "/*  app=web */"},
      {.name = "no match",
       .comment_pattern = "app=\\w+",
       .text = "SELECT 1 /* x */",
       .want_reason = "comments-mismatch"},
      {.name = "an empty match",
       .comment_pattern = "z*",
       .text = "SELECT 1 /* x */",
       .want_reason = "comments-mismatch"},
      {.name = "no comment",
       .comment_pattern = "*",
       .text = "SELECT 1",
       .want_reason = "comments-empty"},
      {.name = "a dollar string hides a comment",
       .comment_pattern = "*",
       .text = "INSERT INTO t (a, b) VALUES ($$a /* b$$, 'secret')",
       .want_reason = "comments-empty"},
      {.name = "a line comment hides a comment",
       .comment_pattern = "*",
       .text = "SELECT 1 // x /* y\nFROM t",
       .want_reason = "comments-empty"},
      {.name = "a comment with no end adds nothing",
       .comment_pattern = "*",
       .text = "SELECT 1 /* a */ FROM t WHERE k = 'x' /* secret",
       .want_text = "/*  a */"},
      {.name = "only a comment with no end",
       .comment_pattern = "*",
       .text = "INSERT INTO t VALUES ('x') /* secret",
       .want_reason = "comments-empty"},
      {.name = "comment pattern and text off, as the entry sets them",
       .disable_text = true,
       .comment_pattern = "*",
       .text = "SELECT 1 /* a */",
       .want_reason = "text-disabled"},
  };
  // Each row rebuilds the comment pattern and the pattern filter after writing Options, because
  // both are read from the globals at setup time and would otherwise keep the previous row's
  // values.
  for (const Case& c : cases) {
    Options().disable_sampling = c.disable_sampling;
    Options().disable_sampling_text = c.disable_text;
    Options().query_comment_pattern = c.comment_pattern;
    Options().query_blacklist_pattern = c.blacklist;
    ASSERT_TRUE(setCommentPattern(c.comment_pattern));
    ASSERT_TRUE(setPatternFilter(Options()));
    DynSampleText().Set(c.dyn);
    SampleTextWhitelist().reset();
    // 77 is the same Query the sample gets below, so the whitelist lookup on s.Query hits only in
    // the rows marked listed.
    if (c.listed) SampleTextWhitelist().Set(77, true);
    // A fresh queue per row keeps one row's leftover sample or closed state out of the next.
    Chan<QuerySamplePtr> q(4);
    auto s = std::make_shared<QuerySample>();
    s->Query = 77;
    s->Text = c.text;
    s->TextEmptyReason = c.reason_in;
    s->Truncated = true;
    ASSERT_EQ(q.TrySend(s), ChanStatus::kOk);
    TryGetResult r = tryGetSample(q);
    // A dropped sample still reports open and more: only the sample is missing, so a sender loop
    // would keep draining.
    EXPECT_TRUE(r.open && r.more) << c.name;
    if (c.dropped) {
      EXPECT_EQ(r.sample, nullptr) << c.name;
    } else {
      ASSERT_NE(r.sample, nullptr) << c.name;
      EXPECT_EQ(r.sample->Text, c.want_text) << c.name;
      EXPECT_EQ(r.sample->TextEmptyReason, c.want_reason) << c.name;
      EXPECT_EQ(r.sample->Truncated, c.want_truncated) << c.name;
    }
    // The queue is now empty but open, so TryRecv fails without closing and the result is open
    // with nothing more to take.
    r = tryGetSample(q);
    EXPECT_TRUE(r.open && !r.more && !r.sample) << c.name;
    q.Close();
    // Once the queue is closed and drained, TryRecv reports closed, which gives neither open nor
    // more.
    r = tryGetSample(q);
    EXPECT_TRUE(!r.open && !r.more) << c.name;
  }
}

// ---- Sender ----

class SenderTest : public QuerySamplesTest {
 protected:
  // Both fakes are started once for the suite; release hands over the raw pointers, which
  // TearDownTestSuite deletes. The API fake uses TLS and the gateway fake plain HTTP.
  static void SetUpTestSuite() {
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = api->release();
    auto gw = FakeApi::Start({.tls = false});
    ASSERT_TRUE(gw) << gw.error().message();
    gw_ = gw->release();
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*api_));
    // The transport trusts the API fake's test CA only: the gateway speaks plain HTTP.
    api_client::SetApiURI(api_->BaseURL());
    client_ = new api_client::Client("tok");
    checkin::SetClock(new FakeClock());
    checkin::Setup("qn-vuraz-metrics", "1.7.921", "# Built test " + std::string(40, '0'), client_);
  }
  // The fakes' server threads are joined before the process ends.
  static void TearDownTestSuite() {
    delete api_;
    delete gw_;
    api_ = gw_ = nullptr;
  }
  // Recorded requests on both fakes and any custom API handler are cleared, so a test sees only
  // its own posts and replies.
  void SetUp() override {
    QuerySamplesTest::SetUp();
    ASSERT_NE(api_, nullptr);
    api_->Clear();
    gw_->Clear();
    api_->SetHandler(nullptr);
  }
  void TearDown() override {
    // The sender thread runs only after Start, so Stop is needed only when a test left it running.
    if (thread_.joinable()) Stop();
    QuerySamplesTest::TearDown();
  }

  // With the default null gateway, preProcessSecGwSamples returns at once and samples keep their
  // texts and plans.
  void Start(security_gateway::client::QueriesService* gw = nullptr) {
    state_ = checkin::Start("sendQuerySamplesToAPI");
    thread_ =
        std::thread([this, gw] { sendQuerySamples(q_, ticks_, *state_, client_->Queries, gw); });
  }
  // One pass of the sender; when it returns the pass before it has ended.
  void Tick() { ASSERT_EQ(ticks_.Send(Time{}), ChanStatus::kOk); }
  // Closing ticks makes the sender's Recv return no value, so it runs one last pass, logs its
  // summary and returns, which lets the join finish.
  void Stop() {
    ticks_.Close();
    thread_.join();
  }
  // Asserts the sample fit into the queue, which holds 256, so tests never lose a sample to a full
  // queue by accident.
  void Queue(const QuerySample& s) {
    ASSERT_EQ(q_.TrySend(std::make_shared<QuerySample>(s)), ChanStatus::kOk);
  }
  // Flattens the bodies of every request to the samples path into one list, in the order they were
  // posted.
  std::vector<text::Json> Posted() {
    std::vector<text::Json> out;
    for (const auto& r : api_->Requests())
      if (r.path.ends_with("/queries/samples") && r.json)
        for (const auto& s : *r.json) out.push_back(s);
    return out;
  }

  static inline FakeApi* api_ = nullptr;
  static inline FakeApi* gw_ = nullptr;
  static inline api_client::Client* client_ = nullptr;
  Chan<QuerySamplePtr> q_{256};
  // With capacity 0, a Send completes only when the sender's Recv takes it, and the sender calls
  // Recv only between passes. That handoff is what lets a second Tick wait for the pass the first
  // one began.
  Chan<Time> ticks_{0};
  checkin::StatePtr state_;
  std::thread thread_;
};

// Two ticks with an empty queue: the first pass finds nothing, makes no request and never reports
// Ok or Error, so the check-in still says "Started".
TEST_F(SenderTest, PostsEachTicksBatchWithTheApisKeys) {
  Start();
  Tick();
  Tick();  // the first, empty, pass has ended
  EXPECT_EQ(api_->Count(), 0u);
  EXPECT_EQ(checkin::GetStatus("sendQuerySamplesToAPI"), "Started");

  QuerySample s;
  // The largest uint64 is expected back as a decimal string in the posted JSON.
  s.Query = 18446744073709551615u;
  s.Database = "shop";
  s.Text = "SELECT 1";
  s.Latency = 0.25;
  s.Ts = 1797365690;
  s.FailedRules = std::vector<api_client::RuleResult>{{"r1", "scan"}};
  s.ExplainError = api_client::ExplainError{-3, "E3", "no plan"};
  s.Plan = text::Json("{\"op\":1}");
  // Queued first, so that its warning comes before the post of the other, whichever pass
  // takes them.
  QuerySample bad;
  bad.Query = 99;
  bad.Latency = std::nan("");
  // NaN latency makes dropUnwritable remove this sample before the post, so only s reaches the
  // API.
  Queue(bad);
  Queue(s);
  Tick();
  ASSERT_TRUE(api_->WaitForRequests(1));
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  std::vector<std::string> keys;
  // Collects the posted object's keys in order, so the expected list checks the field order as
  // well as the field names.
  for (auto it = posted[0].begin(); it != posted[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "db", "user", "origin", "applicationName",
                                            "host", "ts", "latency", "text", "truncated", "plan",
                                            "FailedRules", "explainError"}));
  EXPECT_EQ(posted[0]["query"], "18446744073709551615");
  EXPECT_EQ(posted[0]["text"], "U0VMRUNUIDE=");
  EXPECT_EQ(posted[0]["plan"], "{\"op\":1}");
  EXPECT_TRUE(hasLine(
      *sink_, "[WARN] 1 query sample left out (first: query 99): json: unsupported value: NaN"));
  // This tick waits for the pass that posted, so state.Ok has run before the status is read.
  Tick();
  EXPECT_EQ(checkin::GetStatus("sendQuerySamplesToAPI"), "OK");

  // A failed post loses its batch with a warning and the state "Error"; the next is "OK".
  api_->Push(tests::fakeapi::Response{.status = 500, .body = "down"});
  Queue(s);
  // The first tick starts the pass that posts; the second returns only after that pass has ended
  // and set the state.
  Tick();
  Tick();
  EXPECT_EQ(checkin::GetStatus("sendQuerySamplesToAPI"), "Error");
  EXPECT_EQ(countLines(*sink_, "[WARN] error sending 1 samples to API: "), 1u);
  Queue(s);
  Tick();
  Tick();
  EXPECT_EQ(checkin::GetStatus("sendQuerySamplesToAPI"), "OK");
  // Three requests were made: the first success, the failed one and the second success. Only the
  // two successes count in the summary checked below.
  EXPECT_EQ(api_->Count(), 3u);
  // Closing ticks ends the sender while the queue is still open, so the summary is logged but the
  // "channel closed" line is not.
  Stop();
  EXPECT_TRUE(hasLine(*sink_, "[INFO] Samples channel closed, exiting SendQuerySamplesToAPI") ==
              false);
  EXPECT_TRUE(hasLine(*sink_, "[INFO] sent 2 query samples (2 bundles) to API"));
}

// Samples JSON cannot hold are left out with one warning per batch, not one per sample.
TEST_F(SenderTest, NonFiniteLatenciesWarnOncePerBatch) {
  Start();
  // Interleaved with good samples; the first bad one, query 10 with a positive infinite latency,
  // is the one the warning must name.
  const double bad[] = {HUGE_VAL, std::nan(""), -HUGE_VAL, std::nan("")};
  for (size_t i = 0; i < std::size(bad); ++i) {
    QuerySample s;
    s.Query = 10 + i;
    s.Latency = bad[i];
    Queue(s);
    s.Query = 20 + i;
    s.Latency = 0.5;
    Queue(s);
  }
  // All eight are queued before the first tick, so one pass takes them all and dropUnwritable sees
  // them in a single batch.
  Tick();
  ASSERT_TRUE(api_->WaitForRequests(1));
  // Waits for the posting pass to end, so its warning is logged before the lines are counted.
  Tick();
  EXPECT_EQ(Posted().size(), 4u);
  EXPECT_EQ(countLines(*sink_, "left out"), 1u);
  EXPECT_TRUE(hasLine(
      *sink_, "[WARN] 4 query samples left out (first: query 10): json: unsupported value: +Inf"));
  Stop();
}

// A producer faster than the text rules: each pass takes at most what was queued when it
// began, so no batch outgrows the queue however long the producer keeps up.
TEST_F(SenderTest, APassTakesNoMoreThanWasQueuedWhenItBegan) {
  // Both are needed: applySampleRules skips the digest when query_comment_pattern is empty, and
  // the digest is what makes each sample slow.
  ASSERT_TRUE(setCommentPattern("*"));
  Options().query_comment_pattern = "*";
  QuerySample s;
  s.Query = 1;
  // The long tail makes every sample's digest cost more, so the producer can refill the queue
  // while a pass is still working.
  s.Text = "SELECT 1 /* app=web */ FROM t WHERE " + std::string(4000, 'x');
  constexpr size_t kTotal = 3000;
  std::atomic<bool> done{false};
  Start();
  // Retries on a full queue until all kTotal samples have gone in, yielding so that the sender and
  // the test thread can run.
  std::thread producer([&] {
    for (size_t sent = 0; sent < kTotal;) {
      if (q_.TrySend(std::make_shared<QuerySample>(s)) == ChanStatus::kOk) {
        ++sent;
      } else {
        std::this_thread::yield();
      }
    }
    done = true;
  });
  size_t posted = 0, largest = 0;
  // Each tick recounts every request so far. The 20000 cap ends the loop if the sender stalls, and
  // the equality check below then fails.
  for (int i = 0; i < 20000 && posted < kTotal; ++i) {
    Tick();
    posted = 0;
    for (const auto& r : api_->Requests()) {
      if (!r.path.ends_with("/queries/samples") || !r.json) continue;
      posted += r.json->size();
      largest = std::max(largest, r.json->size());
    }
  }
  producer.join();
  Stop();
  EXPECT_TRUE(done);
  EXPECT_EQ(posted, kTotal);
  // A pass takes at most q.Size() at its start, which cannot exceed the capacity, so no single
  // post may hold more than 256 samples.
  EXPECT_LE(largest, q_.Capacity());
}

TEST_F(SenderTest, SummaryEverySixtyTicksAndOnAClosedQueue) {
  Start();
  QuerySample s;
  s.Query = 1;
  Queue(s);
  // The sample was queued before the first tick, so the first pass posts it; the summary needs
  // tick_count to reach sixty.
  for (int i = 0; i < 59; ++i) Tick();  // 58 passes have ended, the 59th runs
  EXPECT_EQ(countLines(*sink_, "query samples ("), 0u);
  Tick();
  // The sixtieth pass has ended, which brings tick_count to 60, logs the summary and resets the
  // counters.
  Tick();  // the 60th pass has ended
  EXPECT_TRUE(hasLine(*sink_, "[INFO] sent 1 query samples (1 bundles) to API"));
  Queue(s);
  Queue(s);
  // Closed while holding samples: the pass that finds it closed and empty logs the exit line, and
  // its summary counts only these two, because the counters were reset at sixty.
  q_.Close();
  Stop();
  EXPECT_TRUE(hasLine(*sink_, "[INFO] Samples channel closed, exiting SendQuerySamplesToAPI"));
  // The pass in flight when they were queued may have taken one of them.
  EXPECT_EQ(countLines(*sink_, "[INFO] sent 2 query samples ("), 1u);
}

TEST_F(SenderTest, GatewayTakesTextsAndPlans) {
  // Replies with one hash per record in the request, "h1", "h2" and so on, so the IDs line up with
  // the records the gateway was sent.
  gw_->SetHandler([](const tests::fakeapi::Request& r) {
    size_t n = r.json && r.json->is_array() ? r.json->size() : 0;
    std::string ids;
    for (size_t i = 0; i < n; ++i) ids += (i ? ",\"h" : "\"h") + std::to_string(i + 1) + "\"";
    return tests::fakeapi::JsonReply(200, "{\"hashes\":[" + ids + "]}");
  });
  security_gateway::client::SetBaseURI(gw_->BaseURL());
  auto gwc = security_gateway::client::NewClient("");
  // Passing the gateway turns on preProcessSecGwSamples, which moves texts, plans and plan errors
  // out of each sample before the API post.
  Start(&gwc->Queries);
  QuerySample a;
  a.Query = 1;
  a.Text = "SELECT a";
  a.Plan = text::Json("{\"op\":\"scan\"}");
  QuerySample b;
  // With no text, plan or explain error, b is not sent to the gateway, and its posted text stays
  // null.
  b.Query = 2;  // nothing to move
  QuerySample c;
  c.Query = 3;
  c.Text = "SELECT c";
  // This plan string fails the JSON check, so it is counted, dropped from both sides and logged.
  // Its text and error still go, so c uses the second hash.
  c.Plan = text::Json("not json");
  c.ExplainError = api_client::ExplainError{1, "E", "no plan"};
  Queue(a);
  Queue(b);
  Queue(c);
  Tick();
  ASSERT_TRUE(api_->WaitForRequests(1));
  auto sent = gw_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].json);
  // Only a and c reach the gateway. c's plan is null because it was dropped, and a's planErrMsg is
  // empty because a had no error.
  EXPECT_EQ(sent[0].json->dump(),
            "[{\"text\":\"SELECT a\",\"plan\":{\"op\":\"scan\"},\"planErrMsg\":\"\"},"
            "{\"text\":\"SELECT c\",\"plan\":null,\"planErrMsg\":\"no plan\"}]");
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0]["text"], "UU5TRzpoMQ==");  // QNSG:h1
  EXPECT_TRUE(posted[1]["text"].is_null());
  EXPECT_EQ(posted[2]["text"], "UU5TRzpoMg==");  // QNSG:h2
  for (const auto& p : posted) {
    // Every plan and explain error is taken out of the sample whether the gateway keeps it or not,
    // including c's invalid plan.
    EXPECT_FALSE(p.contains("plan"));
    EXPECT_FALSE(p.contains("explainError"));
  }
  EXPECT_TRUE(hasLine(*sink_, "[WARN] SG: dropped 1 query plans that are not valid JSON"));

  // Fewer IDs than records: every moved sample goes without its text.
  gw_->SetHandler([](const tests::fakeapi::Request&) {
    return tests::fakeapi::JsonReply(200, "{\"hashes\":[\"h1\"]}");
  });
  Queue(a);
  Queue(c);
  Tick();
  ASSERT_TRUE(api_->WaitForRequests(2));
  posted = Posted();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_TRUE(posted[3]["text"].is_null());
  EXPECT_TRUE(posted[4]["text"].is_null());
  EXPECT_FALSE(posted[3].contains("plan"));
  // The reply itself succeeded, so the error part of the warning shows "<nil>", and the counts
  // read records sent over IDs received.
  EXPECT_TRUE(hasLine(*sink_, "[WARN] SG SaveSamples failed [2/1]: <nil>"));
  Stop();
}

// ---- Handler on a real socket ----

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The sniffer socket under dir, as the agent "qn-vuraz-metrics" on host 42 makes it.
std::string useRunDir(const base::testing::TempDir& dir) {
  Options().run_dir = dir.path();
  Cfg().Name = "qn-vuraz-metrics";
  dbagent::Options().host_id = 42;
  return snifferSocketPath();
}

// The passive link on path with the handler the entry gives it: records offered to q.
common::AgentLink sampleLink(const std::string& path, Chan<QuerySamplePtr>& q) {
  return common::ConnectAgents(path, "connectToSniffer", false, nullptr,
                               {[&q](const std::shared_ptr<common::UnixConn>& conn, const Signal&) {
                                 CollectQuerySamples(conn, q, false);
                                 return common::CommFuncExitcode{0};
                               }});
}

// The Query of the Go writer's realistic record i.
uint64_t realisticQuery(uint64_t i) { return 0x9e3779b97f4a7c15u ^ (i * 0x100000001b3u); }

TEST_F(QuerySamplesTest, HandlerOnTheSnifferSocket) {
  base::testing::TempDir dir;
  const std::string path = useRunDir(dir);
  EXPECT_EQ(path, dir.path() + "/qn-vuraz-metrics_42/ipc");
  auto stream = tests::sniffer::Stream("bench");
  ASSERT_TRUE(stream) << stream.error().message();
  const auto msgs = tests::sniffer::Messages(*stream);
  size_t defs = 0;
  while (static_cast<uint8_t>(msgs[defs][1]) & 1) ++defs;
  std::string head;
  for (size_t i = 0; i < defs; ++i) head += msgs[i];

  Chan<QuerySamplePtr> q(256);
  common::AgentLink link = sampleLink(path, q);
  // The read counter is process-wide, so the test counts from this baseline and not from zero.
  const uint64_t read0 = detail::samplesRead();

  // 300 records between two drains: 256 queued, 44 discarded with one warning.
  int a = base::testing::DialUnix(path);
  ASSERT_GE(a, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The link is expected to leave the socket readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string burst = head;
  for (size_t i = 0; i < 300; ++i) burst += msgs[defs + i];
  writeAll(a, burst);
  // Of the 300 records, 256 fill the queue and the other 44 fail TrySend. Only the first failure
  // warns, and each one sets the check-in to "Error".
  ASSERT_TRUE(Eventually([&] { return detail::samplesRead() - read0 == 300; }));
  EXPECT_EQ(q.Size(), 256u);
  EXPECT_EQ(countLines(*sink_, "[WARN] collectQuerySamples: cannot queue sample"), 1u);
  EXPECT_EQ(checkin::GetStatus("collectQuerySamples"), "Error");
  while (q.TryRecv()) {
  }
  // The first record queued after the discards logs the count of 44 and resets it, so a later run
  // of discards warns again.
  writeAll(a, msgs[defs + 300]);
  // The line follows the queueing and the check-in.
  EXPECT_TRUE(Eventually([&] {
    return hasLine(*sink_,
                   "[INFO] collectQuerySamples: queued sample successfully after discarding 44");
  }));
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(checkin::GetStatus("collectQuerySamples"), "OK");
  EXPECT_EQ(q.TryRecv().value()->Query, realisticQuery(300));

  // A new client replaces the old one, whose handler sees the end of its stream.
  int b = base::testing::DialUnix(path);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(Eventually([&] { return countLines(*sink_, "[WARN] error reading sample: EOF") == 1; }));
  // The new connection needs its own definitions before a record, so head is sent again.
  writeAll(b, head + msgs[defs]);
  ASSERT_TRUE(Eventually([&] { return q.Size() == 1; }));
  close(a);

  // Garbage ends that connection with one warning; the next client is served.
  writeAll(b, "\x05" + std::string(5, '\x7f'));
  ASSERT_TRUE(
      Eventually([&] { return countLines(*sink_, "[WARN] error reading sample: gob:") == 1; }));
  close(b);
  // Runs the external writer with five records over a fresh connection: with b's one already
  // queued, the queue reaches six, and the writer closing its end gives the second EOF.
  auto argv = tests::sniffer::SendArgv(path, "realistic", 5, 0);
  ASSERT_TRUE(argv);
  auto sent = base::testing::RunProgram(*argv);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(Eventually([&] { return q.Size() == 6; }));
  ASSERT_TRUE(Eventually([&] { return countLines(*sink_, "[WARN] error reading sample: EOF") == 2; }));

  // Closing exit_request asks the link to stop, and exit_confirm closing shows it has.
  link.exit_request->Close();
  ASSERT_TRUE(Eventually([&] { return link.exit_confirm->Closed(); }));
}

// A record refused for what it holds or for a value is discarded like one that finds the queue
// full; the records after it on the same connection are queued.
TEST_F(QuerySamplesTest, ARefusedRecordLosesOnlyItself) {
  base::testing::TempDir dir;
  const std::string path = useRunDir(dir);
  Chan<QuerySamplePtr> q(256);
  common::AgentLink link = sampleLink(path, q);
  const char* discard = "[WARN] collectQuerySamples: cannot queue sample";
  const char* after = "[INFO] collectQuerySamples: queued sample successfully after discarding 1";
  // A good record, the refused one, a good record, each written by Go's encoder.
  for (const char* name : {"refusedhold", "refusedvalue"}) {
    // The log accumulates over both runs, so each run counts against baselines taken before it
    // starts.
    const size_t ends = countLines(*sink_, "[WARN] error reading sample:");
    const size_t eofs = countLines(*sink_, "[WARN] error reading sample: EOF");
    const size_t discards = countLines(*sink_, discard);
    const size_t afters = countLines(*sink_, after);
    auto argv = tests::sniffer::SendArgv(path, name, 3, 0);
    ASSERT_TRUE(argv) << argv.error().message();
    auto sent = base::testing::RunProgram(*argv);
    ASSERT_TRUE(sent) << name << ": " << sent.error().message();
    ASSERT_TRUE(Eventually([&] {
      return countLines(*sink_, "[WARN] error reading sample:") == ends + 1;
    })) << name;
    // A refused record keeps the framing, so the connection runs on to the writer's close: its
    // only ending is EOF, not a decode error.
    EXPECT_EQ(countLines(*sink_, "[WARN] error reading sample: EOF"), eofs + 1)
        << name << ": the connection ended before the writer closed it";
    std::vector<uint64_t> queued;
    while (auto s = q.TryRecv()) queued.push_back((*s)->Query);
    EXPECT_EQ(queued, (std::vector<uint64_t>{realisticQuery(3), realisticQuery(5)})) << name;
    // The refused record counts as one discard, and the good record after it logs the recovery
    // with a count of 1.
    EXPECT_EQ(countLines(*sink_, discard), discards + 1) << name;
    EXPECT_EQ(countLines(*sink_, after), afters + 1) << name;
  }
  link.exit_request->Close();
  ASSERT_TRUE(Eventually([&] { return link.exit_confirm->Closed(); }));
}

// With nothing stored, Close returns true at once. Once channels are stored, Close closes the
// request signal and waits for the link thread to close done, which it does only after seeing the
// request.
TEST(CtsCloser, ClosesTheStoredLinkAndWaitsForIt) {
  auto c = NewCtsCloser();
  EXPECT_TRUE(c->Close());  // nothing stored: returns at once
  auto req = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  c->Store(req, done);
  std::thread link([&] {
    WaitAny({req.get()});
    done->Close();
  });
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(req->Closed());
  EXPECT_TRUE(done->Closed());
  link.join();
}

// A link that never confirms: Close gives up after its limit on the closer's clock with one
// warning, or at once and silently when the caller cancels the wait.
TEST_F(QuerySamplesTest, CtsCloserGivesUpOnALinkThatNeverConfirms) {
  FakeClock clock;
  auto c = NewCtsCloser(clock);
  auto req = std::make_shared<Signal>();
  auto never = std::make_shared<Signal>();
  c->Store(req, never);

  std::atomic<int> result{-1};
  std::thread closing([&] { result = c->Close() ? 1 : 0; });
  // A pending timer shows Close has passed the request signal and armed its limit. Since the
  // request is closed first, it must be closed by now.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(req->Closed());
  // One nanosecond short of the limit, the timer must still be pending and Close still blocked.
  clock.Advance(kCtsCloseLimit - 1ns);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "the limit fired early";
  // The limit fires: Close takes the timeout branch, logs the warning once and returns false.
  clock.Advance(1ns);
  closing.join();
  EXPECT_EQ(result.load(), 0);
  // The warning names the limit in the form text::FormatDuration gives it.
  EXPECT_EQ(countLines(*sink_,
                       "[WARN] sniffer link did not confirm its exit within 5s; "
                       "shutting down without it"),
            1u);

  // Cancelling through the caller's signal takes the default branch, so Close returns false
  // without logging, while the link's done signal stays open.
  Signal stop;
  std::thread cancelled([&] { result = c->Close(&stop) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  stop.Close();
  cancelled.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(countLines(*sink_, "sniffer link did not confirm"), 1u) << "no line when cancelled";
  EXPECT_FALSE(never->Closed());
}

}  // namespace
}  // namespace qn::agents::metricagent
