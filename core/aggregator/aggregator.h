// The link to the local aggregator agent: sinks, wire encoders and send loops.
//
// Sinks (Client) carry bytes to the aggregator: a Unix stream socket (dialled lazily, redialled
// on the next Write after a failure or Reset; a write waits for the peer within a limit and
// can be ended by Close), UDP datagrams from an unconnected socket, and an
// in-memory buffer for tests ("STA_test_dummy"). Socket writes never raise SIGPIPE. The
// messages of one sample go to a socket sink in one system call where the socket allows
// (a gathering sendmsg on the stream, sendmmsg of the datagrams), each exactly as its own
// Write would have sent it.
//
// Two wire formats, read by the aggregator exactly as written here:
// - TEXT: one line per point, "[host ]name value type" (UDP only);
// - BINARY: messages of a 16-byte big-endian header (total length, record count, host ID,
//   Unix second) and records (f64 value, type byte, name length byte, name), filled greedily
//   up to 508 bytes for UDP and 7735 bytes for the Unix socket.
//
// The send loops read the telemetry sample queue until it is closed and drained, add the
// sent-points self-metric to each non-empty sample, encode all its messages into buffers kept
// by the loop, write them to the sink together, and recycle the sample to its producer. Each kind
// of send error is logged at most once a minute; a failed message is never retried. The UDP loop
// paces the samples of the current second over 29 ms ticks. The done token is sent once, without
// blocking, when a loop ends because its queue was closed and drained; a crash unwinding through a
// loop sends nothing, so a restarted loop can still give the one token at the real end.
//
// Thread contract: a loop is one task and owns its sink and buffers. The Unix sink guards
// its connection with its own mutex. Encoders are pure and may run on any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/task/task.h"
#include "base/text/text.h"
#include "core/telemetry/telemetry.h"

namespace qn::core::aggregator {

using telemetry::Sample;
using telemetry::Specimen;

// Message limits of the BINARY protocol and the TEXT loop's first buffer capacity (it grows
// to hold the datagrams of a sample), in bytes.
inline constexpr std::size_t kPacketLimit = 508;
inline constexpr std::size_t kStreamLimit = 7735;
inline constexpr std::size_t kTextBufferSize = 1016;
inline constexpr std::size_t kBinaryHeaderSize = 16;
// The longest name a record's one-byte length can carry.
inline constexpr std::size_t kMaxBinaryName = 255;

// The address that selects the in-memory sink, whatever the network kind.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// ---- Sinks ----

// What a Write did: bytes written, and the error when it failed.
struct WriteResult {
  std::size_t written = 0;
  std::optional<Error> err;
};

// What WriteMessages did: how many messages, from the first, went whole; when one did not,
// what writing it gave (its bytes written and the error, as its own Write reports them).
struct BatchResult {
  std::size_t sent = 0;
  WriteResult failed;
};

class Client {
 public:
  virtual ~Client() = default;
  // Releases the sink. Later writes fail (Unix) or are undefined for the caller (UDP).
  virtual Status Close() = 0;
  // True when every Write is one datagram; false for a byte stream.
  virtual bool IsPacketOriented() const = 0;
  // Drops the current connection so that the next Write connects again.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Writes the messages in order, each as Write would (a datagram each on a packet sink), and
  // stops at the first that fails or goes short; a stream sink has then dropped its
  // connection, as after a failed Write. The socket sinks need one system call for up to 64
  // messages; this default makes one Write per message.
  virtual BatchResult WriteMessages(std::span<const std::string_view> msgs);
  // WriteMessages for messages in groups: the first ends before message ends[0], the next
  // before ends[1], and so on, the messages after the last end one more group. A sink with
  // a write limit (Unix) gives each group the whole limit, counted from when the group
  // before it has gone whole; this default is WriteMessages.
  virtual BatchResult WriteGroups(std::span<const std::string_view> msgs,
                                  std::span<const std::size_t> ends);
};

using ClientPtr = std::unique_ptr<Client>;

// The error kind the address choice gives up on at once. No sink here produces it.
const Error& ErrSocketTypeNotSupported();

// network "udp", "udp4", "udp6", "unix" or "auto" ("unix" when the address begins with '/',
// else "udp"). The dummy address gives the in-memory sink after emptying its buffer. Any
// other network is a programming error: a crash "unsupported network type: NETWORK".
[[nodiscard]] Result<ClientPtr> NewClient(std::string_view network, std::string_view address);
// A UDP socket bound to an ephemeral port on all local addresses, sending to the address
// ("host:port", "[v6]:port"), resolved once here.
[[nodiscard]] Result<ClientPtr> UDPClient(std::string_view network, std::string_view address);
// How long one Write (or WriteMessages, or each group of a WriteGroups) to the Unix sink may
// wait for the peer to take bytes before it fails with "write unix PATH: i/o timeout" (a peer
// that accepts and never reads); the connection is then dropped as after any failed write.
inline constexpr Duration kUnixWriteLimit = std::chrono::seconds(5);

// A Unix stream sink for the path; it connects in Write and never fails here. A write that
// waits for room ends at its limit, or at once when Close is called from another task
// ("write unix PATH: use of closed network connection").
ClientPtr UnixClient(std::string path, Duration write_limit = kUnixWriteLimit);

// The in-memory sink's process-wide buffer: returns what was written and empties it.
std::string TakeDummyBuffer();

// ---- Encoders ----

// One point of a sample as the encoders read it: telemetry::Observation without its own
// copy of the name. It points into the sample (or, for the self-metric, into the loop's
// name), so flattening a sample into a reused list allocates nothing.
struct ObservationView {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp = 0;
};

// "agents.NAME.metrics_sent.count" with the agent name made safe as one metric-name
// component; empty when the agent name is empty (no self-metric then).
std::string SelfMetricName(std::string_view agent);

// The sample's points as views into out (cleared first), in name order. With a
// non-empty self-metric name and at least one point, the self-metric (type 'c', the
// sample's point count) is added, replacing a point of the same name.
void flattenSample(const Sample& s, std::string_view self_name, std::vector<ObservationView>& out);
// How many points flattenSample gives for the sample.
std::size_t pointCount(const Sample& s, const std::string& self_name);

// Appends one TEXT line (without its line end). A type other than 'c', 'd', 'g', 't' is a
// programming error: a crash "unimplemented type" followed by the letter.
void encodeObservation(const ObservationView& o, std::string& buf);

// A BINARY message buffer of fixed capacity, made once and reused.
class Binbuf {
 public:
  explicit Binbuf(std::size_t capacity) : data_(capacity) {}
  std::size_t Capacity() const { return data_.size(); }
  std::size_t Size() const { return size_; }
  std::string_view View() const {
    return std::string_view(reinterpret_cast<const char*>(data_.data()), size_);
  }

 private:
  friend std::size_t encodeObservationsBinbuf(std::span<const ObservationView>, Binbuf&);
  std::vector<uint8_t> data_;
  std::size_t size_ = 0;
};

// Writes one BINARY message of as many observations, in order, as fit in the buffer's
// capacity, stopping at the first that does not fit (or whose name is longer than 255
// bytes). Returns how many it took; 0 (and an empty buffer) when not even the first fits.
// Host and second come from the first observation taken.
std::size_t encodeObservationsBinbuf(std::span<const ObservationView> obs, Binbuf& buf);

// The BINARY messages of one sample (or of a few, one after the other), back to back in one
// buffer that keeps its size from sample to sample: what repeated encodeObservationsBinbuf
// calls with a buffer of the limit's capacity give.
class Binbatch {
 public:
  explicit Binbatch(std::size_t limit) : limit_(limit) {}
  // Encodes every observation into messages of at most the limit each; false when one could
  // not begin a message, the rest of the observations then left out (as with a 0 from
  // encodeObservationsBinbuf).
  bool Fill(std::span<const ObservationView> obs) {
    Clear();
    return Append(obs);
  }
  // Fill for one more sample: its messages go after those already held.
  bool Append(std::span<const ObservationView> obs);
  void Clear();
  // Leaves out the first n messages held; those after them stay, in order.
  void DropFront(std::size_t n);
  // Clear, and gives back the buffer's storage.
  void Release();
  // The bytes of the messages held, and of the storage kept for them.
  std::size_t Bytes() const { return ends_.empty() ? 0 : ends_.back(); }
  std::size_t Capacity() const { return data_.capacity(); }
  std::span<const std::string_view> Messages() const { return msgs_; }
  // The record count of message i.
  std::size_t Records(std::size_t i) const { return records_[i]; }

 private:
  std::size_t limit_;
  std::vector<uint8_t> data_;
  std::vector<std::size_t> ends_;     // end offset of each message in data_
  std::vector<std::size_t> records_;  // record count of each message
  std::vector<std::string_view> msgs_;
};

// Leaves out the points whose names are longer than 255 bytes (a debug line and a count
// each): the record's one-byte length cannot frame them; the rest of the sample goes.
void dropLongNames(std::vector<ObservationView>& obs);
// Points left out so far by dropLongNames, process-wide.
uint64_t LongNamesSkipped();

// ---- Loggers ----

// A plain logger: whole lines with the line writer's header and no level part; Fatalln
// writes its line and ends the process with status 1.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line.
  virtual void Output(std::string_view msg) = 0;

  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    Output(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Println(const A&... a) {
    Output(text::Sprintln(a...));
  }
  template <typename... A>
  [[noreturn]] void Fatalln(const A&... a) {
    Output(text::Sprintln(a...));
    qn::Exit(1);
  }
};

// The process-wide line writer as a plain logger.
Logger& LineLogger();

// ---- Send loops ----

// What every loop is given. The sample queue and the clock outlive the loop.
struct LoopArgs {
  Chan<Sample>& samples;
  // The done queue, or none: gets the token 1 once, without blocking, when the loop ends
  // because the sample queue was closed and drained.
  Chan<int>* done = nullptr;
  std::string address;
  std::string agent;
  // None: nothing is logged.
  Logger* logger = nullptr;
  Clock* clock = nullptr;  // none: the real clock
};

// The TEXT loop, for packet sinks only (a stream sink is a crash "plain over unix socket not
// yet supported"). A sink that cannot be made ends the process through the logger's Fatalln
// ("unable to create client for" ...), or is a crash "unable to create client" without one.
void SendToAggregator(const LoopArgs& args);
// The BINARY loop: the paced loop on a packet sink, the stream loop otherwise.
void SendGobsToAggregator(const LoopArgs& args);

// The two BINARY loops over a sink owned (and closed) by the caller.
void sendGobsToAggregatorStream(Chan<Sample>& samples, Logger* logger, Client& sink,
                                std::string_view agent, Clock& clock);
void sendGobsToAggregatorPacket(Chan<Sample>& samples, Logger* logger, Client& sink,
                                std::string_view agent, Clock& clock);

// The paced loop's holding list and its release arithmetic (one task; no lock).
class pacer {
 public:
  static constexpr int64_t kTickNs = 29'000'000;     // the tick period
  static constexpr int64_t kWindowNs = 725'000'000;  // the sending window of a second

  struct Pending {
    Sample sample;
    std::size_t points;
  };

  bool Empty() const { return head_ == pending_.size(); }
  std::size_t Size() const { return pending_.size() - head_; }
  double Average() const { return average_; }
  int64_t SentCount() const { return sent_; }

  // Holds a sample of the current second back.
  void Hold(Sample s, std::size_t points) {
    queued_ += static_cast<int64_t>(points);
    pending_.push_back({std::move(s), points});
  }
  // Folds the points queued since the last update into the average.
  void UpdateAverage() {
    if (queued_ == 0) return;
    average_ = (static_cast<double>(queued_) + 14.0 * average_) / 15.0;
    queued_ = 0;
  }
  // A sample taken from the queue at now_ns (Unix nanoseconds), its points counted with the
  // self-metric: an earlier second goes at once; within the first 725 ms of its second it is
  // held; later, everything held goes first, the average takes in the points queued since its
  // last update, and then the sample goes. A sample sent is recycled.
  template <typename F>
  void OnSample(Sample s, std::size_t points, int64_t now_ns, F&& send) {
    if (static_cast<int64_t>(s.Timestamp) < now_ns / 1'000'000'000) {
      send(s);
      telemetry::Recycle(std::move(s));
    } else if (now_ns % 1'000'000'000 < kWindowNs) {
      Hold(std::move(s), points);
    } else {
      Release(true, Duration::zero(), send);
      UpdateAverage();
      send(s);
      telemetry::Recycle(std::move(s));
    }
  }
  // A 29 ms tick at now_ns: nothing in the first 29 ms of a second, everything after 725 ms,
  // else the share due by then.
  template <typename F>
  void OnTick(int64_t now_ns, F&& send) {
    int64_t ns = now_ns % 1'000'000'000;
    if (ns > kTickNs) Release(ns > kWindowNs, Duration(ns - kTickNs), send);
  }
  // Sends held samples through send(const Sample&), then recycles them: all of them, or the
  // share due after `elapsed` of the second's sending window (at least one).
  template <typename F>
  void Release(bool all, Duration elapsed, F&& send) {
    if (Empty()) return;
    if (all) {
      for (; head_ < pending_.size(); ++head_) {
        send(pending_[head_].sample);
        telemetry::Recycle(std::move(pending_[head_].sample));
      }
      compact();
      sent_ = 0;
      return;
    }
    int64_t target = partialTarget(elapsed);
    while (head_ < pending_.size()) {
      Pending& p = pending_[head_++];
      sent_ += static_cast<int64_t>(p.points);
      send(p.sample);
      telemetry::Recycle(std::move(p.sample));
      if (sent_ >= target) break;
    }
    compact();
  }
  // sent + min(quota, due) for a partial release after `elapsed`.
  int64_t partialTarget(Duration elapsed) const;

 private:
  void compact();

  std::vector<Pending> pending_;  // reused; [head_, end) is waiting, in arrival order
  std::size_t head_ = 0;
  int64_t sent_ = 0;
  int64_t queued_ = 0;
  double average_ = 100.0;
};

}  // namespace qn::core::aggregator
