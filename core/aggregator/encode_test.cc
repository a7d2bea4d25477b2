// Encoders, flattening with the self-metric, the in-memory sink and the pacing arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/task/task.h"
#include "core/aggregator/aggregator.h"

namespace qn::core::aggregator {
namespace {

using namespace std::chrono_literals;

// The buffer is filled in advance, to prove encodeObservation appends rather than overwrites.
std::string textLine(uint64_t host, std::string_view name, double v, uint8_t type) {
  std::string buf = "prefix|";
  encodeObservation({host, name, v, type, 0}, buf);
  EXPECT_EQ(buf.substr(0, 7), "prefix|") << "the encoder appends";
  return buf.substr(7);
}

TEST(TextLine, Forms) {
  struct Case {
    uint64_t host;
    double v;
    uint8_t type;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The timer case divides by 1000 (2500 gives 2.5us). Negative zero keeps its sign, 1e21 and 1e-7
  // are written without an exponent, and infinities keep the "us" suffix for timers.
  const Case cases[] = {
      {7, 1.5, 'g', "7 x 1.5 g"},
      {0, 1.5, 'g', "x 1.5 g"},
      {0, 2500, 't', "x 2.5us t"},
      {0, 12, 'c', "x 12 c"},
      {0, 0.5, 'd', "x 0.5 d"},
      {0, 1e6, 'g', "x 1000000 g"},
      {0, -0.0, 'g', "x -0 g"},
      {0, 1e21, 'g', "x 1000000000000000000000 g"},
      {0, 1e-7, 'g', "x 0.0000001 g"},
      {0, 0.1 + 0.2, 'g', "x 0.30000000000000004 g"},
      {0, std::nan(""), 'g', "x NaN g"},
      {0, inf, 'c', "x +Inf c"},
      {0, -inf, 'd', "x -Inf d"},
      {0, -inf, 't', "x -Infus t"},
      {18446744073709551615ull, 3, 'g', "18446744073709551615 x 3 g"},
  };
  for (const auto& c : cases) EXPECT_EQ(textLine(c.host, "x", c.v, c.type), c.want) << c.want;
  // The largest double written out in full: no exponent, every digit.
  std::string big = textLine(0, "x", -std::numeric_limits<double>::max(), 'g');
  // "x -", then the 309 integer digits of the largest double, then " g".
  EXPECT_EQ(big.size(), std::string("x -").size() + 309 + 2);
  EXPECT_EQ(big.find('e'), std::string::npos);
}

TEST(TextLine, UnknownTypeIsACrash) {
  std::string buf;
  try {
    encodeObservation({0, "x", 1, 'q', 0}, buf);
    FAIL() << "no crash";
  } catch (const Crash& c) {
    // The type letter follows the message with no space between.
    EXPECT_EQ(c.message(), "unimplemented typeq");
  }
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Binary, OnePointGoldenBytes) {
  Binbuf buf(kPacketLimit);
  ObservationView o{0x0102030405060708ull, "x", 1.5, 'g', 0x11223344};
  // 27 = 16 header bytes + 10 record bytes + one name byte.
  ASSERT_EQ(encodeObservationsBinbuf(std::span(&o, 1), buf), 1u);
  const std::vector<uint8_t> want = {
      0x00, 0x1b,                                      // length 27
      0x00, 0x01,                                      // one record
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
      0x11, 0x22, 0x33, 0x44,                          // second
      0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5 as binary64
      'g',  0x01, 'x'};
  EXPECT_EQ(bytesOf(buf.View()), want);
}

TEST(Binary, HeaderFromFirstObservationAndBackToBackRecords) {
  Binbuf buf(kStreamLimit);
  // The second point has an empty name and type 'z'. The binary encoder checks neither.
  std::vector<ObservationView> obs = {{9, "ab", -2, 'c', 100}, {9, "", 0, 'z', 100}};
  ASSERT_EQ(encodeObservationsBinbuf(obs, buf), 2u);
  auto b = bytesOf(buf.View());
  // 16 + (10+2) + (10+0) = 38 bytes.
  ASSERT_EQ(b.size(), 16u + 12 + 10);
  EXPECT_EQ(b[0] << 8 | b[1], 38);
  EXPECT_EQ(b[3], 2);
  // Byte 11 is the last host byte (bytes 4 to 11), and byte 15 the last timestamp byte. Byte 16 is
  // the high byte of -2.0.
  EXPECT_EQ(b[11], 9);
  EXPECT_EQ(b[15], 100);
  EXPECT_EQ(b[16], 0xc0);  // -2.0
  EXPECT_EQ(b[24], 'c');
  EXPECT_EQ(b[25], 2);
  // The second record begins at 16 + 12 = 28.
  EXPECT_EQ(b[28 + 8], 'z');  // any type byte is copied
  EXPECT_EQ(b[28 + 9], 0);
}

TEST(Binary, GreedyFillStopsAtFirstRecordThatDoesNotFit) {
  // 16 + 3 * (10 + 150) = 496; the fourth (10 + 20) would make 526 > 508, and the small
  // fifth is not tried ahead of it.
  std::string n150(150, 'a'), n20(20, 'b');
  std::vector<ObservationView> obs(3, {1, n150, 1, 'g', 1});
  obs.push_back({1, n20, 2, 'g', 1});
  obs.push_back({1, "c", 3, 'g', 1});
  Binbuf buf(kPacketLimit);
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf), 3u);
  EXPECT_EQ(buf.Size(), 496u);
  // The rest goes into the next message.
  EXPECT_EQ(encodeObservationsBinbuf(std::span(obs).subspan(3), buf), 2u);
  // 16 + (10+20) + (10+1) = 57.
  EXPECT_EQ(buf.Size(), 16u + 30 + 11);
}

TEST(Binary, NameLengthLimits) {
  struct Case {
    std::size_t name;
    std::size_t limit;
    std::size_t want;
  };
  // 255 fits (16+10+255 = 281). A 256-byte name fails whatever the capacity. 482 would fill 508
  // bytes exactly but is over the 255-byte name limit. With capacity 26, an empty name fits
  // exactly and one more byte does not.
  const Case cases[] = {
      {255, kPacketLimit, 1},
      {255, kStreamLimit, 1},
      {256, kPacketLimit, 0},
      {256, kStreamLimit, 0},
      {482, kPacketLimit, 0},
      {483, kPacketLimit, 0},
      {0, 26, 1},
      {1, 26, 0},  // an exact fit of the capacity, then one over
  };
  for (const auto& c : cases) {
    std::string name(c.name, 'n');
    ObservationView o{1, name, 1, 'g', 1};
    Binbuf buf(c.limit);
    EXPECT_EQ(encodeObservationsBinbuf(std::span(&o, 1), buf), c.want) << c.name << " " << c.limit;
    EXPECT_EQ(buf.Size(), c.want ? 26 + c.name : 0);
    if (c.want) {
      // Byte 25 is the first record's name-length byte.
      EXPECT_EQ(static_cast<uint8_t>(buf.View()[25]), c.name);
    }
  }
}

// A batch holds exactly the messages that encodeObservationsBinbuf gives one after another,
// and a refill after a larger sample leaves nothing of the earlier one.
TEST(Binary, BatchHoldsTheMessagesOfRepeatedEncodes) {
  // The reference: repeated single-message encodes until one takes nothing.
  auto oneByOne = [](std::span<const ObservationView> obs, std::size_t limit) {
    std::vector<std::string> out;
    Binbuf buf(limit);
    while (!obs.empty()) {
      std::size_t n = encodeObservationsBinbuf(obs, buf);
      if (n == 0) break;
      out.emplace_back(buf.View());
      obs = obs.subspan(n);
    }
    return out;
  };
  std::vector<std::string> names;
  // Name lengths run from 1 to 200, all within the 255-byte framing limit.
  for (int i = 0; i < 400; ++i) names.push_back(std::string(1 + i * 37 % 200, 'a' + i % 26));
  std::vector<ObservationView> obs;
  for (int i = 0; i < 400; ++i)
    obs.push_back({7, names[i], i * 0.5, static_cast<uint8_t>(i % 2 ? 'g' : 'd'), 99});
  const std::string unframeable(256, 'u');
  struct Case {
    std::size_t points;
    std::size_t limit;
    bool stuck;  // an unframeable name after the points
  } cases[] = {{400, kStreamLimit, false}, {400, kPacketLimit, false}, {3, kPacketLimit, false},
               {0, kStreamLimit, false},   {50, kPacketLimit, true},   {0, kPacketLimit, true}};
  for (const auto& c : cases) {
    Binbatch batch(c.limit);
    // Filling a larger sample first checks that the refill leaves none of its messages behind.
    ASSERT_TRUE(batch.Fill(obs));  // a larger sample first
    std::vector<ObservationView> in(obs.begin(), obs.begin() + static_cast<long>(c.points));
    if (c.stuck) {
      // The unframeable name stops encoding, and the point after it is left out too, exactly where
      // the reference stops.
      in.push_back({7, unframeable, 1, 'g', 99});
      in.push_back({7, "after", 1, 'g', 99});
    }
    EXPECT_EQ(batch.Fill(in), !c.stuck) << c.points << " " << c.limit;
    auto want = oneByOne(in, c.limit);
    auto got = batch.Messages();
    ASSERT_EQ(got.size(), want.size()) << c.points << " " << c.limit;
    std::size_t records = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << "message " << i;
      ASSERT_GE(got[i].size(), kBinaryHeaderSize);
      // Header bytes 2 and 3 hold the record count that Records reports.
      EXPECT_EQ(static_cast<uint8_t>(got[i][2]) << 8 | static_cast<uint8_t>(got[i][3]),
                batch.Records(i));
      records += batch.Records(i);
    }
    // In the stuck cases the left-out points are not counted, so only the leading points remain.
    EXPECT_EQ(records, c.points);
  }
}

// Leaving out a batch's first messages keeps the rest exactly as a batch of them alone, and
// messages appended afterwards follow them; a released batch holds nothing and fills anew.
TEST(Binary, BatchDropsItsFirstMessagesAndKeepsTheRest) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i)
    names.push_back(fmt::format("metric.{:03}.{}", i, std::string(i % 90, 'n')));
  std::vector<ObservationView> obs;
  for (int i = 0; i < 600; ++i) obs.push_back({7, names[i], i * 0.25, 'g', 99});
  const std::span<const ObservationView> all(obs);
  auto messages = [](const Binbatch& b) {
    return std::vector<std::string>(b.Messages().begin(), b.Messages().end());
  };
  // Reference batches for points 200 to 399 and for 400 onwards, each encoded alone.
  Binbatch alone(kStreamLimit), last(kStreamLimit);
  ASSERT_TRUE(alone.Fill(all.subspan(200, 200)));
  ASSERT_TRUE(last.Fill(all.subspan(400)));
  std::vector<std::string> rest = messages(alone);
  for (auto& m : messages(last)) rest.push_back(std::move(m));

  Binbatch b(kStreamLimit);
  ASSERT_TRUE(b.Fill(all.first(200)));
  const std::size_t first = b.Messages().size();
  ASSERT_TRUE(b.Append(all.subspan(200, 200)));
  // Each Append starts a new message, so no message mixes the two ranges. Dropping the first
  // range's messages leaves those of a batch of the second range alone.
  b.DropFront(first);
  EXPECT_EQ(messages(b), messages(alone));
  for (std::size_t i = 0; i < b.Messages().size(); ++i)
    EXPECT_EQ(b.Records(i), alone.Records(i)) << i;
  ASSERT_TRUE(b.Append(all.subspan(400)));
  EXPECT_EQ(messages(b), rest);
  std::size_t bytes = 0;
  for (auto m : b.Messages()) bytes += m.size();
  // Bytes stays equal to the sum of the message sizes after a drop and an append.
  EXPECT_EQ(b.Bytes(), bytes);

  b.Release();
  EXPECT_TRUE(b.Messages().empty());
  EXPECT_EQ(b.Bytes(), 0u);
  // Release gave back the storage, so nothing is kept.
  EXPECT_EQ(b.Capacity(), 0u);
  ASSERT_TRUE(b.Fill(all.subspan(200, 200)));
  EXPECT_EQ(messages(b), messages(alone));
}

TEST(Binary, LongNamesAreLeftOutAndCounted) {
  std::string longname(300, 'l');
  std::vector<ObservationView> obs = {
      {1, "a", 1, 'g', 1}, {1, longname, 2, 'g', 1}, {1, "b", 3, 'g', 1}};
  uint64_t before = LongNamesSkipped();
  dropLongNames(obs);
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Name, "a");
  EXPECT_EQ(obs[1].Name, "b");
  EXPECT_EQ(LongNamesSkipped(), before + 1);
}

TEST(SelfMetric, NameAndPoint) {
  // The expectations pin how the agent name is scrubbed into one name component.
  EXPECT_EQ(SelfMetricName("qn-vuraz-metrics"), "agents.qn_vuraz_metrics.metrics_sent.count");
  EXPECT_EQ(SelfMetricName("__My Agent!"), "agents.my_agent_.metrics_sent.count");
  EXPECT_EQ(SelfMetricName(""), "");

  const std::string self = SelfMetricName("a");
  std::vector<ObservationView> out;
  // Host 5 and timestamp 77, as the later checks on every view confirm.
  Sample s{5, 77, {}};
  flattenSample(s, self, out);
  EXPECT_TRUE(out.empty()) << "an empty sample gets no self-metric";
  EXPECT_EQ(pointCount(s, self), 0u);

  s.Add("m1", 1, 'g');
  s.Add("m2", 2, 'd');
  flattenSample(s, self, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(pointCount(s, self), 3u);
  // With no point of that name, the self-metric comes last, valued at the two points.
  EXPECT_EQ(out[2].Name, self);
  EXPECT_EQ(out[2].Value, 2.0);
  EXPECT_EQ(out[2].Type, 'c');
  for (const auto& o : out) {
    EXPECT_EQ(o.Host, 5u);
    EXPECT_EQ(o.Timestamp, 77u);
  }
  flattenSample(s, "", out);
  EXPECT_EQ(out.size(), 2u) << "no agent name, no self-metric";

  // A point of the same name is replaced, and counted among the points before.
  s.Add(self, 99, 'g');
  // The 'g' point of value 99 is replaced by a 'c' point valued 3, the sample's point count
  // including itself.
  flattenSample(s, self, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(pointCount(s, self), 3u);
  int seen = 0;
  for (const auto& o : out)
    if (o.Name == self) {
      ++seen;
      EXPECT_EQ(o.Value, 3.0);
      EXPECT_EQ(o.Type, 'c');
    }
  EXPECT_EQ(seen, 1);
}

TEST(Sinks, DummyBufferAndNetworkChoice) {
  // The dummy address gives the in-memory sink even for "unix", and that sink is packet-oriented.
  auto c = NewClient("unix", kDummyAddress);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->IsPacketOriented());
  EXPECT_EQ((*c)->Write("a").written, 1u);
  EXPECT_EQ((*c)->Write("b\n").written, 2u);
  EXPECT_EQ((*c)->Write("").written, 0u);
  // As the expectations show, a write without a line end gets one, and an empty write adds
  // nothing.
  EXPECT_EQ(TakeDummyBuffer(), "a\nb\n");
  EXPECT_EQ(TakeDummyBuffer(), "");
  (void)(*c)->Write("left");
  ASSERT_TRUE(NewClient("auto", kDummyAddress));
  EXPECT_EQ(TakeDummyBuffer(), "") << "making the sink empties the buffer";

  auto u = NewClient("unix", "/nonexistent/sock");
  ASSERT_TRUE(u) << "a Unix sink connects lazily";
  EXPECT_FALSE((*u)->IsPacketOriented());
  // The Unix sink fails only at its first Write. After Close it reports being closed instead.
  EXPECT_EQ((*u)->Write("x").err->message(), "UnixClient.Write: cannot connect");
  (void)(*u)->Close();
  EXPECT_EQ((*u)->Write("x").err->message(), "UnixClient.Write: closed");

  auto a = NewClient("auto", "/nonexistent/sock");
  ASSERT_TRUE(a);
  EXPECT_FALSE((*a)->IsPacketOriented());
  // No leading '/', so "auto" picks UDP.
  auto p = NewClient("auto", "127.0.0.1:9");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->IsPacketOriented());
  EXPECT_FALSE((*p)->Write({}).err) << "an empty datagram goes";

  // A missing port, a non-numeric port, an unclosed bracket and extra colons are all rejected.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:notaport", "[::1", "a:b:c"})
    EXPECT_FALSE(NewClient("auto", bad)) << bad;
  // The IPv4-only network refuses an IPv6 literal.
  EXPECT_FALSE(NewClient("udp4", "[::1]:9"));

  try {
    (void)NewClient("tcp", "127.0.0.1:9");
    FAIL() << "no crash";
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "unsupported network type: tcp");
  }
}

// ---- pacing ----

Sample sampleAt(Ts ts, int points, int tag) {
  // Every point of the sample carries the tag as its value, so the sample can be recognised once
  // sent.
  Sample s{1, ts, {}};
  for (int i = 0; i < points; ++i) s.Add(fmt::format("t{}.p{}", tag, i), tag, 'g');
  return s;
}

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

struct Recorder {
  std::vector<double> sent;  // the tag of each sample sent
  auto Fn() {
    // Records the tag from the first point's value.
    return [this](const Sample& s) { sent.push_back(s.Points.begin()->Value); };
  }
};

TEST(Pacer, PartialReleaseTakesTheDueShare) {
  pacer p;
  Recorder r;
  const int64_t base = 1000 * kSec;
  // All three are in second 1000 and inside the first 725 ms, so they are held.
  p.OnSample(sampleAt(1000, 4, 1), 4, base + 10 * kMs, r.Fn());
  p.OnSample(sampleAt(1000, 3, 2), 3, base + 11 * kMs, r.Fn());
  p.OnSample(sampleAt(1000, 5, 3), 5, base + 12 * kMs, r.Fn());
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(p.partialTarget(290ms), 6);  // quota 6, due 40
  // Elapsed is 319 - 29 = 290 ms, and the target is 6. Sample 1 brings the sent count to 4, which
  // is below 6, and sample 2 brings it to 7, so the release stops there.
  p.OnTick(base + 319 * kMs, r.Fn());    // elapsed 290 ms
  EXPECT_EQ(r.sent, (std::vector<double>{1, 2}));
  EXPECT_EQ(p.SentCount(), 7);
  EXPECT_EQ(p.Size(), 1u);
  // Due is now below zero; a partial release still sends one.
  p.OnSample(sampleAt(1000, 2, 4), 2, base + 320 * kMs, r.Fn());
  // Only now mod one second matters. At 30 ms the elapsed time is 1 ms, and at least one sample
  // goes: sample 3 raises the count from 7 to 12.
  p.OnTick(base + 30 * kMs, r.Fn());
  EXPECT_EQ(r.sent, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(p.SentCount(), 12);
  // Ticks in the first 29 ms do nothing; after 725 ms everything goes and the count resets.
  p.OnTick(base + 29 * kMs, r.Fn());
  EXPECT_EQ(r.sent.size(), 3u);
  // 726 ms is past the window, so everything held goes and the sent count resets to 0.
  p.OnTick(base + 726 * kMs, r.Fn());
  EXPECT_EQ(r.sent, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(p.SentCount(), 0);
  EXPECT_TRUE(p.Empty());
}

TEST(Pacer, EarlierSecondGoesAtOnceAheadOfHeldSamples) {
  pacer p;
  Recorder r;
  const int64_t base = 1000 * kSec;
  p.OnSample(sampleAt(1000, 1, 1), 1, base + 100 * kMs, r.Fn());
  // Second 999 is earlier than the current second 1000, so it is sent at once, while sample 1
  // stays held.
  p.OnSample(sampleAt(999, 1, 2), 1, base + 101 * kMs, r.Fn());
  EXPECT_EQ(r.sent, (std::vector<double>{2}));
  EXPECT_EQ(p.Size(), 1u);
}

TEST(Pacer, LateSampleReleasesAllThenUpdatesAverageThenGoes) {
  pacer p;
  Recorder r;
  const int64_t base = 1000 * kSec;
  p.OnSample(sampleAt(1000, 2, 1), 2, base + 100 * kMs, r.Fn());
  p.OnSample(sampleAt(1000, 3, 2), 3, base + 200 * kMs, r.Fn());
  EXPECT_DOUBLE_EQ(p.Average(), 100.0) << "the average waits for a late sample";
  // At 800 ms the held samples 1 and 2 go first. The average then takes in their 5 queued points,
  // and sample 3 goes last; its points were never held, so they are not queued.
  p.OnSample(sampleAt(1000, 4, 3), 4, base + 800 * kMs, r.Fn());
  EXPECT_EQ(r.sent, (std::vector<double>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(p.Average(), (5 + 14 * 100.0) / 15);
  // Nothing queued since: the next late sample leaves the average alone.
  p.OnSample(sampleAt(1000, 4, 4), 4, base + 900 * kMs, r.Fn());
  EXPECT_DOUBLE_EQ(p.Average(), (5 + 14 * 100.0) / 15);
}

}  // namespace
}  // namespace qn::core::aggregator
