/*
 * Tests the database connection loop ConnectToDB against a fake API server, a fake connector and a
 * fake clock. The fake API starts once per suite and answers the credentials request as each test
 * sets it. It records every request, so tests can inspect asserts, stored credentials and
 * check-ins. The loop runs either inline or on a thread; threaded tests wait for connector
 * attempts and pending timers, then advance clock_ to let the next back-off pass run. Each test
 * starts from cleared requests, default options, host 42 and fresh feature records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "log/log.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::metricagent {
namespace {

using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Request;
using tests::fakeapi::Response;

// A connector that records what it is given and connects only to the URL it is told.
class fakeConnector final : public Connector {
 public:
  // An empty good_url connects to nothing, because TryConnecting also requires it to be non-empty.
  std::string good_url;
  // Guards tried and setup, since the loop thread appends while the test thread polls tries().
  std::mutex mu;
  std::vector<Credentials> tried;
  std::vector<Credentials> setup;

  std::string HostType() override { return "vuraz"; }
  Result<Credentials> SetupUser(const Credentials& c, const std::string&) override {
    std::lock_guard l(mu);
    setup.push_back(c);
    Credentials out = c;
    out["jolokia"] = good_url;
    out.erase("root");
    return out;
  }
  Attempt TryConnecting(const Credentials& c, const std::string&) override {
    std::lock_guard l(mu);
    tried.push_back(c);
    Attempt a;
    auto it = c.find("jolokia");
    // A handle is set only when the attempt's jolokia equals good_url, so any other URL fails.
    if (it != c.end() && it->second == good_url && !good_url.empty()) {
      a.handle = std::string("handle");
      a.used = c;
    } else {
      // This text reappears at the end of the environment-credentials assert message.
      a.error = Error("connection refused");
    }
    return a;
  }
  size_t tries() {
    std::lock_guard l(mu);
    return tried.size();
  }
};

class ConnectToDBTest : public ::testing::Test {
 protected:
  // The fake API, the client and the check-in clock outlive every test: the check-in sent
  // after a first connection runs in a task of its own.
  static void SetUpTestSuite() {
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = api->release();
    // The server has loaded its certificate and key, and the transport takes the CA from
    // memory: the fake's folder goes now, since the fake itself is never destroyed.
    std::filesystem::remove_all(std::filesystem::path(api_->CAFile()).parent_path());
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*api_));
    api_client::SetApiURI(api_->BaseURL());
    client_ = new api_client::Client("tok");
    // A separate clock for the check-in package; clock_ below is the one ConnectToDB waits on.
    checkin::SetClock(new FakeClock());
    // The agent name given here is the one in the check-in path the first test looks for.
    checkin::Setup("qn-vuraz-metrics", "1.7.921", "# Built test " + std::string(40, '0'), client_);
  }

  void SetUp() override {
    ASSERT_NE(api_, nullptr);
    // Drops the previous test's recorded requests and handler, so counts start at zero.
    api_->Clear();
    detail::SetApiClient(client_);
    // Forgets the first-connection flag and the feature records, so each test may see a first
    // connection and its check-in.
    detail::Reset();
    detail::SetUptime([this] { return uptime_.load(); });
    // Restores defaults, so a credentials_file set by one test does not reach the next.
    Options() = Settings();
    // Host 42 is the one every expected API path names.
    dbagent::Options().host_id = 42;
    // Registers the feature records without a ticker, so no feature send loop starts.
    InitFeatures(nullptr);
  }
  void TearDown() override {
    // The uptime callback captures this, so it must be removed before the fixture goes.
    detail::SetApiClient(nullptr);
    detail::SetUptime(nullptr);
  }

  // Answers credentials requests with creds (and the type header), asserts with 200.
  void answerCredentials(const std::string& json, const std::string& type, int status = 200) {
    // Captures by value because the handler outlives this call; every other path gets 200 with an
    // empty object, so asserts, PUTs and check-ins succeed.
    api_->SetHandler([=](const Request& r) {
      if (r.path == "/v2/hosts/42/credentials" && r.method == "GET") {
        Response resp = JsonReply(status, json);
        // With an empty type the response carries no credential-type header at all.
        if (!type.empty()) resp.headers.push_back({"X-Qn-Meta-Credential-Type", type});
        return resp;
      }
      return JsonReply(200, "{}");
    });
  }

  // An assert body may be a single object or an array, which is why callers pick a[0][0] for
  // arrays.
  std::vector<text::Json> asserts() {
    std::vector<text::Json> out;
    for (const auto& r : api_->Requests())
      if (r.path == "/v2/asserts/asserts" && r.json) out.push_back(*r.json);
    return out;
  }

  static inline FakeApi* api_ = nullptr;
  static inline api_client::Client* client_ = nullptr;
  // Every back-off wait of ConnectToDB is a timer on this clock; nothing advances it unless a test
  // does.
  FakeClock clock_;
  // Starts at 1, inside the grace period; tests set it higher to see failures reported.
  std::atomic<uint32_t> uptime_{1};
  // Closing it makes a waiting ConnectToDB return none.
  Chan<int> cancel_{0};
};

TEST_F(ConnectToDBTest, NoStoredCredentialsTriesTheDefaultsAtOnce) {
  answerCredentials("{}", "");
  fakeConnector c;
  c.good_url = "http://127.0.0.1:8778";
  // The defaults' URL equals good_url, so the first attempt connects.
  auto conn = ConnectToDB(c, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  ASSERT_TRUE(conn);
  EXPECT_EQ(std::any_cast<std::string>(conn->handle), "handle");
  ASSERT_EQ(c.tries(), 1u);
  EXPECT_EQ(c.tried[0], (Credentials{{"jolokia", "http://127.0.0.1:8778"}}));
  auto a = asserts();
  ASSERT_EQ(a.size(), 1u);
  const text::Json& one = a[0].is_array() ? a[0][0] : a[0];
  EXPECT_EQ(one["condition"], "agent.db.connection");
  EXPECT_EQ(one["passed"], true);
  EXPECT_EQ(one["message"], "Connected to the database successfully.");
  EXPECT_EQ(checkin::GetStatus("connectToDB"), "ExitedOK");
  EXPECT_EQ(features::detail::Get("DB Connection").state, features::ServiceState::kOk);
  // The first connection is checked in at once, with connectToDB already exited.
  std::optional<text::Json> checkin;
  // The check-in is sent from its own task, so this polls real time for up to 10 s in 5 ms steps.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !checkin && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    for (const auto& r : api_->Requests())
      if (r.path == "/v2/hosts/42/agents/qn-vuraz-metrics/checkin" && r.json) checkin = *r.json;
  ASSERT_TRUE(checkin);
  std::string status;
  for (const auto& t : (*checkin)["tasks"])
    if (t["name"] == "connectToDB") status = t["status"];
  EXPECT_EQ(status, "ExitedOK");
}

// A crash inside the loop leaves the task's state as a crash ("Error" then "Exited"), not as
// a clean exit.
TEST_F(ConnectToDBTest, CrashInFlightIsStoredAsAnError) {
  // TryConnecting throws, so the exception leaves ConnectToDB and the test catches it.
  struct crashingConnector final : Connector {
    std::string HostType() override { return "vuraz"; }
    Result<Credentials> SetupUser(const Credentials& c, const std::string&) override { return c; }
    Attempt TryConnecting(const Credentials&, const std::string&) override {
      throw Crash("connector crashed");
    }
  } c;
  answerCredentials("{}", "");
  bool crashed = false;
  try {
    (void)ConnectToDB(c, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  } catch (const Crash& e) {
    crashed = e.message() == "connector crashed";
  }
  EXPECT_TRUE(crashed);
  // "Exited" here, not "ExitedOK" as after a clean connection.
  EXPECT_EQ(checkin::GetStatus("connectToDB"), "Exited");
}

TEST_F(ConnectToDBTest, APICredentialsCarryTheirSourceAndRootSetsUpTheUser) {
  // root "true" makes the loop call SetupUser; the header makes the source "api", and the db field
  // arrives as source_db.
  answerCredentials(R"({"jolokia":"http://127.0.0.1:1","db":"ks","root":"true"})", "api");
  fakeConnector c;
  c.good_url = "http://127.0.0.1:9999";
  auto conn = ConnectToDB(c, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  ASSERT_TRUE(conn);
  ASSERT_EQ(c.setup.size(), 1u);
  EXPECT_EQ(c.setup[0].at("source"), "api");
  EXPECT_EQ(c.setup[0].at("source_db"), "ks");
  ASSERT_EQ(c.tries(), 1u);
  EXPECT_EQ(c.tried[0].at("jolokia"), "http://127.0.0.1:9999");
  // The made user must have been stored with a PUT carrying the new URL and its source.
  bool stored = false;
  for (const auto& r : api_->Requests())
    if (r.method == "PUT" && r.path == "/v2/hosts/42/credentials") {
      stored = true;
      ASSERT_TRUE(r.json);
      EXPECT_EQ((*r.json)["jolokia"], "http://127.0.0.1:9999");
      EXPECT_EQ((*r.json)["source"], "api");
    }
  EXPECT_TRUE(stored);
}

// Lines the logger writes while the object lives.
struct CapturedLog {
  struct sink final : log::Sink {
    void Write(std::string_view l) override {
      std::lock_guard g(mu);
      all += l;
    }
    std::mutex mu;
    std::string all;
  };
  // Installs the capturing sink and keeps the previous one, which the destructor puts back.
  CapturedLog() : s(std::make_shared<sink>()), old(log::Writer().GetSink()) {
    log::Writer().SetSink(s);
  }
  ~CapturedLog() { log::Writer().SetSink(old); }
  size_t count(const std::string& text) {
    std::lock_guard g(s->mu);
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping occurrences.
    for (size_t at = s->all.find(text); at != std::string::npos; at = s->all.find(text, at + 1))
      ++n;
    return n;
  }
  std::shared_ptr<sink> s;
  std::shared_ptr<log::Sink> old;
};

// What the credentials request answers decides whether the defaults are tried: a server
// error is retried after the back-off (through the repeated-error logger, one line for the
// same error) without touching the node; "not found" means there are none, and the defaults
// are tried at once.
TEST_F(ConnectToDBTest, CredentialsRequestFailuresAndTheDefaults) {
  CapturedLog logs;
  std::atomic<int> gets{0};
  api_->SetHandler([&](const Request& r) {
    if (r.path == "/v2/hosts/42/credentials" && r.method == "GET") {
      // The first three GETs fail with 500; the fourth returns stored credentials of type "api".
      if (++gets <= 3) return JsonReply(500, R"({"error":"boom"})");
      Response resp = JsonReply(200, R"({"jolokia":"http://127.0.0.1:6000"})");
      resp.headers.push_back({"X-Qn-Meta-Credential-Type", "api"});
      return resp;
    }
    return JsonReply(200, "{}");
  });
  fakeConnector c;
  c.good_url = "http://127.0.0.1:6000";
  // The outer optional is set once the loop returns; the inner one is ConnectToDB's own result.
  std::optional<std::optional<Connection>> result;
  std::thread loop([&] {
    result = ConnectToDB(c, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  });
  // For each failed GET: wait until it has arrived and the loop sits in a back-off timer, check
  // that no attempt was made, then fire the timer.
  for (int i = 1; i <= 3; ++i) {
    for (int spin = 0; spin < 5000 && gets.load() < i; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(gets.load(), i);
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(c.tries(), 0u) << "a server error must not lead to the defaults";
    clock_.AdvanceToNextTimer();
  }
  loop.join();
  ASSERT_TRUE(result && *result);
  ASSERT_EQ(c.tries(), 1u);
  EXPECT_EQ(c.tried[0].at("jolokia"), "http://127.0.0.1:6000");
  EXPECT_EQ(c.tried[0].at("source"), "api");
  // Three identical 500s produce a single log line.
  EXPECT_EQ(logs.count("ConnectToDB: HTTP 500 can't get credentials"), 1u) << logs.s->all;

  // 404: no credentials stored; the defaults at once.
  answerCredentials(R"({"error":"not found"})", "", 404);
  fakeConnector d;
  d.good_url = "http://127.0.0.1:8778";
  auto conn = ConnectToDB(d, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  ASSERT_TRUE(conn);
  ASSERT_EQ(d.tries(), 1u);
  // A 404 leads to the defaults unchanged, with no source key added.
  EXPECT_EQ(d.tried[0], (Credentials{{"jolokia", "http://127.0.0.1:8778"}}));
}

// Root credentials set up a monitoring user; when the API refuses to store it the pass is
// given up (with a warning) and tried again, and the node is reached only with stored ones.
TEST_F(ConnectToDBTest, FailingSetCredentialsIsRetried) {
  CapturedLog logs;
  std::atomic<int> puts{0};
  api_->SetHandler([&](const Request& r) {
    if (r.path == "/v2/hosts/42/credentials" && r.method == "GET") {
      Response resp = JsonReply(200, R"({"jolokia":"http://127.0.0.1:1","root":"true"})");
      resp.headers.push_back({"X-Qn-Meta-Credential-Type", "api"});
      return resp;
    }
    if (r.path == "/v2/hosts/42/credentials" && r.method == "PUT")
      return JsonReply(++puts == 1 ? 500 : 200, "{}");
    return JsonReply(200, "{}");
  });
  fakeConnector c;
  c.good_url = "http://127.0.0.1:9999";
  std::optional<std::optional<Connection>> result;
  std::thread loop([&] {
    result = ConnectToDB(c, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  });
  for (int spin = 0; spin < 5000 && puts.load() < 1; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(c.tries(), 0u) << "the made user is not used before the API stored it";
  clock_.AdvanceToNextTimer();
  loop.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(puts.load(), 2);
  // SetupUser runs once per pass, so twice here.
  EXPECT_EQ(c.setup.size(), 2u);
  ASSERT_EQ(c.tries(), 1u);
  EXPECT_EQ(c.tried[0].at("jolokia"), "http://127.0.0.1:9999");
  EXPECT_EQ(logs.count("error setting monitoring user credentials in the API (http status 500)"),
            1u)
      << logs.s->all;
}

TEST_F(ConnectToDBTest, CredentialsFileIsUsedInsteadOfTheAPI) {
  // mkstemp replaces the X's to give a unique file name.
  char path[] = "/tmp/qn-creds-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << R"({"jolokia":"http://127.0.0.1:7777"})";
  Options().credentials_file = path;
  answerCredentials("{}", "");
  fakeConnector c;
  c.good_url = "http://127.0.0.1:7777";
  auto conn = ConnectToDB(c, {{"jolokia", "http://127.0.0.1:8778"}}, cancel_, clock_);
  // Removed before the assertions, because a failing ASSERT returns and would leave the file
  // behind.
  unlink(path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->used.at("source"), "file");
  // With a credentials file the API's credentials endpoint is never asked.
  for (const auto& r : api_->Requests()) EXPECT_NE(r.path, "/v2/hosts/42/credentials");
}

TEST_F(ConnectToDBTest, BacksOffAndReportsFailuresAfterTheGracePeriod) {
  answerCredentials("{}", "");
  fakeConnector c;  // connects to nothing
  // Past the grace period, so each failed pass posts an assert.
  uptime_ = 1000;
  std::optional<std::optional<Connection>> result;
  std::thread loop([&] {
    result = ConnectToDB(c, {{"jolokia", "http://127.0.0.1:1"}}, cancel_, clock_);
  });

  // The first pass waits 0 s; later ones 5, 10, 30, 61 and 61 s.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The kBackoff delays, with the last one repeating once the table runs out.
  const std::vector<int> waits = {5, 10, 30, 61, 61};
  for (size_t i = 0; i < waits.size(); ++i) {
    // Wait for the loop to sit in its next wait, then check it does not pass early.
    for (int spin = 0; spin < 5000 && c.tries() < i + 1; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(c.tries(), i + 1);
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // One second short of the delay, the loop's timer must still be pending; the next second fires
    // it.
    clock_.Advance(std::chrono::seconds(waits[i] - 1));
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "pass " << i + 2 << " came early";
    clock_.Advance(std::chrono::seconds(1));
  }
  for (int spin = 0; spin < 5000 && c.tries() < waits.size() + 1; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Six attempts have failed; closing cancel ends the loop during its wait.
  cancel_.Close();
  loop.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  auto a = asserts();
  // One failing assert per pass: six.
  ASSERT_EQ(a.size(), waits.size() + 1);
  const text::Json& one = a[0].is_array() ? a[0][0] : a[0];
  EXPECT_EQ(one["passed"], false);
  EXPECT_EQ(one["message"], "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(checkin::GetStatus("connectToDB"), "Exited");
  auto f = features::detail::Get("DB Connection");
  EXPECT_EQ(f.state, features::ServiceState::kSetupRequired);
  EXPECT_EQ(f.severity, features::ServiceStateSeverity::kError);
  EXPECT_EQ(f.extra, "Can't connect to DB; check credentials");
}

TEST_F(ConnectToDBTest, NoAssertDuringTheGracePeriodForDefaultCredentials) {
  answerCredentials("{}", "");
  fakeConnector c;
  std::thread loop([&] {
    (void)ConnectToDB(c, {{"jolokia", "http://127.0.0.1:1"}}, cancel_, clock_);
  });
  for (int spin = 0; spin < 5000 && c.tries() < 1; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Five seconds is the first back-off, enough for the second pass.
  clock_.Advance(std::chrono::seconds(5));
  for (int spin = 0; spin < 5000 && c.tries() < 2; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel_.Close();
  loop.join();
  EXPECT_EQ(c.tries(), 2u);
  // Uptime is still 1, inside the grace period, so neither failure posts an assert.
  EXPECT_TRUE(asserts().empty());
}

TEST_F(ConnectToDBTest, EnvironmentCredentialsFailingNameTheirSource) {
  answerCredentials(R"({"jolokia":"http://127.0.0.1:1","root":"true"})", "environment");
  fakeConnector c;
  // Past the grace period, so the first failure is reported.
  uptime_ = 301;
  // No defaults are given; the only credentials are the ones from the environment.
  std::thread loop([&] { (void)ConnectToDB(c, {}, cancel_, clock_); });
  for (int spin = 0; spin < 5000 && c.tries() < 1; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel_.Close();
  loop.join();
  EXPECT_TRUE(c.setup.empty());  // no monitoring user for environment credentials
  auto a = asserts();
  ASSERT_EQ(a.size(), 1u);
  const text::Json& one = a[0].is_array() ? a[0][0] : a[0];
  EXPECT_EQ(one["message"],
            "Could not connect to database using provided environment credentials: connection "
            "refused");
}

}  // namespace
}  // namespace qn::agents::metricagent
