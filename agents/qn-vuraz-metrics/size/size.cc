// The size poller's ticks.
#include "agents/qn-vuraz-metrics/size/size.h"

#include <algorithm>
#include <memory>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "base/text/text.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics::size {
namespace {

using core::telemetry::Sample;

constexpr std::string_view kKeyspaceKey = "keyspace=";
constexpr std::string_view kScopeKey = "scope=";

// The value of key in an object name ("...,key=value,..."), or none without the key.
std::optional<std::string_view> keyValue(std::string_view name, std::string_view key) {
  size_t at = name.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = name.substr(at + key.size());
  return v.substr(0, v.find(','));
}

action::EwmaContext contextWith(Clock& clock, std::string what, std::string event_type,
                                std::shared_ptr<action::EventClient> events) {
  action::EwmaContext c = action::NewDefaultEWMAContext(clock);
  c.avg = std::make_shared<firstCappedAverage>(ewma::NewMovingAverage(),
                                               static_cast<double>(kMaxExpected.count()));
  c.Opts->MaxExpected = kMaxExpected;
  c.Opts->EvtTypeDone = std::move(event_type);
  c.Opts->client = std::move(events);
  c.Opts->MsgDone = [what = std::move(what)](Duration d) {
    return fmt::format("Poll time exceeded, lasting {}. Disabling {} size metrics", text::D(d),
                       what);
  };
  return c;
}

// A limit below 0 would size a list below zero: it counts as 0 (everything under "other").
int64_t checkedLimit(int64_t v, std::string_view option) {
  if (v >= 0) return v;
  log::Warnf("getSizeMetrics: {} is {}; counting it as 0", option, v);
  return 0;
}

class sizePoller {
 public:
  sizePoller(Chan<Sample>& samples, jolokia::cassaDB& db, checkin::State& state,
             const sizeSettings& s, int64_t interval)
      : samples_(samples),
        db_(db),
        state_(state),
        s_(s),
        interval_(interval),
        level_(columnLevel()),
        ctx_(columnContext(*s.clock, s.events)) {
    // Deliberately crossed: top-table-limit bounds the keyspace list and top-schema-limit
    // the table list, whatever their help texts say, as the metrics have always been cut.
    top_keyspaces_ = checkedLimit(s.top_table_limit, "top-table-limit");
    top_tables_ = checkedLimit(s.top_schema_limit, "top-schema-limit");
  }

  bool downgrade() {
    if (!column_) return false;
    column_ = false;
    level_ = keyspaceLevel();
    ctx_ = keyspaceContext(*s_.clock, s_.events);
    return true;
  }

  // One tick at second t; false when the poller gives up.
  bool tick(Ts t) {
    if (failures_ >= 5) {
      state_.Error("");
      log::Warn("getSizeMetrics: too many errors seen; exiting");
      return false;
    }
    uint64_t k = count_++;
    if (k % static_cast<uint64_t>(interval_) != 0) {
      if (last_) send(t);
      return true;
    }
    return poll(t);
  }

 private:
  bool poll(Ts t) {
    // Runs last, once the reply and the sums made from it are freed.
    jolokia::giveBackLarge give_back;
    sizeSums sums;
    {
      auto timer = ctx_.Start("Delay reading " + level_.word + " size");
      auto reply = db_.Request("read", level_.pattern);
      // Every read feeds the moving average, a failed one too.
      timer->Done();
      if (!reply) {
        state_.Error("");
        log::Warnln("getSizeMetrics", level_.word, "request failed:", reply.error());
        ++failures_;
        return true;
      }
      give_back.Note(reply->bytes);
      const text::Json& value = reply->value;
      size_t objects = value.is_object() ? value.size() : 0;
      if (objects > kMaxObjects) {
        state_.Ok();
        std::string old = level_.word;
        if (downgrade()) {
          log::Printf("getSizeMetrics got {} {}s, and the max is {}; downgrading to {}s", objects,
                      old, kMaxObjects, level_.word);
          return true;
        }
        log::Warnf("getSizeMetrics got {} {}s, and the max is {}; exiting", objects, old,
                   kMaxObjects);
        return false;
      }
      if (timer->Exceeded()) {
        // The timer has logged the slow average and raised its event.
        if (downgrade()) return true;
        state_.Error("");
        return false;
      }
      sums = sumObjects(value, level_.attr);
    }  // the reply goes here: the sample needs only the sums
    if (sums.keyspaces.empty()) return true;
    last_.emplace();
    last_->Host = s_.host_id;
    last_->Points = sizePoints(sums, top_keyspaces_, top_tables_);
    send(t);
    state_.Ok();
    failures_ = 0;
    return true;
  }

  // A fresh copy of the last sample at second t: what a reader does with it never reaches
  // the repeats. The queue is closed only after every ticker subscription has let go, so a
  // refused send can only mean shutdown.
  void send(Ts t) {
    Sample s = core::telemetry::Reuse(spares_);
    s.Host = last_->Host;
    s.Timestamp = t;
    s.Points = last_->Points;  // into the storage of a sample the reader handed back
    (void)samples_.Send(std::move(s));
  }

  Chan<Sample>& samples_;
  jolokia::cassaDB& db_;
  checkin::State& state_;
  const sizeSettings& s_;
  int64_t interval_;
  bool column_ = true;
  levelSettings level_;
  action::EwmaContext ctx_;
  int64_t top_keyspaces_ = 0;
  int64_t top_tables_ = 0;
  uint64_t count_ = 0;
  int failures_ = 0;
  std::optional<Sample> last_;
  // Samples the aggregator hands back once written: the copy of every tick reuses them.
  std::shared_ptr<Chan<Sample>> spares_ = std::make_shared<Chan<Sample>>(2);
};

}  // namespace

levelSettings columnLevel() {
  return {
      "column",
      "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,scope=*,type=ColumnFamily",
      "Count"};
}

levelSettings keyspaceLevel() {
  return {"keyspace",
          "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,type=Keyspace", "Value"};
}

action::EwmaContext columnContext(Clock& clock, std::shared_ptr<action::EventClient> events) {
  return contextWith(clock, "column", "Size Metrics Aborted", std::move(events));
}

action::EwmaContext keyspaceContext(Clock& clock, std::shared_ptr<action::EventClient> events) {
  return contextWith(clock, "keyspace", "", std::move(events));
}

void firstCappedAverage::Add(double x) {
  if (!seen_) {
    seen_ = true;
    x = std::min(x, cap_);
  }
  inner_->Add(x);
}

sizeSums sumObjects(const text::Json& value, const std::string& attr) {
  sizeSums out;
  if (!value.is_object()) return out;
  // One reading of the setting names every object of this reply.
  const bool digest = dbagent::Options().digest_metrics;
  for (const auto& [name, attrs] : value.items()) {
    if (!attrs.is_object() || attrs.size() != 1) continue;
    auto it = attrs.find(attr);
    if (it == attrs.end() || !it->is_number()) continue;
    double v = it->get<double>();
    if (!(v >= 1)) continue;
    auto ks = keyValue(name, kKeyspaceKey);
    if (!ks) continue;
    out.keyspaces[metricagent::ObjectNameToMetricComponent(*ks, digest)] += v;
    if (auto table = keyValue(name, kScopeKey))
      out.tables[metricagent::ObjectNameToMetricComponent(*table, digest)] += v;
  }
  return out;
}

core::telemetry::PointSet sizePoints(const sizeSums& sums, int64_t top_table_limit,
                                     int64_t top_schema_limit) {
  core::telemetry::PointSet points;
  auto add = [&](const char* prefix, const std::map<std::string, double>& top) {
    for (const auto& [component, v] : top)
      points.Set(prefix + component + ".total_length", v, core::telemetry::kGauge);
  };
  add("host.dbs.", metricagent::GetTopFloat(sums.keyspaces, nullptr, top_table_limit));
  add("host.tables.", metricagent::GetTopFloat(sums.tables, nullptr, top_schema_limit));
  return points;
}

void getSizeMetrics(Chan<Sample>& samples, Chan<Time>& ticks, jolokia::cassaDB& db,
                    bool column_level, checkin::State& state, const sizeSettings& settings) {
  // Whole seconds, the fraction dropped.
  int64_t interval = std::chrono::duration_cast<std::chrono::seconds>(settings.interval).count();
  if (interval < 1) {
    state.Error("");
    log::Warn("getSizeMetrics: invalid refresh interval; exiting");
    return;
  }
  sizePoller p(samples, db, state, settings, interval);
  if (!column_level) (void)p.downgrade();
  while (auto tick = ticks.Recv()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    if (!p.tick(static_cast<Ts>(secs))) return;
  }
}

}  // namespace qn::agents::qn_vuraz_metrics::size
