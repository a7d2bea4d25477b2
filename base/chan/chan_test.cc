#include "base/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"

namespace qn {
namespace {

using base::testing::Eventually;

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
    // The close must find the sender inside its wait, or it shows nothing about waking one.
    EXPECT_TRUE(Eventually([&] { return stop.Waiting(); })) << "capacity " << cap;
    ch.Close();
    bool woke = done.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20));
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
  const bool handed = Eventually([&] { return ch.TrySend(7) == ChanStatus::kOk; });
  if (!handed) ch.Close();  // let the receiver end
  r.join();
  ASSERT_TRUE(handed) << "the hand-over never found the receiver waiting in Recv";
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
  const bool handed = Eventually([&] { return ch.TrySend(5) == ChanStatus::kOk; });
  if (!handed) stop.Close();  // let the receiver end
  r.join();
  EXPECT_TRUE(handed) << "the hand-over never found the receiver waiting in WaitAny";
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

TEST(Chan, ReceiverWaitingOnlyWhileAReceiverSleepsUnwoken) {
  Chan<int> ch(1);
  EXPECT_FALSE(ch.ReceiverWaiting());
  std::optional<int> got;
  std::thread r([&] { got = ch.Recv(); });
  ASSERT_TRUE(Eventually([&] { return ch.ReceiverWaiting(); }));
  ASSERT_EQ(ch.TrySend(3), ChanStatus::kOk);
  EXPECT_FALSE(ch.ReceiverWaiting());  // woken: the item is its
  r.join();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(ch.ReceiverWaiting());

  // A WaitAny woken by another of its sources no longer waits on this queue.
  Signal other;
  Signal go;
  std::thread w([&] {
    EXPECT_EQ(WaitAny({&ch, &other}), 1u);
    go.Wait();  // still registered nowhere, but busy
  });
  ASSERT_TRUE(Eventually([&] { return ch.ReceiverWaiting(); }));
  other.Close();
  ASSERT_TRUE(Eventually([&] { return !ch.ReceiverWaiting(); }));
  go.Close();
  w.join();
}

TEST(Signal, WaitUntilEndsOnCloseOrDeadline) {
  Signal s;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.WaitUntil(t0 - std::chrono::seconds(1)));  // a deadline gone already
  EXPECT_FALSE(s.WaitUntil(t0 + std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  std::thread c([&] { s.Close(); });
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  c.join();
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  s.Wait();  // closed: returns at once
}

// Every hand-off path at once (blocking and offering senders, Recv with and without a stop
// signal, WaitAny receivers), on a hand-over queue and a one-slot queue: nothing is lost or
// received twice, and a close ends everyone.
TEST(Chan, ConcurrentHandOffsLoseNothing) {
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    Chan<int> ch(cap);
    Signal stop;  // never fires
    constexpr int kPer = 3000;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_EQ(ch.Send(i), ChanStatus::kOk);
    });
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_EQ(ch.Send(i, &stop), ChanStatus::kOk);
    });
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i)
        ASSERT_TRUE(Eventually([&] { return ch.TrySend(i) == ChanStatus::kOk; }))
            << "capacity " << cap << ": no room and no receiver for item " << i;
    });
    std::vector<std::thread> rs;
    rs.emplace_back([&] {
      while (auto v = ch.Recv()) sum += *v, ++received;
    });
    rs.emplace_back([&] {
      while (auto v = ch.Recv(&stop)) sum += *v, ++received;
    });
    rs.emplace_back([&] {
      for (;;) {
        WaitAny({&ch, &stop});
        int v;
        ChanStatus st = ch.TryRecv(v);
        if (st == ChanStatus::kClosed) return;
        if (st == ChanStatus::kOk) sum += v, ++received;
      }
    });
    for (auto& t : ts) t.join();
    // Closed either way, so that a failed wait still ends the receivers before the test ends.
    const bool all = Eventually([&] { return received.load() == 3 * kPer; });
    ch.Close();
    for (auto& t : rs) t.join();
    ASSERT_TRUE(all) << "capacity " << cap << ": received " << received.load() << " of "
                     << 3 * kPer;
    EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2) << "capacity " << cap;
  }
}

// A signal destroyed by its waiter right after the close that woke it: the closing thread
// touches nothing of it afterwards (ASan and TSan builds check).
TEST(Signal, WaiterMayDestroyTheSignalOnceWoken) {
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<Signal>();
    Signal* raw = s.get();
    std::thread c([raw] { raw->Close(); });
    s->Wait();
    s.reset();
    c.join();
  }
}

// The other way round: the closing thread destroys the queue or signal at once, while the
// waiter it woke is still on its way out of the wait (it takes the lock again to unregister).
// The destructor waits for it; without that the waiter touches freed memory, which the ASan
// and TSan builds report. Destroying without a close wakes the waiter as a close would.
TEST(Signal, CloserMayDestroyWhileTheWokenWaiterLeaves) {
  struct Parts {
    Signal* sig;
    Signal* stop;
    Chan<int>* empty;     // capacity 1, nothing queued
    Chan<int>* full;      // capacity 1, one item queued
    Chan<int>* handover;  // capacity 0
  };
  enum Victim { kSig, kStop, kEmpty, kFull, kHandover };
  struct Case {
    const char* name;
    void (*wait)(const Parts&);
    bool (*waiting)(const Parts&);  // true once the waiter is registered and asleep
    Victim victim;
    bool close_first;
  };
  const Case cases[] = {
      {"Signal::Wait", [](const Parts& p) { p.sig->Wait(); },
       [](const Parts& p) { return p.sig->Waiting(); }, kSig, true},
      {"Signal::WaitUntil",
       [](const Parts& p) {
         EXPECT_TRUE(p.sig->WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
       },
       [](const Parts& p) { return p.sig->Waiting(); }, kSig, true},
      {"WaitAny on signals",
       [](const Parts& p) {
         EXPECT_EQ(WaitAny({p.stop, p.sig}), 1u);
       },
       [](const Parts& p) { return p.sig->Waiting(); }, kSig, true},
      {"WaitAny on a hand-over queue",
       [](const Parts& p) {
         EXPECT_EQ(WaitAny({p.handover, p.stop}), 0u);
       },
       [](const Parts& p) { return p.stop->Waiting(); }, kHandover, true},
      {"Chan::Recv", [](const Parts& p) { EXPECT_EQ(p.empty->Recv(), std::nullopt); },
       [](const Parts& p) { return p.empty->ReceiverWaiting(); }, kEmpty, true},
      {"Chan::Recv, its stop signal",
       [](const Parts& p) { EXPECT_EQ(p.empty->Recv(p.stop), std::nullopt); },
       [](const Parts& p) { return p.stop->Waiting(); }, kStop, true},
      {"Chan::Send",
       [](const Parts& p) { EXPECT_EQ(p.full->Send(2, p.stop), ChanStatus::kClosed); },
       [](const Parts& p) { return p.stop->Waiting(); }, kFull, true},
      {"Chan::Send, its stop signal",
       [](const Parts& p) { EXPECT_EQ(p.full->Send(2, p.stop), ChanStatus::kStopped); },
       [](const Parts& p) { return p.stop->Waiting(); }, kStop, true},
      {"Signal destroyed unclosed", [](const Parts& p) { p.sig->Wait(); },
       [](const Parts& p) { return p.sig->Waiting(); }, kSig, false},
      {"Chan destroyed unclosed", [](const Parts& p) { EXPECT_EQ(p.empty->Recv(), std::nullopt); },
       [](const Parts& p) { return p.empty->ReceiverWaiting(); }, kEmpty, false},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 100; ++round) {
      auto sig = std::make_unique<Signal>();
      auto stop = std::make_unique<Signal>();
      auto empty = std::make_unique<Chan<int>>(1);
      auto full = std::make_unique<Chan<int>>(1);
      ASSERT_EQ(full->TrySend(1), ChanStatus::kOk);
      auto handover = std::make_unique<Chan<int>>(0);
      const Parts parts{sig.get(), stop.get(), empty.get(), full.get(), handover.get()};
      std::thread t([&c, parts] { c.wait(parts); });
      ASSERT_TRUE(Eventually([&] { return c.waiting(parts); })) << c.name;
      auto end = [&](auto& victim) {
        if (c.close_first) victim->Close();
        victim.reset();
      };
      switch (c.victim) {
        case kSig:
          end(sig);
          break;
        case kStop:
          end(stop);
          break;
        case kEmpty:
          end(empty);
          break;
        case kFull:
          end(full);
          break;
        case kHandover:
          end(handover);
          break;
      }
      t.join();
      if (HasFailure()) {
        ADD_FAILURE() << c.name << ", round " << round;
        return;
      }
    }
  }
}

// The queue's storage against a plain model: items come out in order across every wrap and
// growth of the ring, whatever the capacity, and items still queued are destroyed with the
// queue (the ASan build checks for leaks and double frees; unique_ptr makes a lost or doubled
// item visible).
TEST(Chan, ItemsKeepTheirOrderAcrossWrapsAndGrowth) {
  for (std::size_t cap : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{400}}) {
    Chan<std::unique_ptr<int>> ch(cap);
    std::deque<int> model;
    std::mt19937 rng(static_cast<unsigned>(cap));
    int next = 0;
    for (int step = 0; step < 5000; ++step) {
      // Pushes win slightly more often early on, so that the queue fills and empties again.
      const bool push = rng() % 100 < (step < 2500 ? 60u : 40u);
      if (push) {
        ChanStatus st = ch.TrySend(std::make_unique<int>(next));
        if (model.size() < cap) {
          ASSERT_EQ(st, ChanStatus::kOk) << "capacity " << cap << ", step " << step;
          model.push_back(next);
        } else {
          ASSERT_EQ(st, ChanStatus::kFull) << "capacity " << cap << ", step " << step;
        }
        ++next;
      } else {
        auto v = ch.TryRecv();
        if (model.empty()) {
          ASSERT_EQ(v, std::nullopt) << "capacity " << cap << ", step " << step;
        } else {
          ASSERT_TRUE(v && *v) << "capacity " << cap << ", step " << step;
          ASSERT_EQ(**v, model.front()) << "capacity " << cap << ", step " << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(ch.Size(), model.size());
    }
    // Fill to the brim, then leave a few for the destructor.
    while (ch.TrySend(std::make_unique<int>(next)) == ChanStatus::kOk) model.push_back(next++);
    EXPECT_EQ(ch.Size(), cap);
    for (int i = 0; i < 2 && !model.empty(); ++i) {
      auto v = ch.TryRecv();
      ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, model.front());
      model.pop_front();
    }
  }
}

// A hand-over queue takes one item per waiting receiver: with several registered at once it
// holds several, in order, and no more.
TEST(Chan, HandOverHoldsOneItemPerWaitingReceiver) {
  Chan<std::string> ch(0);
  auto nothing = [](void*) {};
  std::vector<std::unique_ptr<Waiter>> ws;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) {
      ws.push_back(std::make_unique<Waiter>(nothing, nullptr));
      ch.AddWaiter(ws.back().get());
    }
    for (int i = 0; i < 6; ++i)
      ASSERT_EQ(ch.TrySend(std::string(40, static_cast<char>('a' + i))), ChanStatus::kOk);
    EXPECT_EQ(ch.TrySend("one too many"), ChanStatus::kFull);
    for (auto& w : ws) ch.RemoveWaiter(w.get());
    ws.clear();
    EXPECT_EQ(ch.TrySend("no receiver"), ChanStatus::kFull);
    for (int i = 0; i < 6; ++i) {
      auto v = ch.TryRecv();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, std::string(40, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

}  // namespace
}  // namespace qn
