// Profiles: option parsing, and every kind captured, uploaded to the fake API and read back
// by the pprof tool (go tool pprof -raw).
#include "agents/prof/prof.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/prof/capture.h"
#include "agents/prof/pprof.h"
#include "api-client/api_client.h"
#include "log/log.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::prof {

// Outside the anonymous namespace: the CPU profile names it through the dynamic symbols.
__attribute__((noinline)) void burnCpu(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  volatile double x = 1;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 1e-9;
  }
}

namespace {

using namespace std::chrono_literals;

TEST(ParseOption, ErrorsAndValues) {
  struct Case {
    const char* option;
    const char* error;  // "" for a good option
    const char* kind;
    Duration interval;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration", "", {}},
      {"cpu/30",
       "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\"",
       "",
       {}},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration", "", {}},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'", "", {}},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': non-positive interval \"0s\"", "", {}},
      {"heap/-5s",
       "prof: bad duration in option 'heap/-5s': non-positive interval \"-5s\"",
       "",
       {}},
      {"", "prof: option '' isn't type/duration", "", {}},
      {"cpu/30s", "", "cpu", 30s},
      {"threadcreate/1m", "", "threadcreate", 1min},
      {"mutex/1.5s", "", "mutex", 1500ms},
  };
  for (const auto& c : cases) {
    auto r = ParseOption(c.option);
    if (*c.error != '\0') {
      ASSERT_FALSE(r) << c.option;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.option << ": " << r.error().message();
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->interval, c.interval);
    }
  }
}

// The pprof tool's text dump of a profile, or the failure with its output.
std::string pprofRaw(const std::string& gz, bool* ok) {
  char path[] = "/tmp/qn_prof_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
  close(fd);
  // HOME under /tmp and GOCACHE in the build tree: the tool writes its cache even for "-raw".
  const char* bin_dir = std::getenv("QN_BINARY_DIR");
  std::string cmd = std::string("HOME=/tmp GOCACHE='") + (bin_dir ? bin_dir : ".") +
                    "/qn-gocache' GOFLAGS= go tool pprof -raw " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = p ? pclose(p) : -1;
  unlink(path);
  *ok = rc == 0;
  return out;
}

// A hand-built profile with every message kind: the tool reads the encoding back.
TEST(Builder, EncodesWhatThePprofToolReads) {
  Builder b;
  b.AddSampleType("samples", "count");
  b.AddSampleType("cpu", "nanoseconds");
  b.SetPeriod("cpu", "nanoseconds", 10000000);
  b.SetTime(1700000000LL * 1000000000);
  b.SetDuration(30LL * 1000000000);
  b.AddMapping({0x400000, 0x500000, 0, "/usr/bin/agent"});
  uint64_t leaf = b.AddressLocation(0x401234, "pollOnce()", "_Z8pollOncev", "/usr/bin/agent");
  uint64_t root = b.AddressLocation(0x402000, "main", "main", "/usr/bin/agent");
  b.AddSample({leaf, root}, {3, 30000000});
  b.AddSample({b.NamedLocation("a named bucket")}, {-1, 1LL << 40});
  EXPECT_EQ(b.AddressLocation(0x401234), leaf);
  auto gz = b.EncodeGzip();
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  bool ok = false;
  std::string out = pprofRaw(*gz, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("samples/count cpu/nanoseconds"), std::string::npos) << out;
  EXPECT_NE(out.find("3   30000000: 1 2"), std::string::npos) << out;
  EXPECT_NE(out.find("-1 1099511627776: 3"), std::string::npos) << out;
  EXPECT_NE(out.find("pollOnce()"), std::string::npos) << out;
  EXPECT_NE(out.find("a named bucket"), std::string::npos) << out;
  EXPECT_NE(out.find("0x400000/0x500000/0x0 /usr/bin/agent"), std::string::npos) << out;
}

TEST(ConvertCpuProfile, RefusesBrokenInput) {
  std::string header(5 * sizeof(uintptr_t), '\0');
  uintptr_t words[5] = {0, 3, 0, 10000, 0};
  std::memcpy(header.data(), words, sizeof words);
  uintptr_t rec[3] = {7, 1000000, 0};  // a depth far beyond the data
  std::string huge(reinterpret_cast<char*>(rec), sizeof rec);
  for (std::string raw : {std::string(), std::string("abc"), std::string(40, '\xff'), header,
                          header + huge, header + std::string(3, '\0')}) {
    EXPECT_FALSE(ConvertCpuProfile(raw, Time{}, 1s)) << raw.size();
  }
  uintptr_t trailer[3] = {0, 1, 0};
  std::string good = header + std::string(reinterpret_cast<char*>(trailer), sizeof trailer);
  EXPECT_TRUE(ConvertCpuProfile(good, Time{}, 1s));
  EXPECT_TRUE(ConvertCpuProfile(good + "garbage maps\nxyz-abc\n", Time{}, 1s));
}

std::string base64Decode(const std::string& s) {
  std::string out((s.size() / 4 + 1) * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  out.resize(n);
  // EVP_DecodeBlock keeps the zero bytes that stand for '=' padding.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() > 1 && s[s.size() - 2] == '=') ? 2 : 1;
  out.resize(out.size() - pad);
  return out;
}

// Stops and joins an uploader task on every way out of a test.
struct Joiner {
  Signal& stop;
  std::thread& t;
  void Join() {
    stop.Close();
    if (t.joinable()) t.join();
  }
  ~Joiner() { Join(); }
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = tests::fakeapi::FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*api_));
    api_client::SetApiURI(api_->BaseURL());
    client_ = api_client::NewClient("t0k");
  }
  std::unique_ptr<tests::fakeapi::FakeApi> api_;
  std::unique_ptr<api_client::Client> client_;
};

// Each kind through the uploader: one upload per interval, to the kind's path, holding a
// profile the pprof tool reads with the kind's sample types.
TEST_F(UploadTest, EveryKindIsUploadedAndReadable) {
  // A named task thread for the thread profiles to find.
  std::atomic<bool> quit{false};
  std::thread named([&] {
    pthread_setname_np(pthread_self(), "qnNamedTask");
    while (!quit) std::this_thread::sleep_for(5ms);
  });
  struct Case {
    const char* kind;
    const char* types;
    const char* contains;  // "" when the profile has no samples to show
  } cases[] = {
    {"cpu", "samples/count cpu/nanoseconds", "burnCpu"},
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator reports no malloc statistics: zero samples, left out.
    {"heap", "inuse_space/bytes", ""},
#else
    {"heap", "inuse_space/bytes", "malloc arenas"},
#endif
    {"goroutine", "goroutine/count", "qnNamedTask"},
    {"threadcreate", "threadcreate/count", "qnNamedTask"},
    {"block", "contentions/count delay/nanoseconds", ""},
    {"mutex", "contentions/count delay/nanoseconds", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    api_->Clear();
    FakeClock clock;
    Signal stop;
    Status result;
    std::thread t([&] {
      result = Profile(*client_, 42, "vuraz-metrics", std::string(c.kind) + "/30s", clock, &stop);
    });
    Joiner joiner{stop, t};
    ASSERT_TRUE(clock.WaitForTimers(1));
    if (std::string_view(c.kind) == "cpu") burnCpu(700ms);
    clock.Advance(30s);
    ASSERT_TRUE(api_->WaitForRequests(1));
    ASSERT_TRUE(clock.WaitForTimers(1));  // the next interval has begun
    joiner.Join();
    EXPECT_TRUE(result) << result.error().message();
    auto reqs = api_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, std::string("/v2/hosts/42/agents/vuraz-metrics/profiles/") + c.kind);
    ASSERT_TRUE(reqs[0].json && reqs[0].json->is_string()) << reqs[0].body;
    std::string gz = base64Decode(reqs[0].json->get<std::string>());
    bool ok = false;
    std::string out = pprofRaw(gz, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find(c.types), std::string::npos) << out;
    if (*c.contains != '\0') {
      EXPECT_NE(out.find(c.contains), std::string::npos) << out;
    } else {
      // No sample lines between the sample types and the locations.
      EXPECT_NE(out.find(std::string("Samples:\n") + c.types + "\nLocations"), std::string::npos)
          << out;
    }
  }
  quit = true;
  named.join();
}

// A failed upload is logged and the next interval follows; a bad option ends the uploader.
TEST_F(UploadTest, FailedUploadIsLoggedAndBadOptionEnds) {
  auto bad = Profile(*client_, 1, "a", "cpu/0s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "prof: bad duration in option 'cpu/0s': non-positive interval \"0s\"");

  struct Lines : log::Sink {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> l(mu);
      all += line;
    }
    std::mutex mu;
    std::string all;
  };
  auto lines = std::make_shared<Lines>();
  auto saved = log::Writer().GetSink();
  log::Writer().SetSink(lines);
  struct Restore {
    std::shared_ptr<log::Sink> s;
    ~Restore() { log::Writer().SetSink(s); }
  } restore{saved};

  api_->Push(tests::fakeapi::JsonReply(500, "{}"));
  FakeClock clock;
  Signal stop;
  std::thread t([&] { (void)Profile(*client_, 1, "a", "heap/1m", clock, &stop); });
  Joiner joiner{stop, t};
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1min);
  ASSERT_TRUE(api_->WaitForRequests(1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1min);
  ASSERT_TRUE(api_->WaitForRequests(2));
  ASSERT_TRUE(clock.WaitForTimers(1));
  std::lock_guard<std::mutex> l(lines->mu);
  EXPECT_NE(lines->all.find("will send heap profile every 1m0s"), std::string::npos) << lines->all;
  EXPECT_NE(lines->all.find("[WARN]"), std::string::npos) << lines->all;
  EXPECT_NE(lines->all.find("error sending heap profile: HTTP Status Code: 500"), std::string::npos)
      << lines->all;
  EXPECT_NE(lines->all.find("sent heap profile"), std::string::npos) << lines->all;
}

}  // namespace
}  // namespace qn::agents::prof
