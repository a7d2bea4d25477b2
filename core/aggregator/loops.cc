// The send loops: TEXT over UDP, BINARY over the Unix stream socket, and paced BINARY over UDP.
#include <algorithm>
#include <random>
#include <thread>

#include "base/task/task.h"
#include "core/aggregator/aggregator.h"
#include "log/log.h"

namespace qn::core::aggregator {
namespace {

using namespace std::chrono_literals;

constexpr Duration kErrorInterval = 60s;
constexpr Duration kTick = 29ms;
constexpr int64_t kTickNs = pacer::kTickNs;

class lineLogger final : public Logger {
 public:
  void Output(std::string_view msg) override { log::Writer().Output(msg); }
};

// The last-error rule of a loop: the first error is logged, afterwards at most one a minute.
class errorGate {
 public:
  explicit errorGate(Clock& clock) : clock_(clock) {}
  bool Allow() {
    MonoTime now = clock_.Mono();
    if (seen_ && now - last_ <= kErrorInterval) return false;
    seen_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock& clock_;
  bool seen_ = false;  // false: last_ is the earliest possible time
  MonoTime last_{};
};

ClientPtr makeSink(const LoopArgs& a) {
  auto c = NewClient("auto", a.address);
  if (!c) {
    if (a.logger) a.logger->Fatalln("unable to create client for", a.address, ":", c.error());
    throw Crash("unable to create client");
  }
  return std::move(*c);
}

// Closes the loop's sink on every way out.
struct sinkCloser {
  Client& c;
  ~sinkCloser() { (void)c.Close(); }
};

// The token of a loop that ended for good. Offered without waiting: a token nobody took
// from a one-slot queue already says the same.
void signalDone(Chan<int>* done) {
  if (done) (void)done->TrySend(1);
}

// The most samples the stream loop takes out of the queue and writes together: one tick's
// (status, API traffic, dropped ticks, sizes).
constexpr std::size_t kStreamBatch = 4;
// The most encoded bytes held together; a sample larger than it goes alone.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

// The BINARY send step, with the loop's reused buffers: every message of a sample is encoded
// first and all go to the sink together; the stream loop adds the samples that are queued
// together to one batch (within kStreamBatch samples and kMaxBatchBytes) and writes them with
// one system call, each sample's messages within the sink's write limit of their own. A message
// that fails is reported and not sent again, the sink is reset, and the messages after it still go,
// as they would one Write at a time; a record that cannot begin a message is reported last, after
// the messages before it went. What is logged comes in the order one sample at a time gives: a
// sample that would log while it is encoded (a point left out) or after its messages went
// waits for the batch before it to be written.
class binarySender {
 public:
  binarySender(Logger* logger, Client& sink, std::string_view agent, Clock& clock,
               std::size_t limit)
      : logger_(logger), sink_(sink), gate_(clock), self_(SelfMetricName(agent)), batch_(limit) {
    views_.reserve(64);
  }

  const std::string& SelfName() const { return self_; }

  void Send(const Sample& s) {
    Add(s);
    Flush();
  }

  // Encodes the sample's messages after those held; the sample may go once this returns.
  void Add(const Sample& s) {
    flattenSample(s, self_, views_);
    if (!batch_.Messages().empty() && std::any_of(views_.begin(), views_.end(), [](const auto& o) {
          return o.Name.size() > kMaxBinaryName;
        }))
      Flush();
    dropLongNames(views_);
    const std::size_t before = batch_.Messages().size();
    const bool whole = batch_.Append(views_);
    if (whole && before > 0 && batch_.Bytes() > kMaxBatchBytes) {
      // Too much together: the samples before this one go first, and it stays alone.
      write(before);
      batch_.DropFront(before);
      sample_ends_.clear();
    }
    sample_ends_.push_back(batch_.Messages().size());
    if (whole) return;
    Flush();
    if (gate_.Allow() && logger_) logger_->Println("encodeObservationsBinbuf returned 0");
  }

  // The bytes of the messages held.
  std::size_t Held() const { return batch_.Bytes(); }

  // Writes the messages held. A batch past the batch limit (a sample larger than it, alone)
  // gives its storage back, so that one large sample is not kept for the rest of the run.
  // The rule looks at the bytes written, not the capacity: a batch just under the limit
  // leaves about twice the limit allocated (the storage doubles as it grows), and is kept
  // for the next tick rather than freed and grown again every tick.
  void Flush() {
    write(batch_.Messages().size());
    if (batch_.Bytes() > kMaxBatchBytes)
      batch_.Release();
    else
      batch_.Clear();
    sample_ends_.clear();
  }

 private:
  // Writes the first count messages held, each sample's within its own write limit.
  void write(std::size_t count) {
    const std::span<const std::string_view> msgs = batch_.Messages().first(count);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      // The samples' ends within the messages from i.
      group_ends_.clear();
      for (std::size_t e : sample_ends_)
        if (e > i && e < msgs.size()) group_ends_.push_back(e - i);
      BatchResult r = sink_.WriteGroups(msgs.subspan(i), group_ends_);
      i += r.sent;
      if (i == msgs.size()) break;
      if (gate_.Allow() && logger_)
        logger_->Printf("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                        batch_.Records(i), msgs[i].size(), r.failed.written, ErrText(r.failed.err));
      sink_.Reset();
    }
  }

  Logger* logger_;
  Client& sink_;
  errorGate gate_;
  std::string self_;
  Binbatch batch_;
  std::vector<std::size_t> sample_ends_;  // the message count held at each sample's end
  std::vector<std::size_t> group_ends_;
  std::vector<ObservationView> views_;
};

}  // namespace

Logger& LineLogger() {
  static lineLogger* l = new lineLogger();  // lives for the whole process
  return *l;
}

// ---- TEXT ----

void SendToAggregator(const LoopArgs& a) {
  Clock& clock = a.clock ? *a.clock : RealClock();
  {
    ClientPtr sink = makeSink(a);
    sinkCloser closer{*sink};
    std::string self = SelfMetricName(a.agent);
    if (!sink->IsPacketOriented()) throw Crash("plain over unix socket not yet supported");
    errorGate gate(clock);
    // The sample's datagrams back to back, and where each ends; kept from sample to sample.
    std::string buf;
    buf.reserve(kTextBufferSize);
    std::vector<std::size_t> ends;
    std::vector<std::string_view> datagrams;
    std::vector<ObservationView> views;
    views.reserve(64);
    // Sends the datagrams that ends marks; only the last one's failure is reported.
    auto write = [&](bool report_last) {
      datagrams.clear();
      std::size_t start = 0;
      for (std::size_t end : ends) {
        datagrams.emplace_back(buf.data() + start, end - start);
        start = end;
      }
      const std::span<const std::string_view> all(datagrams);
      for (std::size_t i = 0; i < all.size(); ++i) {
        BatchResult r = sink->WriteMessages(all.subspan(i));
        i += r.sent;
        if (i + 1 == all.size() && report_last && r.failed.err && gate.Allow() && a.logger)
          a.logger->Printf("error sending message to aggregator: {}", r.failed.err->message());
      }
    };
    while (auto s = a.samples.Recv()) {
      if (s->Points.empty()) {
        telemetry::Recycle(std::move(*s));
        continue;
      }
      flattenSample(*s, self, views);
      buf.clear();
      ends.clear();
      std::size_t start = 0;  // where the datagram being filled begins
      try {
        for (const auto& o : views) {
          encodeObservation(o, buf);
          if (buf.size() - start >= kPacketLimit) {
            // A datagram inside a sample: its failure goes unreported.
            ends.push_back(buf.size());
            start = buf.size();
          } else {
            buf.push_back('\n');
          }
        }
      } catch (const Crash&) {
        // The datagrams filled before the crash still go, as they would have one by one.
        write(false);
        throw;
      }
      if (start < buf.size()) ends.push_back(buf.size());
      write(start < buf.size());
      telemetry::Recycle(std::move(*s));
    }
  }
  signalDone(a.done);
}

// ---- BINARY ----

void SendGobsToAggregator(const LoopArgs& a) {
  Clock& clock = a.clock ? *a.clock : RealClock();
  {
    ClientPtr sink = makeSink(a);
    sinkCloser closer{*sink};
    if (sink->IsPacketOriented())
      sendGobsToAggregatorPacket(a.samples, a.logger, *sink, a.agent, clock);
    else
      sendGobsToAggregatorStream(a.samples, a.logger, *sink, a.agent, clock);
  }
  signalDone(a.done);
}

void sendGobsToAggregatorStream(Chan<Sample>& samples, Logger* logger, Client& sink,
                                std::string_view agent, Clock& clock) {
  binarySender sender(logger, sink, agent, clock, kStreamLimit);
  Sample more;
  while (auto s = samples.Recv()) {
    // The tasks woken with this sample's maker (by the same tick) run first: the samples
    // they queue meanwhile go with this one, in one write, instead of one wake-up each.
    std::this_thread::yield();
    sender.Add(*s);
    telemetry::Recycle(std::move(*s));
    for (std::size_t n = 1; n < kStreamBatch && sender.Held() < kMaxBatchBytes &&
                            samples.TryRecv(more) == ChanStatus::kOk;
         ++n) {
      sender.Add(more);
      telemetry::Recycle(std::move(more));
    }
    sender.Flush();
  }
}

void sendGobsToAggregatorPacket(Chan<Sample>& samples, Logger* logger, Client& sink,
                                std::string_view agent, Clock& clock) {
  binarySender sender(logger, sink, agent, clock, kPacketLimit);
  pacer p;
  auto send = [&](const Sample& s) { sender.Send(s); };

  // Agents started together do not tick together.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.UnixNanos()));
  std::uniform_int_distribution<int64_t> phase(0, kTickNs - 1);
  clock.Sleep(Duration(phase(rng)));
  // The 29 ms cadence runs on the monotonic clock so that a wall-clock step cannot stall it;
  // the pacing windows are the wall clock's seconds, as the samples' stamps are.
  MonoTime next = clock.Mono() + kTick;
  auto tick = clock.After(kTick);

  for (;;) {
    std::size_t which = WaitAny({&samples, tick.get()});
    if (which == 0) {
      Sample s;
      ChanStatus st = samples.TryRecv(s);
      if (st == ChanStatus::kClosed) break;
      if (st != ChanStatus::kOk) continue;
      std::size_t points = pointCount(s, sender.SelfName());
      p.OnSample(std::move(s), points, clock.UnixNanos(), send);
      continue;
    }
    // A tick; the next one keeps the 29 ms cadence, and a late one is not made up for.
    p.OnTick(clock.UnixNanos(), send);
    MonoTime now = clock.Mono();
    next += kTick;
    if (next < now) next = now;
    tick = clock.After(next - now);
  }
  p.Release(true, Duration::zero(), send);
}

// ---- pacing ----

int64_t pacer::partialTarget(Duration elapsed) const {
  int64_t quota = (static_cast<int64_t>(3.0 * average_) + 25) / 50;
  double part = static_cast<double>(elapsed.count()) / static_cast<double>(pacer::kWindowNs);
  int64_t due = static_cast<int64_t>(part * average_) - sent_;
  return sent_ + std::min(quota, due);
}

void pacer::compact() {
  if (head_ == pending_.size()) {
    pending_.clear();  // keeps the capacity
  } else if (head_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
  }
  head_ = 0;
}

}  // namespace qn::core::aggregator
