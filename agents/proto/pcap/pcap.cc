#include "agents/proto/pcap/pcap.h"

#include <chrono>

#include "base/task/task.h"

namespace qn::agents::proto::pcap {
namespace {

void countRefusal(Pcap& rec, pkt::PktDecodeStatus s) {
  auto i = static_cast<size_t>(s);
  if (i >= rec.pktErr.size()) i = static_cast<size_t>(pkt::PktDecodeStatus::kUnknown);
  rec.pktErr[i].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Pcap::Pcap(Clock& clock) : clock_(clock) {}

Pcap::~Pcap() { Close(); }

void Pcap::Attach(pcap_t* handle, int dlt) {
  Close();
  std::lock_guard lock(h_->m);
  h_->p = handle;
  datalinkType = dlt;
}

void Pcap::Close() {
  std::lock_guard lock(h_->m);
  if (h_->p == nullptr) return;
  pcap_close(h_->p);
  h_->p = nullptr;
}

void Pcap::BreakLoop() {
  Go("pcap-break", [h = h_] {
    std::lock_guard lock(h->m);
    if (h->p != nullptr) pcap_breakloop(h->p);
  });
  clock_.Sleep(std::chrono::milliseconds(1));
}

extern "C" void goCallbackLoop(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes) {
  auto& rec = *reinterpret_cast<Pcap*>(user);
  rec.pktCnt.fetch_add(1, std::memory_order_relaxed);
  auto p = pkt::NewPacket2(*hdr, bytes, rec.datalinkType);
  if (!p) {
    countRefusal(rec, pkt::PktDecodeStatus::kUnknown);
    return;
  }
  if (rec.loopCallback && rec.loopCallback(*p)) rec.BreakLoop();
}

extern "C" void goCallbackLoopAllocless(u_char* user, const struct pcap_pkthdr* hdr,
                                        const u_char* bytes) {
  auto& rec = *reinterpret_cast<Pcap*>(user);
  rec.pktCnt.fetch_add(1, std::memory_order_relaxed);
  auto s = pkt::NewPacketAllocless(*hdr, bytes, rec.datalinkType, rec.Packet);
  if (s != pkt::PktDecodeStatus::kOk) {
    countRefusal(rec, s);
    return;
  }
  if (rec.loopCallback && rec.loopCallback(rec.Packet)) rec.BreakLoop();
}

extern "C" pcap_handler goCallbackLoopHandler() { return &goCallbackLoop; }
extern "C" pcap_handler goCallbackLoopAlloclessHandler() { return &goCallbackLoopAllocless; }

}  // namespace qn::agents::proto::pcap
