#include "agents/proto/pcap/pcap.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agents/proto/pcap/pkt/testframes.h"
#include "base/testing/testing.h"

namespace qn::agents::proto::pcap {
namespace {

using namespace pkt::testframes;
using pkt::PktDecodeStatus;

// Keeps a fake clock moving for callers blocked in BreakLoop's 1 ms wait.
class ClockPump {
 public:
  explicit ClockPump(FakeClock& c)
      : t_([this, &c] {
          while (!done_.load()) {
            if (c.WaitForTimers(1, std::chrono::milliseconds(5)))
              c.Advance(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockPump() {
    done_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

pcap_t* openFile(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  EXPECT_NE(p, nullptr) << err;
  return p;
}

Bytes ok(const std::string& text) { return eth({0x0800}, ipv4({.t = {.payload = text}})); }

// A capture whose refusals have known causes: statuses 1, 2, 4, 7 (twice), 8 and 9.
std::vector<Record> knownMix() {
  Bytes big = ok("long one");
  return {
      {ok("a")},
      {eth({0x0800}, ipv4({.proto = 17}))},
      {ok("b")},
      {cut(big, 30), static_cast<uint32_t>(big.size())},  // snaplen cut
      {big, static_cast<uint32_t>(big.size() - 1)},       // caplen above len
      {eth({0x0806}, ipv4({}))},
      {eth({0x0800}, ipv4({.ihl = 4}))},
      {eth({0x0800}, ipv4({.t = {.doff = 3}}))},
      {eth({0x0800}, ipv4({.total = 30}))},
      {eth({0x8100, 0x86DD}, ipv6({.t = {.payload = "c"}}))},
  };
}

TEST(Pcap, CallbacksCountEveryPacketAndEachRefusalByCause) {
  base::testing::TempDir dir;
  const std::string file = dir.File("mix.pcap");
  ASSERT_TRUE(WriteCapture(file, DLT_EN10MB, knownMix()));

  struct Want {
    const char* name;
    pcap_handler handler;
    std::array<uint32_t, pkt::kNumStatuses> errs;
  };
  const Want wants[] = {
      {"allocation-free", goCallbackLoopAlloclessHandler(), {0, 1, 1, 0, 1, 0, 0, 2, 1, 1}},
      {"allocating", goCallbackLoopHandler(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    FakeClock clock;
    Pcap rec(clock);
    pcap_t* p = openFile(file);
    ASSERT_NE(p, nullptr);
    rec.Attach(p, pcap_datalink(p));
    std::vector<std::string> seen;
    rec.loopCallback = [&](pkt::TcpPacket& tp) {
      seen.emplace_back(reinterpret_cast<const char*>(tp.Payload.data()), tp.Payload.size());
      return false;
    };
    ASSERT_EQ(pcap_loop(p, -1, w.handler, reinterpret_cast<u_char*>(&rec)), 0);
    EXPECT_EQ(rec.pktCnt.load(), 10u);
    for (int i = 0; i < pkt::kNumStatuses; ++i)
      EXPECT_EQ(rec.pktErr[i].load(), w.errs[i]) << pkt::String(static_cast<PktDecodeStatus>(i));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  }
}

const std::pair<const char*, pcap_handler> kHandlers[] = {
    {"allocation-free", goCallbackLoopAlloclessHandler()},
    {"allocating", goCallbackLoopHandler()},
};

// The processors this process may run on: its affinity mask, which a CI run narrows with
// taskset, not the machine's count.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Threads that keep every usable processor busy, so that a task started now may run late.
class Busy {
 public:
  Busy() {
    for (unsigned i = 0; i < std::max(2u, usableCpus()); ++i)
      ts_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~Busy() {
    done_ = true;
    for (auto& t : ts_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> ts_;
};

TEST(Pcap, StopAskedFromTheCallbackEndsTheLoopAfterThatPacket) {
  base::testing::TempDir dir;
  const std::string file = dir.File("many.pcap");
  ASSERT_TRUE(WriteCapture(file, DLT_EN10MB, std::vector<Record>(100, Record{ok("x")})));
  struct Case {
    const char* how;
    bool callBreakLoop;  // else the callback answers true
    int stopAt;
  };
  const Case cases[] = {
      {"answer true on the first", false, 1},
      {"answer true on the 10th", false, 10},
      {"answer true on the last", false, 100},
      {"BreakLoop on the 10th", true, 10},
  };
  Busy busy;
  for (const auto& [name, h] : kHandlers)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.how);
      for (int round = 0; round < 100; ++round) {
        Pcap rec(RealClock());
        pcap_t* p = openFile(file);
        ASSERT_NE(p, nullptr);
        rec.Attach(p, pcap_datalink(p));
        int calls = 0;
        rec.loopCallback = [&](pkt::TcpPacket&) {
          if (++calls != c.stopAt) return false;
          if (!c.callBreakLoop) return true;
          rec.BreakLoop();
          return false;
        };
        ASSERT_EQ(rec.Loop(-1, h), PCAP_ERROR_BREAK) << "round " << round;
        ASSERT_EQ(calls, c.stopAt) << "round " << round;
      }
    }
}

// A capture file of 20 packets, and a loop on another thread whose callback is slow: each
// call waits until the test's Close, Attach or destruction has asked the loop to stop, then
// takes 2 ms more, so that an operation which does not wait for the callback in hand
// returns while it still runs. However late the test's thread gets to run, the loop does not
// run ahead of it.
class SlowLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("twenty.pcap");
    ASSERT_TRUE(WriteCapture(file_, DLT_EN10MB, std::vector<Record>(20, Record{ok("x")})));
  }

  std::unique_ptr<Pcap> attached() {
    auto rec = std::make_unique<Pcap>(clock_);
    pcap_t* p = openFile(file_);
    if (p != nullptr) rec->Attach(p, pcap_datalink(p));
    return rec;
  }

  // Starts the loop; returns once its callback holds the first packet (or the loop has
  // already returned, which finish then reports).
  void start(Pcap& rec, pcap_handler h) {
    calls_ = inside_ = 0;
    ended_ = false;
    rec.loopCallback = [this, shared = rec.sharedHandle()](pkt::TcpPacket&) {
      inside_.fetch_add(1);
      calls_.fetch_add(1);
      if (!gaveUp_.load()) {
        const bool asked = base::testing::Eventually([&] {
          std::lock_guard lock(shared->m);
          return shared->breakAsked;
        });
        EXPECT_TRUE(asked) << "nothing asked the loop to stop";
        // A stop that never came is not waited for again, at a later packet or in a later
        // round: each wait would last its whole bound, 20 packets a round, and the test
        // would run into its time limit instead of reporting the rounds it broke.
        if (!asked) gaveUp_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inside_.fetch_sub(1);
      return false;
    };
    loop_ = std::thread([this, &rec, h] {
      rc_ = rec.Loop(-1, h);
      ended_ = true;
    });
    EXPECT_TRUE(base::testing::Eventually([this] { return calls_.load() > 0 || ended_.load(); }))
        << "the loop never took its first packet";
  }

  // Joins the loop, which must have been broken off in the callback it was in when the test
  // stopped it, the first.
  void finish() {
    loop_.join();
    EXPECT_EQ(rc_, PCAP_ERROR_BREAK);
    EXPECT_EQ(calls_.load(), 1);
  }

  // What a callback does to its record (or to an outer loop's record) in the tests below.
  void closeOrAttach(Pcap& rec, bool attach) {
    if (attach)
      rec.Attach(openFile(file_), DLT_EN10MB);
    else
      rec.Close();
  }

  // A loop on the capture attached to rec reads the whole file, unbroken.
  static void expectWholeFile(Pcap& rec, pcap_handler h) {
    int n = 0;
    rec.loopCallback = [&n](pkt::TcpPacket&) { return ++n < 0; };
    EXPECT_EQ(rec.Loop(-1, h), 0);
    EXPECT_EQ(n, 20);
  }

  FakeClock clock_;
  base::testing::TempDir dir_;
  std::string file_;
  std::thread loop_;
  std::atomic<int> calls_{0}, inside_{0};
  std::atomic<bool> ended_{false}, gaveUp_{false};
  int rc_ = 0;
};

TEST_F(SlowLoop, CloseAttachOrDestructionFromAnotherThreadEndTheLoopBeforeClosing) {
  enum Op { kClose, kAttach, kDestroy };
  const std::pair<const char*, Op> ops[] = {
      {"Close", kClose}, {"Attach", kAttach}, {"destruction", kDestroy}};
  for (const auto& [hname, h] : kHandlers)
    for (const auto& [oname, op] : ops) {
      SCOPED_TRACE(std::string(hname) + ", " + oname);
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto rec = attached();
        ASSERT_NE(rec->handle(), nullptr);
        start(*rec, h);
        switch (op) {
          case kClose:
            rec->Close();
            EXPECT_EQ(rec->handle(), nullptr);
            break;
          case kAttach:
            rec->Attach(openFile(file_), DLT_EN10MB);
            break;
          case kDestroy:
            rec.reset();
            break;
        }
        // Returned only once the loop let go of the record: no callback runs any more.
        EXPECT_EQ(inside_.load(), 0);
        finish();
        if (op == kAttach) {
          // The new capture is whole: no break meant for the old one reaches it.
          expectWholeFile(*rec, h);
        }
      }
    }
}

TEST_F(SlowLoop, CloseOrAttachFromTheCallbackEndTheLoopWithoutWaitingOnIt) {
  for (const auto& [hname, h] : kHandlers)
    for (bool attach : {false, true}) {
      SCOPED_TRACE(std::string(hname) + (attach ? ", Attach" : ", Close"));
      auto rec = attached();
      int calls = 0;
      rec->loopCallback = [&](pkt::TcpPacket&) {
        if (++calls == 3) closeOrAttach(*rec, attach);
        return false;
      };
      // The old capture is closed once the loop has returned (AddressSanitizer reports it
      // if it is closed under the loop, LeakSanitizer if it is never closed).
      EXPECT_EQ(rec->Loop(-1, h), PCAP_ERROR_BREAK);
      EXPECT_EQ(calls, 3);
      if (!attach) {
        EXPECT_EQ(rec->handle(), nullptr);
        EXPECT_EQ(rec->Loop(-1, h), PCAP_ERROR);
        continue;
      }
      expectWholeFile(*rec, h);
    }
}

TEST_F(SlowLoop, ASecondLoopBesideARunningOneIsRefused) {
  auto rec = attached();
  start(*rec, goCallbackLoopAlloclessHandler());
  EXPECT_EQ(rec->Loop(-1, goCallbackLoopAlloclessHandler()), PCAP_ERROR);
  rec->Close();
  finish();
}

TEST_F(SlowLoop, ACallbackThatThrowsLeavesTheRecordReadyForTheNextLoop) {
  for (const auto& [hname, h] : kHandlers) {
    SCOPED_TRACE(hname);
    auto rec = attached();
    int calls = 0;
    rec->loopCallback = [&](pkt::TcpPacket&) {
      if (++calls == 3) throw std::runtime_error("bad packet");
      return false;
    };
    EXPECT_THROW(rec->Loop(-1, h), std::runtime_error);
    // The record knows no loop runs any more: the next one reads the rest of the file.
    rec->loopCallback = [&](pkt::TcpPacket&) { return ++calls < 0; };
    ASSERT_EQ(rec->Loop(-1, h), 0);
    EXPECT_EQ(calls, 20);
    std::thread([&] { rec->Close(); }).join();
    EXPECT_EQ(rec->handle(), nullptr);
  }
}

// One record's loop run from inside another's callback: a call on the outer record from the
// inner callback is still made from the outer loop's own thread and must not wait on it.
TEST_F(SlowLoop, CloseOrAttachOfTheOuterRecordFromANestedLoopsCallback) {
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "Attach" : "Close");
    auto outer = attached(), inner = attached();
    int outerCalls = 0, innerCalls = 0, innerRc = 0;
    inner->loopCallback = [&](pkt::TcpPacket&) {
      if (++innerCalls == 2) closeOrAttach(*outer, attach);
      return false;
    };
    outer->loopCallback = [&](pkt::TcpPacket&) {
      if (++outerCalls == 1) innerRc = inner->Loop(-1, goCallbackLoopAlloclessHandler());
      return false;
    };
    std::atomic<bool> done{false};
    int outerRc = 0;
    std::thread t([&] {
      outerRc = outer->Loop(-1, goCallbackLoopAlloclessHandler());
      done = true;
    });
    if (!base::testing::Eventually([&] { return done.load(); })) {
      // The loop's thread waits on itself for good: nothing can end it.
      std::fprintf(stderr, "the nested loop's call on the outer record never returned\n");
      std::abort();
    }
    t.join();
    EXPECT_EQ(innerRc, 0);
    EXPECT_EQ(innerCalls, 20);
    EXPECT_EQ(outerRc, PCAP_ERROR_BREAK);
    EXPECT_EQ(outerCalls, 1);
    EXPECT_EQ(outer->handle() != nullptr, attach);
  }
}

// Waits (bounded) until no break task holds the shared block any more.
bool tasksDone(const std::weak_ptr<Handle>& w) {
  return base::testing::Eventually([&] { return w.expired(); });
}

TEST(Pcap, CloseAndBreakInAnyOrderTouchNoClosedHandle) {
  FakeClock clock;
  ClockPump pump(clock);
  std::weak_ptr<Handle> shared;
  {
    Pcap rec(clock);
    shared = rec.sharedHandle();
    rec.BreakLoop();  // no handle yet
    rec.Attach(pcap_open_dead(DLT_EN10MB, 65535), DLT_EN10MB);
    ASSERT_NE(rec.handle(), nullptr);
    rec.BreakLoop();
    rec.Close();
    EXPECT_EQ(rec.handle(), nullptr);
    rec.Close();  // nothing to do
    rec.BreakLoop();
    rec.Attach(pcap_open_dead(DLT_EN10MB, 65535), DLT_EN10MB);
  }  // destroyed with the handle open: the destructor closes it
  EXPECT_TRUE(tasksDone(shared));
}

TEST(Pcap, RecordDestroyedWhileItsBreakTaskIsPending) {
  FakeClock clock;
  ClockPump pump(clock);
  auto rec = std::make_unique<Pcap>(clock);
  rec->Attach(pcap_open_dead(DLT_EN10MB, 65535), DLT_EN10MB);
  std::shared_ptr<Handle> h = rec->sharedHandle();
  std::weak_ptr<Handle> w = h;
  std::thread destroyer;
  {
    std::unique_lock hold(h->m);  // the break task waits here
    rec->BreakLoop();
    // The destructor's Close also waits for the mutex; which of the two gets it first is
    // left to the scheduler, and both orders must be clean.
    destroyer = std::thread([r = std::move(rec)]() mutable { r.reset(); });
    // Not needed for correctness: only makes the destructor-first order likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  destroyer.join();
  EXPECT_EQ(h->p, nullptr);
  h.reset();
  EXPECT_TRUE(tasksDone(w));
}

TEST(Pcap, ABreakAskedBeforeAttachLeavesTheNewCaptureWhole) {
  base::testing::TempDir dir;
  const std::string file = dir.File("twenty.pcap");
  ASSERT_TRUE(WriteCapture(file, DLT_EN10MB, std::vector<Record>(20, Record{ok("x")})));
  FakeClock clock;
  ClockPump pump(clock);
  for (int round = 0; round < 200; ++round) {
    Pcap rec(clock);
    rec.Attach(openFile(file), DLT_EN10MB);
    rec.BreakLoop();
    rec.Attach(openFile(file), DLT_EN10MB);
    // Let the break task run to its end first, wherever it lands.
    std::weak_ptr<Handle> w = rec.sharedHandle();
    ASSERT_TRUE(base::testing::Eventually([&] { return w.use_count() == 1; })) << "the break task never ran";
    int n = 0;
    rec.loopCallback = [&n](pkt::TcpPacket&) { return ++n < 0; };
    ASSERT_EQ(rec.Loop(-1, goCallbackLoopAlloclessHandler()), 0) << "round " << round;
    ASSERT_EQ(n, 20) << "round " << round;
  }
}

// A stop that reaches a loop as it ends by itself, on the last packet of its count, is not
// left on the capture: the next loop on it reads the rest of the file.
TEST(Pcap, AStopOnTheLastCountedPacketLeavesTheNextLoopWhole) {
  base::testing::TempDir dir;
  const std::string file = dir.File("twenty.pcap");
  ASSERT_TRUE(WriteCapture(file, DLT_EN10MB, std::vector<Record>(20, Record{ok("x")})));
  enum How { kAnswerTrue, kBreakLoopHere, kTaskInTheLoop, kTaskHeld, kTaskHeldIntoTheNextLoop };
  const std::pair<const char*, How> hows[] = {
      {"answer true", kAnswerTrue},
      {"BreakLoop from the callback", kBreakLoopHere},
      // The callback waits until the task has run: it lands while the loop still runs.
      {"BreakLoop from another thread, its task run in the loop", kTaskInTheLoop},
      // The callback holds the mutex the task needs until it returns, and the two then race
      // for it: the task may run before the loop has returned or after it.
      {"BreakLoop from another thread, its task held", kTaskHeld},
      // Likewise, but the next loop begins without waiting for the task, and its first
      // callback lets the task run: in most rounds it lands while the next loop runs.
      {"BreakLoop from another thread, its task held into the next loop",
       kTaskHeldIntoTheNextLoop},
  };
  FakeClock clock;
  ClockPump pump(clock);
  for (const auto& [hname, h] : kHandlers)
    for (const auto& [how, c] : hows) {
      SCOPED_TRACE(std::string(hname) + ", " + how);
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pcap rec(clock);
        rec.Attach(openFile(file), DLT_EN10MB);
        std::shared_ptr<Handle> shared = rec.sharedHandle();
        // The shared block is held by the record and this test, and by a running Loop; a
        // break task holds it too until it has run.
        auto taskDone = [&shared](long holders) {
          return base::testing::Eventually([&] { return shared.use_count() == holders; });
        };
        int calls = 0;
        rec.loopCallback = [&, c = c](pkt::TcpPacket&) {
          if (++calls != 5) return false;
          switch (c) {
            case kAnswerTrue:
              return true;
            case kBreakLoopHere:
              rec.BreakLoop();
              break;
            case kTaskInTheLoop:
              std::thread([&rec] { rec.BreakLoop(); }).join();
              EXPECT_TRUE(taskDone(3)) << "the break task never ran";
              break;
            case kTaskHeld:
            case kTaskHeldIntoTheNextLoop: {
              std::lock_guard hold(shared->m);
              std::thread([&rec] { rec.BreakLoop(); }).join();
              break;
            }
          }
          return false;
        };
        ASSERT_EQ(rec.Loop(5, h), 0);
        ASSERT_EQ(calls, 5);
        if (c != kTaskHeldIntoTheNextLoop) {
          ASSERT_TRUE(taskDone(2)) << "the break task never ran";
        }
        int n = 0;
        rec.loopCallback = [&, c = c](pkt::TcpPacket&) {
          if (++n == 1 && c == kTaskHeldIntoTheNextLoop) {
            EXPECT_TRUE(taskDone(3)) << "the break task never ran";
          }
          return false;
        };
        ASSERT_EQ(rec.Loop(-1, h), 0);
        ASSERT_EQ(n, 15);
      }
    }
}

// For ThreadSanitizer: handle() read on one thread while another attaches and closes.
TEST(Pcap, HandleIsReadUnderTheLockBesideAttachAndClose) {
  FakeClock clock;
  Pcap rec(clock);
  std::atomic<bool> done{false};
  std::atomic<pcap_t*> last{nullptr};
  std::thread reader([&] {
    while (!done.load()) last = rec.handle();
  });
  for (int i = 0; i < 500; ++i) {
    rec.Attach(pcap_open_dead(DLT_EN10MB, 65535), DLT_EN10MB);
    rec.Close();
  }
  done = true;
  reader.join();
  EXPECT_EQ(rec.handle(), nullptr);
}

}  // namespace
}  // namespace qn::agents::proto::pcap
