// The TEXT and BINARY encoders and sample flattening.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/task/task.h"
#include "core/aggregator/aggregator.h"
#include "log/log.h"

namespace qn::core::aggregator {
namespace {

// Only a process-wide counter, read by LongNamesSkipped, so relaxed ordering is enough.
std::atomic<uint64_t> g_long_names_skipped{0};

// Plain decimal, never an exponent, with the fewest digits that read back as v.
void appendNumber(double v, std::string& buf) {
  if (std::isnan(v)) {
    buf.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char tmp[400];  // the longest fixed form (-1.8e308 written out) is 310 bytes
  // Fixed format without a precision gives the shortest digits that round-trip and never an
  // exponent. For example 0.1+0.2 gives 0.30000000000000004 and -0.0 gives "-0".
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  buf.append(tmp, r.ptr);
}

// Stores the low n bytes of v, most significant first, and discards higher bits. For example v=27
// and n=2 gives 00 1b.
void putBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

std::string SelfMetricName(std::string_view agent) {
  if (agent.empty()) return {};
  return fmt::format("agents.{}.metrics_sent.count", telemetry::ScrubMetricNameComponent(agent));
}

void flattenSample(const Sample& s, std::string_view self_name, std::vector<ObservationView>& out) {
  out.clear();
  // The self-metric is added only to a non-empty sample and only when a name is given.
  bool self = !s.Points.empty() && !self_name.empty();
  // The count is taken before the self-metric is added, so a sample of two points reports 2. A
  // replaced point of the same name counts among them.
  double self_value = static_cast<double>(s.Points.size());
  bool replaced = false;
  for (const auto& sp : s.Points) {
    if (self && sp.Name == self_name) {
      out.push_back({s.Host, self_name, self_value, telemetry::kCount, s.Timestamp});
      replaced = true;
      continue;
    }
    out.push_back({s.Host, sp.Name, sp.Value, sp.Type, s.Timestamp});
  }
  if (self && !replaced)
    out.push_back({s.Host, self_name, self_value, telemetry::kCount, s.Timestamp});
}

std::size_t pointCount(const Sample& s, const std::string& self_name) {
  std::size_t n = s.Points.size();
  // Must agree with flattenSample: a point already named like the self-metric is replaced, so it
  // adds nothing.
  if (n > 0 && !self_name.empty() && !s.Points.contains(self_name)) ++n;
  return n;
}

void encodeObservation(const ObservationView& o, std::string& buf) {
  // A host of 0 drops the host part of the line.
  if (o.Host != 0) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, r.ptr);
    buf.push_back(' ');
  }
  buf.append(o.Name);
  buf.push_back(' ');
  switch (o.Type) {
    case telemetry::kCount:
    case telemetry::kDerive:
    case telemetry::kGauge:
      appendNumber(o.Value, buf);
      break;
    case telemetry::kTimer:
      // Timers are divided by 1000 and suffixed, so 2500 becomes "2.5us".
      appendNumber(o.Value / 1000.0, buf);
      buf.append("us");
      break;
    default:
      throw Crash(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(o.Type));
}

namespace {

// One BINARY message into p (cap bytes): the count of observations taken and, in size, the
// message's length; 0 and 0 when not even the first fits.
std::size_t encodeMessage(std::span<const ObservationView> obs, uint8_t* p, std::size_t cap,
                          std::size_t& size) {
  size = 0;
  std::size_t total = kBinaryHeaderSize;
  std::size_t taken = 0;
  for (const auto& o : obs) {
    // A longer name cannot be framed; the loops leave such points out before encoding.
    if (o.Name.size() > kMaxBinaryName) break;
    // Each record takes 10 bytes (8 for the value, one type byte, one length byte) plus its name.
    // One point named "x" makes 16+10+1 = 27 bytes.
    if (total + 10 + o.Name.size() > cap) break;
    // The count field is 16 bits; no message of the sizes used comes near it.
    if (taken == 0xffff) break;
    total += 10 + o.Name.size();
    ++taken;
  }
  // When nothing fits, size stays 0 and no byte is written.
  if (taken == 0) return 0;
  putBE(p, total, 2);
  putBE(p + 2, taken, 2);
  // The timestamp keeps only its low 32 bits here.
  putBE(p + 4, obs[0].Host, 8);
  putBE(p + 12, obs[0].Timestamp, 4);
  p += kBinaryHeaderSize;
  for (std::size_t i = 0; i < taken; ++i) {
    const auto& o = obs[i];
    uint64_t bits;
    // Copies the bit pattern of the double so it can be written big-endian.
    std::memcpy(&bits, &o.Value, sizeof bits);
    putBE(p, bits, 8);
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    if (!o.Name.empty()) std::memcpy(p + 10, o.Name.data(), o.Name.size());
    p += 10 + o.Name.size();
  }
  size = total;
  return taken;
}

}  // namespace

std::size_t encodeObservationsBinbuf(std::span<const ObservationView> obs, Binbuf& buf) {
  return encodeMessage(obs, buf.data_.data(), buf.Capacity(), buf.size_);
}

void Binbatch::Clear() {
  ends_.clear();
  records_.clear();
  msgs_.clear();
}

void Binbatch::DropFront(std::size_t n) {
  n = std::min(n, ends_.size());
  if (n == 0) return;
  const std::size_t cut = ends_[n - 1];
  // Shifts the kept bytes to the front and lowers each end offset by cut. The views are rebuilt
  // because they pointed at the old positions.
  std::memmove(data_.data(), data_.data() + cut, Bytes() - cut);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t& e : ends_) e -= cut;
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
  msgs_.clear();
  const char* base = reinterpret_cast<const char*>(data_.data());
  std::size_t start = 0;
  for (std::size_t end : ends_) {
    msgs_.emplace_back(base + start, end - start);
    start = end;
  }
}

void Binbatch::Release() {
  Clear();
  // Swapping with an empty vector frees the storage, which clear alone would keep.
  std::vector<uint8_t>().swap(data_);
}

bool Binbatch::Append(std::span<const ObservationView> obs) {
  msgs_.clear();
  std::size_t used = ends_.empty() ? 0 : ends_.back();
  bool whole = true;
  while (!obs.empty()) {
    // Room for a full-limit message at used. A resize may move data_, so the views are made only
    // after the loop.
    if (data_.size() < used + limit_) data_.resize(used + limit_);
    std::size_t size;
    std::size_t n = encodeMessage(obs, data_.data() + used, limit_, size);
    // The messages already encoded stay. The unencoded rest of obs is left out, and false is
    // returned.
    if (n == 0) {
      whole = false;
      break;
    }
    used += size;
    ends_.push_back(used);
    records_.push_back(n);
    obs = obs.subspan(n);
  }
  // The views are made once the buffer has stopped growing.
  const char* base = reinterpret_cast<const char*>(data_.data());
  std::size_t start = 0;
  for (std::size_t end : ends_) {
    msgs_.emplace_back(base + start, end - start);
    start = end;
  }
  return whole;
}

uint64_t LongNamesSkipped() { return g_long_names_skipped.load(std::memory_order_relaxed); }

void dropLongNames(std::vector<ObservationView>& obs) {
  auto keep = obs.begin();
  // Keeps the surviving points in their order while compacting in place.
  for (auto it = obs.begin(); it != obs.end(); ++it) {
    if (it->Name.size() <= kMaxBinaryName) {
      *keep++ = *it;
      continue;
    }
    g_long_names_skipped.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("aggregator: point left out of the binary message: name of {} bytes: {}...",
                it->Name.size(), it->Name.substr(0, 64));
  }
  obs.erase(keep, obs.end());
}

}  // namespace qn::core::aggregator
