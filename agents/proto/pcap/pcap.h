// The capture handle record and the two per-packet callbacks of libpcap's capture loop.
//
// A Pcap owns one libpcap handle (given to it with Attach by whoever opened the capture)
// and decodes each packet libpcap hands to goCallbackLoop or goCallbackLoopAllocless, which
// are passed to pcap_loop / pcap_dispatch with the record as the user argument. Decoded
// packets go to loopCallback; an answer of true asks the loop to stop through BreakLoop.
//
// Threads: the callbacks run on the capture loop's thread, which owns Packet (the record the
// allocation-free callback reuses: loopCallback copies what it keeps). pktCnt and pktErr are
// changed only by relaxed atomic additions and may be read from any thread. Close and
// BreakLoop may be called from any thread; the handle and its mutex live in a block shared
// with the break task, so a record closed and destroyed while a break is pending is never
// touched by it.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "base/clock/clock.h"

namespace qn::agents::proto::pcap {

// The open capture and the mutex that serialises closing and breaking it; shared between
// the record and its pending break tasks.
struct Handle {
  std::mutex m;
  pcap_t* p = nullptr;  // written under m
};

class Pcap {
 public:
  explicit Pcap(Clock& clock);
  ~Pcap();  // closes the handle
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // Takes ownership of an open capture of link type `datalinkType` (pcap_datalink).
  void Attach(pcap_t* handle, int datalinkType);

  // Closes the capture (pcap_close) under the mutex; a second call does nothing.
  void Close();
  // Asks a running capture loop to return after the packet in hand: a task calls
  // pcap_breakloop under the mutex if the handle is still open; the caller waits 1 ms.
  void BreakLoop();

  // The open capture, or null after Close.
  pcap_t* handle() const { return h_->p; }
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
  Clock& clock_;
  std::shared_ptr<Handle> h_ = std::make_shared<Handle>();
};

// libpcap per-packet handlers; `user` is the Pcap record.
extern "C" void goCallbackLoop(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes);
extern "C" void goCallbackLoopAllocless(u_char* user, const struct pcap_pkthdr* hdr,
                                        const u_char* bytes);
// Their addresses, to pass to pcap_loop.
extern "C" pcap_handler goCallbackLoopHandler();
extern "C" pcap_handler goCallbackLoopAlloclessHandler();

}  // namespace qn::agents::proto::pcap
