#include "agents/proto/pcap/pcap.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Pcap, BreakLoopFromTheCallbackEndsTheLoop) {
  base::testing::TempDir dir;
  const std::string file = dir.File("many.pcap");
  std::vector<Record> recs(2000, Record{ok("x")});
  ASSERT_TRUE(WriteCapture(file, DLT_EN10MB, recs));
  for (pcap_handler h : {goCallbackLoopAlloclessHandler(), goCallbackLoopHandler()}) {
    FakeClock clock;
    ClockPump pump(clock);
    Pcap rec(clock);
    pcap_t* p = openFile(file);
    ASSERT_NE(p, nullptr);
    rec.Attach(p, pcap_datalink(p));
    std::weak_ptr<Handle> shared = rec.sharedHandle();
    int calls = 0;
    rec.loopCallback = [&](pkt::TcpPacket&) {
      // The break reaches the loop through another task, which may start late on a busy
      // machine: the next packet waits (bounded) until that task let go of the handle.
      for (int i = 0; i < 5000 && shared.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ++calls == 3;
    };
    EXPECT_EQ(pcap_loop(p, -1, h, reinterpret_cast<u_char*>(&rec)), PCAP_ERROR_BREAK);
    // libpcap ends the loop after the packet in hand; no exact count is promised.
    EXPECT_LT(rec.pktCnt.load(), 2000u) << calls;
    EXPECT_GE(calls, 3);
  }
}

// Waits (bounded) until no break task holds the shared block any more.
bool tasksDone(const std::weak_ptr<Handle>& w) {
  for (int i = 0; i < 5000 && !w.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return w.expired();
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

}  // namespace
}  // namespace qn::agents::proto::pcap
