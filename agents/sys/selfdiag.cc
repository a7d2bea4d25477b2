#include "agents/sys/selfdiag.h"

#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace qn::agents::sys {

using core::telemetry::Sample;
using core::telemetry::ScrubMetricNameComponent;

namespace {

Ts unixSeconds(Time t) {
  return static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

namespace detail {

void GetApiTraffic(Chan<Sample>& out, uint64_t host, const std::string& agent, Chan<Time>& ticks,
                   const checkin::StatePtr& state,
                   const std::function<api_client::Stats()>& stats) {
  // Names are made once: the two totals here, a segment's when it first shows up.
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent) + ".api.";
  const std::string requests_name = prefix + "total.req_count";
  const std::string bytes_name = prefix + "total.bytes_sent";
  // (segment, metric name) in the segments' order; counters are never removed, so the list
  // is remade only when a new segment comes.
  std::vector<std::pair<std::string, std::string>> segments;
  auto spares = std::make_shared<Chan<Sample>>(2);
  uint64_t prev_bytes = 0, prev_requests = 0;
  while (auto t = ticks.Recv()) {
    api_client::Stats st = stats();
    bool same = st.bytes_per_segment.size() == segments.size();
    if (same) {
      std::size_t i = 0;
      for (const auto& kv : st.bytes_per_segment)
        if (kv.first != segments[i++].first) {
          same = false;
          break;
        }
    }
    if (!same) {
      segments.clear();
      for (const auto& kv : st.bytes_per_segment)
        segments.emplace_back(kv.first,
                              prefix + ScrubMetricNameComponent(kv.first) + ".bytes_sent");
    }
    Sample s = core::telemetry::Reuse(spares);
    s.Host = host;
    s.Timestamp = unixSeconds(*t);
    s.Add(requests_name, static_cast<double>(st.requests), core::telemetry::kDerive);
    s.Add(bytes_name, static_cast<double>(st.bytes), core::telemetry::kDerive);
    if (st.bytes > prev_bytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(st.bytes - prev_bytes),
            core::telemetry::kCount);
      prev_bytes = st.bytes;
    }
    if (st.requests > prev_requests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(st.requests - prev_requests),
            core::telemetry::kCount);
      prev_requests = st.requests;
    }
    std::size_t i = 0;
    for (const auto& kv : st.bytes_per_segment)
      s.Add(segments[i++].second, static_cast<double>(kv.second), core::telemetry::kDerive);
    if (out.Send(std::move(s)) != ChanStatus::kOk) return;
    if (state) state->Ok();
  }
}

}  // namespace detail

void GetApiTraffic(Chan<Sample>& out, uint64_t host, const std::string& agent, Chan<Time>& ticks,
                   const checkin::StatePtr& state) {
  detail::GetApiTraffic(out, host, agent, ticks, state, [] { return api_client::GetStats(); });
}

void GetMissedMultiticks(Chan<Sample>& out, uint64_t host, const std::string& agent,
                         const std::vector<core::polytick::Ticker*>& tickers, Clock& clock) {
  const std::string scrubbed = ScrubMetricNameComponent(agent);
  const std::string total_name = "agents." + scrubbed + ".dropped_ticks";
  // A subscriber's point name, made the first time it is needed ("" when the name is empty
  // once made safe).
  std::map<std::string, std::string, std::less<>> names;
  std::vector<int64_t> last(tickers.size(), 0);
  std::vector<bool> stopped(tickers.size(), false);
  size_t running = tickers.size();
  // Each ticker's ticks: the seconds are reported as the first running ticker delivers them,
  // on a thread that its tick wakes anyway, rather than on a timer of our own. A second
  // whose tick is overdue (a stalled ticker) is reported on our own deadline, and so on
  // every second until ticks come again; a late tick of a second reported already, or of
  // one before it (stamped before our deadline came, taken only after it), is passed over,
  // so no second gives two samples and the samples never go back.
  std::vector<std::shared_ptr<Chan<Time>>> beats;
  beats.reserve(tickers.size());
  for (core::polytick::Ticker* tk : tickers) beats.push_back(tk->Watch());
  constexpr auto kSecond = std::chrono::seconds(1);
  constexpr auto kOverdue = std::chrono::milliseconds(500);
  auto spares = std::make_shared<Chan<Sample>>(2);
  // Scheduled on the monotonic clock, stamped with the wall clock.
  size_t cur = 0;  // the first ticker still running
  MonoTime next =
      clock.Mono() + kSecond + (beats.empty() || !beats[0] ? Duration::zero() : kOverdue);
  Ts reported = 0;  // the second of the last sample
  for (;;) {
    while (cur < tickers.size() && stopped[cur]) ++cur;
    // A ticker's stop wakes the wait at once: shutdown waits for this subscription's release.
    Chan<Time>* beat = cur < tickers.size() ? beats[cur].get() : nullptr;
    const Signal* stop = cur < tickers.size() ? &tickers[cur]->StopCh() : nullptr;
    const size_t woke = clock.WaitAnyUntil({beat, stop}, next);
    Time t;
    if (woke == 0) {
      Time tick;
      const ChanStatus got = beat->TryRecv(tick);
      if (got == ChanStatus::kEmpty) continue;
      if (got == ChanStatus::kOk) {
        if (unixSeconds(tick) <= reported) continue;
        next = clock.Mono() + kSecond + kOverdue;
        t = tick;
      } else {
        t = clock.Now();  // closed: the ticker stopped, as a stop wake-up
      }
    } else {
      t = clock.Now();
      if (woke == 2) {
        const MonoTime m = clock.Mono();
        next += kSecond;
        if (next <= m) next = m + kSecond;
      }
    }
    Sample s = core::telemetry::Reuse(spares);
    s.Host = host;
    s.Timestamp = unixSeconds(t);
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      core::polytick::Ticker& tk = *tickers[i];
      int64_t total = tk.Dropped();
      if (!stopped[i]) {
        if (tk.Stopped()) {
          stopped[i] = true;
          beats[i].reset();
          if (--running == 0) return;
        }
        if (total != last[i]) {
          last[i] = total;
          for (const auto& [name, n] : tk.DroppedDetails()) {
            if (name == "ticker" || n == 0) continue;
            auto it = names.find(name);
            if (it == names.end()) {
              std::string safe = ScrubMetricNameComponent(name);
              it = names
                       .emplace(name, safe.empty()
                                          ? std::string()
                                          : "agents." + scrubbed + "." + safe + ".dropped_ticks")
                       .first;
            }
            if (it->second.empty()) continue;
            s.Add(it->second, static_cast<double>(n), core::telemetry::kGauge);
          }
        }
      }
      sum += total;
    }
    s.Add(total_name, static_cast<double>(sum), core::telemetry::kCount);
    reported = s.Timestamp;
    if (out.Send(std::move(s)) != ChanStatus::kOk) return;
  }
}

}  // namespace qn::agents::sys
