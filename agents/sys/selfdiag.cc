#include "agents/sys/selfdiag.h"

#include <chrono>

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
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent) + ".api.";
  uint64_t prev_bytes = 0, prev_requests = 0;
  while (auto t = ticks.Recv()) {
    api_client::Stats st = stats();
    Sample s;
    s.Host = host;
    s.Timestamp = unixSeconds(*t);
    s.Add(prefix + "total.req_count", static_cast<double>(st.requests), core::telemetry::kDerive);
    s.Add(prefix + "total.bytes_sent", static_cast<double>(st.bytes), core::telemetry::kDerive);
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
    for (const auto& [segment, bytes] : st.bytes_per_segment) {
      s.Add(prefix + ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
            core::telemetry::kDerive);
    }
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
  std::vector<int64_t> last(tickers.size(), 0);
  std::vector<bool> stopped(tickers.size(), false);
  size_t running = tickers.size();
  // A one-second ticker of our own: a late wake-up skips the seconds it missed.
  constexpr auto kSecond = std::chrono::seconds(1);
  // Scheduled on the monotonic clock, stamped with the wall clock.
  MonoTime next = clock.Mono() + kSecond;
  for (;;) {
    // A ticker's stop wakes the wait at once: shutdown waits for this subscription's release.
    const Signal* stop = nullptr;
    for (size_t i = 0; i < tickers.size() && !stop; ++i)
      if (!stopped[i]) stop = &tickers[i]->StopCh();
    const bool due = clock.Sleep(next - clock.Mono(), stop);
    const Time t = clock.Now();
    const MonoTime m = clock.Mono();
    if (due) {
      next += kSecond;
      if (next <= m) next = m + kSecond;
    }
    Sample s;
    s.Host = host;
    s.Timestamp = unixSeconds(t);
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      core::polytick::Ticker& tk = *tickers[i];
      int64_t total = tk.Dropped();
      if (!stopped[i]) {
        if (tk.Stopped()) {
          stopped[i] = true;
          if (--running == 0) return;
        }
        if (total != last[i]) {
          last[i] = total;
          for (const auto& [name, n] : tk.DroppedDetails()) {
            if (name == "ticker" || n == 0) continue;
            std::string safe = ScrubMetricNameComponent(name);
            if (safe.empty()) continue;
            s.Add("agents." + scrubbed + "." + safe + ".dropped_ticks", static_cast<double>(n),
                  core::telemetry::kGauge);
          }
        }
      }
      sum += total;
    }
    s.Add("agents." + scrubbed + ".dropped_ticks", static_cast<double>(sum),
          core::telemetry::kCount);
    if (out.Send(std::move(s)) != ChanStatus::kOk) return;
  }
}

}  // namespace qn::agents::sys
