#include "agents/common/common.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace qn::agents::common {
namespace {

using namespace std::chrono_literals;

class Capture : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
  int count(std::string_view tag) const {
    int n = 0;
    for (auto& l : lines) n += l.find(tag) != std::string::npos;
    return n;
  }
};

class ErrLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = log::Writer().GetSink();
    log::Writer().SetSink(cap);
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    log::Writer().SetSink(saved);
    log::SetLevel(log::kInfo);
  }
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<log::Sink> saved;
  FakeClock clock;
};

TEST_F(ErrLoggerTest, RepeatsOnlyAfterTheInterval) {
  auto e = ErrLogger("db:", 600s, false, &clock);
  Error refused("connection refused");
  EXPECT_TRUE(e.Update(refused));
  for (int i = 0; i < 599; ++i) {
    clock.Advance(1s);
    EXPECT_FALSE(e.Update(refused));
  }
  EXPECT_EQ(cap->count("[WARN]"), 1);
  clock.Advance(1s);
  e.Update(refused);
  EXPECT_EQ(cap->count("[WARN]"), 2);
  EXPECT_NE(cap->lines[0].find("] db: connection refused\n"), std::string::npos) << cap->lines[0];
  EXPECT_TRUE(e.Update(Error("timeout")));  // a different error logs at once
  EXPECT_EQ(cap->count("[WARN]"), 3);
}

TEST_F(ErrLoggerTest, SuccessForgetsUnlessSticky) {
  for (bool sticky : {false, true}) {
    cap->lines.clear();
    auto e = ErrLogger("", 600s, sticky, &clock);
    e.Update(Error("x"));
    e.Update(std::nullopt);
    EXPECT_EQ(e.Update(Error("x")), !sticky);
    EXPECT_EQ(cap->count("[WARN]"), sticky ? 1 : 2);
  }
}

TEST_F(ErrLoggerTest, ZeroIntervalSendsRepeatsToDebugAndCodesDecide) {
  auto e = ErrLogger("p", 0s, false, &clock);
  e.Update(Error("dial 10.0.0.1: refused", "ECONNREFUSED"));
  e.Update(Error("dial 10.0.0.2: refused", "ECONNREFUSED"));  // same code: a repeat
  e.Update(Error("dial 10.0.0.2: refused", "ECONNREFUSED"));
  EXPECT_EQ(cap->count("[WARN]"), 1);
  EXPECT_EQ(cap->count("[DEBUG]"), 2);
}

}  // namespace
}  // namespace qn::agents::common
