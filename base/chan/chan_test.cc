#include "base/chan/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace qn {
namespace {

TEST(Chan, BoundedTrySendAndClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kFull);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.TrySend(4), ChanStatus::kClosed);
  EXPECT_EQ(ch.Recv(), 1);  // queued items survive the close
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v;
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kClosed);
}

TEST(Chan, HandOverNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kFull);
  std::thread r([&] { EXPECT_EQ(ch.Recv(), 7); });
  while (ch.TrySend(7) != ChanStatus::kOk) std::this_thread::yield();
  r.join();
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kFull);
}

TEST(Chan, HandOverToWaitAnyReceiver) {
  Chan<int> ch(0);
  Signal stop;
  std::thread r([&] {
    for (;;) {
      if (WaitAny({&ch, &stop}) == 1) return;
      if (auto v = ch.TryRecv()) {
        EXPECT_EQ(*v, 5);
        return;
      }
    }
  });
  while (ch.TrySend(5) != ChanStatus::kOk) std::this_thread::yield();
  r.join();
}

TEST(Chan, BlockingCallsWakeOnStop) {
  Chan<int> ch(1);
  Signal stop;
  ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);
  std::thread s([&] { EXPECT_EQ(ch.Send(2, &stop), ChanStatus::kStopped); });
  Chan<int> empty(1);
  std::thread r([&] { EXPECT_EQ(empty.Recv(&stop), std::nullopt); });
  stop.Close();
  s.join();
  r.join();
}

TEST(Chan, ManyProducersOneConsumerLoseNothing) {
  Chan<int> ch(4);
  constexpr int kPer = 2000;
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; ++p)
    ps.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) ASSERT_EQ(ch.Send(1), ChanStatus::kOk);
    });
  long sum = 0;
  std::thread c([&] {
    while (auto v = ch.Recv()) sum += *v;
  });
  for (auto& t : ps) t.join();
  ch.Close();
  c.join();
  EXPECT_EQ(sum, 4 * kPer);
}

TEST(Signal, WaitAnyReturnsFirstReady) {
  Signal a, b;
  b.Close();
  EXPECT_EQ(WaitAny({&a, &b}), 1u);
  std::thread t([&] { a.Close(); });
  Signal c;
  EXPECT_EQ(WaitAny({&c, &a}), 1u);
  t.join();
}

}  // namespace
}  // namespace qn
