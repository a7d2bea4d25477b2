#include "agents/proto/pcap/pcap.h"

#include <chrono>
#include <utility>

#include "base/task/task.h"

namespace qn::agents::proto::pcap {
namespace {

// The loops that Loop runs on this thread, innermost first (a callback may run another
// record's loop): a callback, or a call made from one, finds here whether it runs inside a
// loop of the record it is called on, however deep, and on which capture.
struct RunningLoop {
  const Handle* h = nullptr;
  pcap_t* p = nullptr;
  RunningLoop* outer = nullptr;
  // A stop was asked from the loop's own thread (its callback, or a call made from it).
  bool stopAsked = false;
};
thread_local RunningLoop* tLoop = nullptr;

// The frame of a loop of `h` running below this call on this thread, or null.
RunningLoop* loopingHere(const Handle* h) {
  for (RunningLoop* l = tLoop; l != nullptr; l = l->outer)
    if (l->h == h) return l;
  return nullptr;
}

// Asks the loop of `l`, running below this call on this thread, to stop.
void stopHere(RunningLoop& l) {
  pcap_breakloop(l.p);  // libpcap allows it from the loop's own thread at any time
  l.stopAsked = true;
}

// The handler Loop gives pcap_loop: counts the packets handed to the caller's handler, so
// that a loop resumed past a break left over from an earlier loop reads only the rest of its
// count.
struct CountedHandler {
  pcap_handler handler;
  u_char* user;
  // 64 bits: an unlimited loop on a busy live capture hands over more than 2^31 packets.
  uint64_t delivered = 0;
};
void countedHandler(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes) {
  auto& c = *reinterpret_cast<CountedHandler*>(user);
  ++c.delivered;
  c.handler(c.user, hdr, bytes);
}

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
  if (RunningLoop* l = loopingHere(&h)) {
    // Called from the loop's own callback: waiting for the loop would never end, so the loop
    // closes its capture when it returns.
    if (h.p != nullptr && h.p == h.looping) {
      stopHere(*l);
      h.closeOnExit = true;
      h.p = nullptr;
      ++h.gen;
    }
  } else {
    // The wait lasts as long as the callback in hand: libpcap checks the break before it
    // reads the next packet, and a live capture's wait for packets is woken by it.
    while (h.looping != nullptr) {
      pcap_breakloop(h.looping);
      h.breakAsked = true;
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
  if (RunningLoop* l = loopingHere(h_.get())) {
    stopHere(*l);
    return;
  }
  const uint64_t gen = h_->gen.load(), loops = h_->loops.load();
  Go("pcap-break", [h = h_, gen, loops] {
    std::lock_guard lock(h->m);
    // Another capture, or another loop (or a loop begun or ended) since the break was asked:
    // the break was not meant for what runs now.
    if (h->gen != gen || h->loops != loops || h->p == nullptr) return;
    pcap_breakloop(h->p);
    if (h->looping != nullptr) h->breakAsked = true;
  });
  clock_.Sleep(std::chrono::milliseconds(1));
}

void Pcap::stopFromCallback() {
  if (RunningLoop* l = loopingHere(h_.get())) {
    stopHere(*l);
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
    h->breakAsked = false;
    ++h->loops;
  }
  // Undone however the loop ends, also by an exception out of the callback.
  struct Running {
    const std::shared_ptr<Handle>& h;
    RunningLoop frame;
    Running(const std::shared_ptr<Handle>& hh, pcap_t* p) : h(hh), frame{hh.get(), p, tLoop} {
      tLoop = &frame;
    }
    ~Running() {
      tLoop = frame.outer;
      bool close;
      {
        std::lock_guard lock(h->m);
        h->looping = nullptr;
        ++h->loops;
        close = std::exchange(h->closeOnExit, false);
      }
      h->loopDone.notify_all();
      if (close) pcap_close(frame.p);  // taken away from the record by its own callback
    }
  } running(h, p);
  CountedHandler counted{handler, reinterpret_cast<u_char*>(this)};
  for (;;) {
    // A counted loop never hands over more than `count`, so what is left fits an int.
    const int left = count > 0 ? count - static_cast<int>(counted.delivered) : count;
    const int rc = pcap_loop(p, left, &countedHandler, reinterpret_cast<u_char*>(&counted));
    if (rc != PCAP_ERROR_BREAK || running.frame.stopAsked) return rc;
    {
      std::lock_guard lock(h->m);
      if (h->breakAsked) return rc;
    }
    // A break nobody asked of this loop: libpcap keeps a break that reaches a loop as it ends
    // by itself (on its last counted packet, or at the end of a file) for the next loop on
    // the capture. This loop goes on with what is left of its count.
    if (count > 0 && counted.delivered >= static_cast<uint64_t>(count)) return 0;
  }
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
