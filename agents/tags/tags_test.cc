// Tag cleaning, the syncer's send rules (merge, mirror, retries, sources coming and going)
// and the whole syncer against the fake API over HTTPS.
#include "agents/tags/tags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "tests/fakeapi/fakeapi.h"
#include "log/logtest/logtest.h"

namespace qn::agents::tags {
namespace {

using log::logtest::CaptureSink;


struct Call {
  uint64_t host;
  std::vector<Tag> additions;
  std::optional<std::vector<std::string>> removals;
};

class Recorder final : public ApiClient {
 public:
  Status ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                    const std::optional<std::vector<std::string>>& removals) override {
    calls.push_back({host, additions, removals});
    if (fail) return Err("connection refused");
    return Ok();
  }
  std::vector<Call> calls;
  bool fail = false;
};

// A subscription whose ticks the test delivers.
class FakeSub final : public core::polytick::Subscriber {
 public:
  Chan<Time>& C() override { return ch; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int n, int phase) override {
    period = n;
    this->phase = phase;
  }
  void Unsubscribe() override {
    unsubscribed.store(true);
    ch.Close();
  }
  Chan<Time> ch{0};
  int period = -1, phase = -1;
  std::atomic<bool> unsubscribed{false};

 private:
  std::string name_ = "TagSyncer";
};

std::string text(const std::vector<Tag>& tags) {
  std::string s;
  for (const auto& t : tags) s += "{" + t.Key + " " + t.Value + "}";
  return s;
}

TEST(Cleaning, Texts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"web-01.prod:eu_west#2,a", "web-01.prod:eu_west#2,a"},
      {"a b", "a_b"},
      {"a\tb", "a_b"},
      {"   ", "___"},
      {"a/b=c;d", "a_b_c_d"},
      {"caf\xc3\xa9", "caf_"},             // one two-byte character
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},  // two three-byte characters
      {"\xf0\x9f\x98\x80!", "__"},         // a four-byte character, then '!'
      {"\xff", "_"},                       // a byte that is never UTF-8
      {"a\xe6\x97", "a__"},                // a truncated character: each byte alone
      {"\xc0\x80", "__"},                  // an overlong form
      {"\xed\xa0\x80", "___"},             // a surrogate
      {"\xf4\x90\x80\x80", "____"},        // above U+10FFFF
      {"\x80x", "_x"},                     // a lone continuation byte
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTagText(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Cleaning, Lists) {
  struct Case {
    const char* name;
    std::vector<Tag> in;
    std::string out;
  };
  const Case cases[] = {
      {"equal tags give one", {{"db", ""}, {"db", ""}}, "{db }"},
      {"blank and tab clean to one key", {{"a b", "1"}, {"a\tb", "2"}}, "{a_b 2}"},
      {"greatest value kept", {{"k", "1"}, {"k", "2"}}, "{k 2}"},
      {"whatever the order", {{"k", "2"}, {"k", "1"}}, "{k 2}"},
      {"compared after cleaning", {{"k", "b"}, {"k", "a b"}}, "{k b}"},
      {"empty key dropped", {{"", "x"}, {"k", ""}}, "{k }"},
      {"blank value becomes underscores", {{"k", "  "}}, "{k __}"},
      {"invalid key kept as underscores", {{"\xff", "v"}}, "{_ v}"},
      {"keys in order", {{"z", ""}, {"a", ""}, {"m", "1"}}, "{a }{m 1}{z }"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(CleanupTagNameValue(c.in)), c.out) << c.name;
}

// Every file of the corpus, as key and as value: only allowed characters come out, never
// more characters than went in, and a cleaned text cleans to itself.
TEST(Cleaning, Corpus) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto dir = std::filesystem::path(src) / "agents/tags/testdata/corpus";
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string in = ss.str();
    std::string out = CleanTagText(in);
    EXPECT_LE(out.size(), in.size()) << e.path();
    EXPECT_EQ(out.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    ".,:_#-"),
              std::string::npos)
        << e.path();
    EXPECT_EQ(CleanTagText(out), out) << e.path();
    (void)CleanupTagNameValue({{in, in}, {out, in}});
    ++files;
  }
  EXPECT_GT(files, 0);
}

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>(CaptureSink::kStripped);
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
  }
  void TearDown() override { log::Writer().SetSink(saved_); }

  std::shared_ptr<detail::tagSyncer> make(const std::string& mode) {
    return std::make_shared<detail::tagSyncer>(7, std::make_shared<FakeSub>(), &rec_, mode);
  }
  static void add(detail::tagSyncer& s, const std::string& name) {
    bool active;
    ASSERT_TRUE(s.enter(name, active));
  }

  Recorder rec_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> saved_;
};

TEST_F(SyncerTest, MergeSendsChangesOnly) {
  auto s = make("merge");
  s->syncOnce();  // no source yet
  add(*s, "HostTags");
  s->syncOnce();  // registered, nothing delivered
  s->store("HostTags", {{{"", "x"}}, std::nullopt});
  s->syncOnce();  // cleans to nothing: an empty set is never sent first
  EXPECT_TRUE(rec_.calls.empty());

  s->store("HostTags", {{{"prod", ""}, {"eu west", ""}}, std::vector<std::string>{"old"}});
  s->syncOnce();
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(rec_.calls[0].host, 7u);
  EXPECT_EQ(text(rec_.calls[0].additions), "{eu_west }{prod }");
  EXPECT_FALSE(rec_.calls[0].removals.has_value());  // sent as null; the source's are dropped
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"[INFO] updated tags to [{eu_west } {prod }]"});

  s->syncOnce();  // the same set
  s->store("HostTags", {{{"prod", ""}, {"eu\twest", ""}}, std::nullopt});
  s->syncOnce();  // the same set once cleaned
  EXPECT_EQ(rec_.calls.size(), 1u);

  s->store("HostTags", {{{"prod", "1"}}, std::nullopt});
  s->syncOnce();
  ASSERT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(text(rec_.calls[1].additions), "{prod 1}");
}

// A failed update leaves the last sent set as it was: the next tick tries again, and once
// it succeeds the set is not sent again.
TEST_F(SyncerTest, FailedUpdateRetried) {
  auto s = make("merge");
  add(*s, "HostTags");
  s->store("HostTags", {{{"prod", ""}}, std::nullopt});
  rec_.fail = true;
  s->syncOnce();
  EXPECT_EQ(sink_->Take(),
            std::vector<std::string>{"[WARN] can't update tags: connection refused"});
  rec_.fail = false;
  s->syncOnce();
  s->syncOnce();
  ASSERT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(text(rec_.calls[1].additions), "{prod }");
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"[INFO] updated tags to [{prod }]"});
}

TEST_F(SyncerTest, MirrorWaitsForEverySource) {
  auto s = make("mirror");
  add(*s, "a");
  add(*s, "b");
  s->store("a", {{{"x", "1"}}, std::nullopt});
  s->syncOnce();
  EXPECT_TRUE(rec_.calls.empty());
  s->store("b", {{{"y", "2"}, {"x", "0"}}, std::nullopt});
  s->syncOnce();
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(text(rec_.calls[0].additions), "{x 1}{y 2}");
  EXPECT_EQ(rec_.calls[0].removals, std::vector<std::string>{"*"});

  // A third source registered later holds the sending back until it delivers too.
  add(*s, "c");
  s->store("a", {{{"x", "9"}}, std::nullopt});
  s->syncOnce();
  EXPECT_EQ(rec_.calls.size(), 1u);
  s->store("c", {{}, std::nullopt});
  s->syncOnce();
  ASSERT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(text(rec_.calls[1].additions), "{x 9}{y 2}");
}

TEST_F(SyncerTest, ClosedSources) {
  auto s = make("mirror");
  add(*s, "kept");
  add(*s, "empty");
  add(*s, "silent");
  s->store("kept", {{{"k", ""}}, std::nullopt});
  s->store("empty", {{{"", "dropped"}}, std::nullopt});
  s->sourceClosed("kept");    // delivered tags: stays, inactive, its tags count
  s->sourceClosed("empty");   // latest payload cleaned to nothing: forgotten
  s->sourceClosed("silent");  // never delivered: forgotten
  bool active = true;
  EXPECT_FALSE(s->enter("kept", active));
  EXPECT_FALSE(active);
  EXPECT_TRUE(s->enter("empty", active));  // may be registered again
  s->sourceClosed("empty");
  // Only "kept" is left; mirror mode has every source and sends its tags.
  s->syncOnce();
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(text(rec_.calls[0].additions), "{k }");
}

TEST_F(SyncerTest, KnownSourceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::Writer().SetSink(std::make_shared<log::FdSink>(2));
        auto s = make("merge");
        auto q = s->AddSource("HostTags");
        s->AddSource("HostTags");
      },
      testing::ExitedWithCode(1), "tag source HostTags already registered: true");
}

// NewSyncer with the API client and the fake API: the period is set, a source's payload
// reaches the API on a tick, the loop lets go of its subscription when the ticks end.
TEST_F(SyncerTest, SyncsThroughTheApi) {
  auto api = tests::fakeapi::FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  api_client::SetApiURI((*api)->BaseURL());
  auto client = api_client::NewClient("tok");
  HostsClient hosts(client->Hosts);

  auto sub = std::make_shared<FakeSub>();
  auto syncer = NewSyncer(42, sub, &hosts, "merge");
  EXPECT_EQ(sub->period, 60);
  EXPECT_EQ(sub->phase, 0);
  struct Stop {  // the loop ends before the client goes, whatever the test's outcome
    FakeSub& sub;
    Syncer& syncer;
    ~Stop() {
      sub.ch.Close();
      syncer.Finished().Wait();
    }
  } stop{*sub, *syncer};
  auto q = syncer->AddSource("HostTags");
  ASSERT_EQ(q->Send({{{"cassandra", ""}, {"rack 1", ""}}, std::nullopt}), ChanStatus::kOk);
  q->Close();
  // The reader stores the payload on its own task: tick until the update goes out.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*api)->Count() == 0 && std::chrono::steady_clock::now() < limit) {
    ASSERT_EQ(sub->ch.Send(Time(std::chrono::seconds(1700000000))), ChanStatus::kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ((*api)->Count(), 1u) << testing::PrintToString(sink_->Take());
  // The same set on later ticks is not sent again.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sub->ch.Send(Time(std::chrono::seconds(1))), ChanStatus::kOk);
  sub->ch.Close();
  syncer->Finished().Wait();
  EXPECT_TRUE(sub->unsubscribed.load());
  auto reqs = (*api)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v2/hosts/42/tags");
  ASSERT_TRUE(reqs[0].json);
  EXPECT_EQ(reqs[0].json->dump(),
            "{\"additions\":[{\"key\":\"cassandra\",\"value\":\"\"},"
            "{\"key\":\"rack_1\",\"value\":\"\"}],\"removals\":null}");
}

}  // namespace
}  // namespace qn::agents::tags
