#include "agents/proto/pcap/pcap.h"

#include <chrono>
#include <utility>

#include "base/task/task.h"

namespace qn::agents::proto::pcap {
namespace {

// The loop that Loop runs on this thread, if any: a callback or a call made from one finds
// here whether it runs on its own record's loop, and on which capture.
struct RunningLoop {
  const Handle* h = nullptr;
  pcap_t* p = nullptr;
};
thread_local RunningLoop tLoop;

void countRefusal(Pcap& rec, pkt::PktDecodeStatus s) {
  auto i = static_cast<size_t>(s);
  if (i >= rec.pktErr.size()) i = static_cast<size_t>(pkt::PktDecodeStatus::kUnknown);
  rec.pktErr[i].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Pcap::Pcap(Clock& clock) : clock_(clock) {}

Pcap::~Pcap() {
  std::unique_lock lock(h_->m);
  release(lock);
}

void Pcap::release(std::unique_lock<std::mutex>& lock) {
  Handle& h = *h_;
  if (tLoop.h == &h) {
    // Called from the loop's own callback: waiting for the loop would never end, so the loop
    // closes its capture when it returns.
    if (h.p != nullptr && h.p == h.looping) {
      pcap_breakloop(h.p);
      h.closeOnExit = true;
      h.p = nullptr;
      ++h.gen;
    }
  } else {
    // The wait lasts as long as the callback in hand: libpcap checks the break before it
    // reads the next packet, and a live capture's wait for packets is woken by it.
    while (h.looping != nullptr) {
      pcap_breakloop(h.looping);
      h.loopDone.wait(lock);
    }
  }
  if (h.p != nullptr) {
    pcap_close(h.p);
    h.p = nullptr;
    ++h.gen;
  }
}

void Pcap::Attach(pcap_t* handle, int dlt) {
  std::unique_lock lock(h_->m);
  release(lock);
  h_->p = handle;
  ++h_->gen;
  datalinkType = dlt;
}

void Pcap::Close() {
  std::unique_lock lock(h_->m);
  if (h_->p != nullptr) release(lock);
}

pcap_t* Pcap::handle() const {
  std::lock_guard lock(h_->m);
  return h_->p;
}

void Pcap::BreakLoop() {
  if (tLoop.h == h_.get()) {
    pcap_breakloop(tLoop.p);  // libpcap allows it from the loop's own thread at any time
    return;
  }
  const uint64_t gen = h_->gen.load();
  Go("pcap-break", [h = h_, gen] {
    std::lock_guard lock(h->m);
    if (h->gen == gen && h->p != nullptr) pcap_breakloop(h->p);
  });
  clock_.Sleep(std::chrono::milliseconds(1));
}

void Pcap::stopFromCallback() {
  if (tLoop.h == h_.get()) {
    pcap_breakloop(tLoop.p);
    return;
  }
  // The caller runs pcap_loop itself, on the attached capture.
  std::lock_guard lock(h_->m);
  if (h_->p != nullptr) pcap_breakloop(h_->p);
}

int Pcap::Loop(int count, pcap_handler handler) {
  // Held here, not read through the record: the record may be destroyed as soon as the
  // loop below has returned.
  const std::shared_ptr<Handle> h = h_;
  pcap_t* p;
  {
    std::lock_guard lock(h->m);
    if (h->p == nullptr || h->looping != nullptr) return PCAP_ERROR;
    p = h->looping = h->p;
  }
  const RunningLoop outer = std::exchange(tLoop, RunningLoop{h.get(), p});
  const int rc = pcap_loop(p, count, handler, reinterpret_cast<u_char*>(this));
  tLoop = outer;
  bool close;
  {
    std::lock_guard lock(h->m);
    h->looping = nullptr;
    close = std::exchange(h->closeOnExit, false);
  }
  h->loopDone.notify_all();
  if (close) pcap_close(p);  // taken away from the record by its own callback
  return rc;
}

extern "C" void goCallbackLoop(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes) {
  auto& rec = *reinterpret_cast<Pcap*>(user);
  rec.pktCnt.fetch_add(1, std::memory_order_relaxed);
  auto p = pkt::NewPacket2(*hdr, bytes, rec.datalinkType);
  if (!p) {
    countRefusal(rec, pkt::PktDecodeStatus::kUnknown);
    return;
  }
  if (rec.loopCallback && rec.loopCallback(*p)) rec.stopFromCallback();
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
  if (rec.loopCallback && rec.loopCallback(rec.Packet)) rec.stopFromCallback();
}

extern "C" pcap_handler goCallbackLoopHandler() { return &goCallbackLoop; }
extern "C" pcap_handler goCallbackLoopAlloclessHandler() { return &goCallbackLoopAllocless; }

}  // namespace qn::agents::proto::pcap
