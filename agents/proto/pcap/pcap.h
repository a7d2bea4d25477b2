// The capture handle record and the two per-packet callbacks of libpcap's capture loop.
//
// A Pcap owns one libpcap handle (given to it with Attach by whoever opened the capture)
// and decodes each packet libpcap hands to goCallbackLoop or goCallbackLoopAllocless, which
// are passed as the handler to Loop (or to pcap_loop / pcap_dispatch with the record as the
// user argument). Decoded packets go to loopCallback; an answer of true ends the loop after
// the packet in hand.
//
// Threads: the callbacks run on the capture loop's thread, which owns Packet (the record the
// allocation-free callback reuses: loopCallback copies what it keeps). pktCnt and pktErr are
// changed only by relaxed atomic additions and may be read from any thread.
//
// Close and BreakLoop may be called from any thread, and so may Attach, handle() and the
// destructor. A loop run through Loop is known to the record, and its handle is never
// closed under it:
//  - from another thread, Close, Attach and the destructor break the loop and wait until it
//    has returned (which takes as long as the callback in hand) before closing its handle
//    or, for Attach, installing the new one;
//  - from inside the loop's own callback (also from the callback of another record's loop
//    run inside it), Close and Attach break the loop and leave the close of its handle to
//    the loop's return, so they never wait on themselves. The record itself must not be
//    destroyed from inside its own callback.
// A loop left by an exception from the callback is over as well: the exception goes on to
// Loop's caller, and the record is ready for the next Loop.
// A stop asked from inside the loop's own callback (an answer of true, or BreakLoop there)
// ends the loop after the packet in hand, every time. BreakLoop from another thread hands
// the break to a task; the break applies only to the capture attached when it was asked
// for, never to one attached after it, and only to the Loop that ran when it was asked,
// never to a later one. A break reaches only the loop it was meant for: one that lands as
// its loop ends by itself (the last packet of its count, the end of the file) is not left
// on the capture to end the next Loop. A loop the caller runs with its own pcap_loop on
// handle() is unknown to the record: then nothing may Close or Attach before it returns.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "base/clock/clock.h"

namespace qn::agents::proto::pcap {

// libpcap per-packet handlers; `user` is the Pcap record.
extern "C" void goCallbackLoop(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes);
extern "C" void goCallbackLoopAllocless(u_char* user, const struct pcap_pkthdr* hdr,
                                        const u_char* bytes);
// Their addresses, to pass to Loop or pcap_loop.
extern "C" pcap_handler goCallbackLoopHandler();
extern "C" pcap_handler goCallbackLoopAlloclessHandler();

// The open capture, the loop running on the record and the mutex that guards them; shared
// between the record, its running loop and its pending break tasks, so that either may
// outlive the record by the few steps it takes to let go.
struct Handle {
  std::mutex m;
  std::condition_variable loopDone;  // notified when a Loop returns
  pcap_t* p = nullptr;               // the attached capture; written under m
  // Counts the captures attached and closed: a break task acts only when it still sees the
  // one it was asked for. Written under m; BreakLoop reads it without waiting for m.
  std::atomic<uint64_t> gen{0};
  // Counts the Loop calls begun and ended, likewise: a break task acts only on the loop that
  // ran when it was asked (or, when none ran, only while still none runs).
  std::atomic<uint64_t> loops{0};
  // A break meant for the running Loop was asked from another thread (by a break task,
  // Close, Attach or the destructor); cleared when a Loop begins. Written under m.
  bool breakAsked = false;
  // The capture a Loop runs on, or null. It differs from p once Close or Attach was called
  // from the loop's own callback; closeOnExit then tells the loop to close it on return.
  pcap_t* looping = nullptr;
  bool closeOnExit = false;
};

class Pcap {
 public:
  explicit Pcap(Clock& clock);
  ~Pcap();  // ends a running loop, then closes the handle
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // Takes ownership of an open capture of link type `datalinkType` (pcap_datalink); the
  // capture held before is closed as Close does.
  void Attach(pcap_t* handle, int datalinkType);

  // Closes the capture (pcap_close) under the mutex, once a loop running on it has ended
  // (see the thread contract above); a second call does nothing.
  void Close();
  // Asks a running capture loop to return after the packet in hand: from the loop's own
  // callback at once; from another thread through a task that calls pcap_breakloop under
  // the mutex if the same capture is still attached and the same Loop (or still no Loop)
  // runs on it, the caller waiting 1 ms.
  void BreakLoop();

  // Runs pcap_loop on the attached capture with this record as the user argument: the
  // result of pcap_loop (0 when `count` packets were read or the file ended,
  // PCAP_ERROR_BREAK after a break asked of this loop), or PCAP_ERROR when no capture is
  // attached or a loop already runs on the record.
  int Loop(int count, pcap_handler handler);

  // The open capture, or null after Close. It stays open only as long as no other thread
  // closes or replaces it.
  pcap_t* handle() const;
  // The shared block, for tests that watch a pending break task.
  std::shared_ptr<Handle> sharedHandle() const { return h_; }

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  // Receives each decoded packet; true asks the capture loop to stop.
  std::function<bool(pkt::TcpPacket&)> loopCallback;
  pkt::TcpPacket Packet;
  int32_t datalinkType = 0;
  int32_t Snaplen = 0, Promisc = 0, Timeout = 0;
  std::atomic<uint32_t> pktCnt{0};
  // Refusals, indexed by decode status; entry 13 also takes any status past the table.
  std::array<std::atomic<uint32_t>, pkt::kNumStatuses> pktErr{};

 private:
  friend void goCallbackLoop(u_char*, const struct pcap_pkthdr*, const u_char*);
  friend void goCallbackLoopAllocless(u_char*, const struct pcap_pkthdr*, const u_char*);

  // The stop a callback's answer of true asks for, on the loop's thread.
  void stopFromCallback();
  // Takes the attached capture away (m held by `lock`): ends a loop running on the record
  // first, as the thread contract says.
  void release(std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  std::shared_ptr<Handle> h_ = std::make_shared<Handle>();
};

}  // namespace qn::agents::proto::pcap
