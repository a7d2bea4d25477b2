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

TEST(Chan, CloseWakesASenderWaitingWithAStopSignal) {
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}}) {
    Chan<int> ch(cap);
    if (cap) {
      ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);  // full
    }
    Signal stop;  // never fires
    Signal done;
    ChanStatus got = ChanStatus::kOk;
    std::thread s([&] {
      got = ch.Send(2, &stop);
      done.Close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the sender is waiting
    ch.Close();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done.Closed() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool woke = done.Closed();
    if (!woke) stop.Close();  // let the thread end either way
    s.join();
    EXPECT_TRUE(woke) << "capacity " << cap;
    EXPECT_EQ(got, woke ? ChanStatus::kClosed : ChanStatus::kStopped) << "capacity " << cap;
  }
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
