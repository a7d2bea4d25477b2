#include "log/log.h"

#include "base/task/task.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <regex>

namespace qn::log {
namespace {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    saved = Writer().GetSink();
    Writer().SetSink(sink);
    SetLevel(kInfo);
  }
  void TearDown() override {
    Writer().SetSink(saved);
    SetLevel(kInfo);
  }
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<Sink> saved;
};

TEST_F(LogTest, InfoLineCarriesDateTimeAndPid) {
  Printf("hello {}", 42);
  ASSERT_EQ(sink->lines.size(), 1u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[(\d+)\] hello 42\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sink->lines[0], m, re)) << sink->lines[0];
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST_F(LogTest, BelowInfoDropsPidAndInfoLines) {
  SetLevel(kWarn);
  Printf("quiet");
  Warn("careful ", 1, 2, " now");
  ASSERT_EQ(sink->lines.size(), 1u);
  std::regex re(R"(^\S+ \S+ \[WARN\] careful 1 2 now\n$)");
  EXPECT_TRUE(std::regex_match(sink->lines[0], re)) << sink->lines[0];
}

TEST_F(LogTest, SourceLevelAddsFileAndLine) {
  SetLevel(9);
  EXPECT_EQ(GetLevel(), kDebug);
  Debugln("a", 1);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("log_test.cc:"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(sink->lines[0].find("] a 1\n"), std::string::npos);
  SetLevel(kDebug);
  Debug("b");
  EXPECT_EQ(sink->lines[1].find("log_test.cc:"), std::string::npos);
}

TEST_F(LogTest, PanicRaisesEvenWhenNotWritten) {
  SetLevel(kDisabled);
  EXPECT_THROW(Panicf("bad {}", 1), qn::Crash);
  EXPECT_TRUE(sink->lines.empty());
}

TEST(LogDeath, FatalExitsWithOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(-1);
        Fatal("x");
      },
      testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace qn::log
