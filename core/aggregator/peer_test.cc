// The BINARY loops against socat as the aggregator: a Unix stream listener and a UDP receiver
// capture what the loops send, and the test's own decoder checks every point.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/aggregator/aggregator.h"
#include "core/aggregator/testpeer.h"

namespace qn::core::aggregator {
namespace {

using namespace std::chrono_literals;
using testpeer::CaptureLogger;
using testpeer::Socat;
using testpeer::WaitUntil;

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-aggr-XXXXXX";
    dir = mkdtemp(tmpl);
    sock = dir + "/ipc.gob";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A sample of n points with names long enough to need several messages.
  static Sample bigSample(uint64_t host, Ts ts, int tag, int n) {
    Sample s{host, ts, {}};
    for (int i = 0; i < n; ++i)
      s.Add(fmt::format("vuraz.status.table{:03}.metric{:04}.with.a.long.tail", tag, i),
            tag * 1000.0 + i + 0.25, i % 2 ? 'g' : 'd');
    return s;
  }

  // Decodes what the peer captured and checks it holds exactly the samples, in order.
  static void expectSamples(const std::string& captured, const std::vector<Sample>& want,
                            const std::string& self, std::size_t limit) {
    auto msgs = testpeer::Decode(captured);
    ASSERT_TRUE(msgs) << msgs.error().message();
    std::size_t mi = 0;
    for (const auto& s : want) {
      std::vector<testpeer::Point> got;
      auto expected = testpeer::Expected(s, self);
      while (got.size() < expected.size() && mi < msgs->size()) {
        const auto& m = (*msgs)[mi++];
        EXPECT_LE(m.length, limit);
        EXPECT_EQ(m.host, s.Host);
        EXPECT_EQ(m.ts, s.Timestamp);
        got.insert(got.end(), m.points.begin(), m.points.end());
      }
      EXPECT_EQ(got, expected) << "sample at " << s.Timestamp;
    }
    EXPECT_EQ(mi, msgs->size()) << "messages beyond the samples sent";
  }

  std::string dir, sock;
};

TEST_F(PeerTest, StreamLoopDeliversEveryPointInOrder) {
  std::string out = dir + "/out";
  Socat peer("UNIX-LISTEN:" + sock + ",unlink-early", out);
  ASSERT_TRUE(peer.WaitUnixListening(sock));
  Chan<Sample> samples(400);
  Chan<int> done(1);
  CaptureLogger logger;
  std::thread loop([&] {
    SendGobsToAggregator({.samples = samples,
                          .done = &done,
                          .address = sock,
                          .agent = "qn-vuraz-metrics",
                          .logger = &logger});
  });
  std::vector<Sample> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(bigSample(99, 1000 + i, i, i == 0 ? 1 : 250));
    ASSERT_EQ(samples.Send(sent.back()), ChanStatus::kOk);
  }
  samples.Close();
  ASSERT_TRUE(done.Recv());
  loop.join();
  // The loop closed its sink; socat sees the end of the stream and exits.
  ASSERT_TRUE(peer.WaitExit(5s));
  expectSamples(testpeer::ReadFile(out), sent, SelfMetricName("qn-vuraz-metrics"), kStreamLimit);
  EXPECT_TRUE(logger.Lines().empty());
}

// A producer that refills the samples its reader hands back: the loop writes each one whole
// before it returns to the producer's queue, on the other thread, and the stream holds every
// sample as it was sent.
TEST_F(PeerTest, StreamLoopHandsSamplesBackToTheirProducer) {
  std::string out = dir + "/out";
  Socat peer("UNIX-LISTEN:" + sock + ",unlink-early", out);
  ASSERT_TRUE(peer.WaitUnixListening(sock));
  Chan<Sample> samples(400);
  Chan<int> done(1);
  std::thread loop([&] {
    SendGobsToAggregator({.samples = samples, .done = &done, .address = sock, .agent = "a"});
  });
  auto spares = std::make_shared<Chan<Sample>>(2);
  std::vector<Sample> sent;
  int reused = 0;
  for (int i = 0; i < 200; ++i) {
    if (spares->Size() > 0) ++reused;
    Sample s = telemetry::Reuse(spares);
    s.Host = 8;
    s.Timestamp = static_cast<Ts>(5000 + i);
    // Names and counts change from sample to sample, so refills move points around.
    for (int j = 0; j < 40 + i % 7; ++j)
      s.Add(fmt::format("m.{:02}.{}", (j * 7 + i) % 50, std::string(j % 9, 'x')), i + j, 'g');
    sent.push_back(s);
    sent.back().ReturnTo.reset();
    ASSERT_EQ(samples.Send(std::move(s)), ChanStatus::kOk);
    // Now and then the loop catches up: it has handed a written sample back before the next
    // one is made, however the two threads are scheduled.
    if (i % 10 == 0) {
      EXPECT_TRUE(testpeer::WaitUntil([&] { return spares->Size() > 0; }, 20s)) << "sample " << i;
    }
  }
  samples.Close();
  ASSERT_TRUE(done.Recv());
  loop.join();
  ASSERT_TRUE(peer.WaitExit(5s));
  expectSamples(testpeer::ReadFile(out), sent, SelfMetricName("a"), kStreamLimit);
  EXPECT_GT(reused, 0) << "no sample came back to be refilled";
}

TEST_F(PeerTest, StreamLoopSurvivesTheListenerGoingAndRedials) {
  std::string out1 = dir + "/out1", out2 = dir + "/out2";
  auto peer1 = std::make_unique<Socat>("UNIX-LISTEN:" + sock + ",unlink-early", out1);
  ASSERT_TRUE(peer1->WaitUnixListening(sock));
  Chan<Sample> samples(400);
  Chan<int> done(1);
  CaptureLogger logger;
  std::thread loop([&] {
    SendGobsToAggregator(
        {.samples = samples, .done = &done, .address = sock, .agent = "", .logger = &logger});
  });
  Sample s1 = bigSample(5, 2000, 1, 40);
  ASSERT_EQ(samples.Send(s1), ChanStatus::kOk);
  ASSERT_TRUE(WaitUntil([&] {
    auto m = testpeer::Decode(testpeer::ReadFile(out1));
    return m && !m->empty();
  }));
  peer1->Kill();
  // The write to the dead peer fails (no SIGPIPE ends the process), is reported, and the
  // sink is reset.
  ASSERT_EQ(samples.Send(bigSample(5, 2001, 2, 40)), ChanStatus::kOk);
  ASSERT_TRUE(logger.WaitFor("error sending gob"));
  EXPECT_NE(logger.Lines()[0].find("to aggregator: sent 0 bytes- write unix " + sock + ": "),
            std::string::npos)
      << logger.Lines()[0];

  Socat peer2("UNIX-LISTEN:" + sock + ",unlink-early", out2);
  ASSERT_TRUE(peer2.WaitUnixListening(sock));
  Sample s3 = bigSample(5, 2002, 3, 40);
  ASSERT_EQ(samples.Send(s3), ChanStatus::kOk);
  samples.Close();
  ASSERT_TRUE(done.Recv());
  loop.join();
  ASSERT_TRUE(peer2.WaitExit(5s));
  expectSamples(testpeer::ReadFile(out1), {s1}, "", kStreamLimit);
  expectSamples(testpeer::ReadFile(out2), {s3}, "", kStreamLimit);
}

TEST_F(PeerTest, PacketLoopDeliversEveryPointWithinTheDatagramLimit) {
  std::string out = dir + "/out";
  uint16_t port = testpeer::FreeUdpPort();
  Socat peer(fmt::format("UDP-RECV:{},bind=127.0.0.1", port), out);
  ASSERT_TRUE(peer.WaitUdpBound(port));
  Chan<Sample> samples(400);
  Chan<int> done(1);
  std::thread loop([&] {
    SendGobsToAggregator({.samples = samples,
                          .done = &done,
                          .address = fmt::format("127.0.0.1:{}", port),
                          .agent = "qn-vuraz-metrics",
                          .logger = &LineLogger()});
  });
  // Earlier seconds go at once, in order.
  std::vector<Sample> sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(bigSample(3, 1000 + i, i, 60));
    ASSERT_EQ(samples.Send(sent.back()), ChanStatus::kOk);
  }
  samples.Close();
  ASSERT_TRUE(done.Recv());
  loop.join();
  std::string self = SelfMetricName("qn-vuraz-metrics");
  std::size_t want_points = 0;
  for (const auto& s : sent) want_points += testpeer::Expected(s, self).size();
  ASSERT_TRUE(WaitUntil([&] {
    auto m = testpeer::Decode(testpeer::ReadFile(out));
    std::size_t n = 0;
    if (m)
      for (const auto& msg : *m) n += msg.points.size();
    return n >= want_points;
  }));
  expectSamples(testpeer::ReadFile(out), sent, self, kPacketLimit);
}

}  // namespace
}  // namespace qn::core::aggregator
