// The sniffer link: the sample handler on each connection, the query-sample sender and its
// rules, and the closer the shutdown hook ends the link with.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/queryagent/queryagent.h"
#include "base/text/text.h"
#include "log/log.h"

namespace qn::agents::metricagent {

namespace {
constexpr char kCollectName[] = "collectQuerySamples";
std::atomic<uint64_t> g_samples_read{0};
}  // namespace

uint64_t detail::samplesRead() { return g_samples_read.load(); }

// ---- Closer ----

void CtsCloser::Store(std::shared_ptr<Signal> exit_request,
                      std::shared_ptr<Signal> exit_completed) {
  auto c = std::make_shared<ctsChannels>(
      ctsChannels{std::move(exit_request), std::move(exit_completed)});
  std::lock_guard<std::mutex> l(mu_);
  p_ = std::move(c);
}

bool CtsCloser::Close(const Signal* stop) {
  std::shared_ptr<ctsChannels> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = p_;
  }
  if (!c) return true;
  if (c->exitRequest) c->exitRequest->Close();
  if (!c->exitCompleted) return true;
  auto limit = clock_.After(kCtsCloseLimit);
  switch (WaitAny({c->exitCompleted.get(), limit.get(), stop})) {
    case 0:
      return true;
    case 1:
      log::Warnf("sniffer link did not confirm its exit within {}; shutting down without it",
                 text::FormatDuration(kCtsCloseLimit));
      return false;
    default:
      return false;  // cancelled by the caller
  }
}

std::shared_ptr<CtsCloser> NewCtsCloser(Clock& clock) { return std::make_shared<CtsCloser>(clock); }

// ---- Link and handler ----

std::string snifferSocketPath() {
  return fmt::format("{}/{}_{}/ipc", Options().run_dir, Cfg().Name, dbagent::Options().host_id);
}

common::AgentLink ConnectToSniffer(std::vector<common::CommFunc> handlers) {
  return common::ConnectAgents(
      snifferSocketPath(), "connectToSniffer", false,
      [](std::function<void()> fn) { GoRobust(std::move(fn)); }, std::move(handlers));
}

void CollectQuerySamples(const std::shared_ptr<common::UnixConn>& conn, Chan<QuerySamplePtr>& q,
                         bool blocking) {
  checkin::Update(kCollectName, "Started", "");
  handleSampleConn(conn, q, blocking);
  checkin::Update(kCollectName, "Exited", "");
}

void handleSampleConn(const std::shared_ptr<common::UnixConn>& conn, Chan<QuerySamplePtr>& q,
                      bool blocking) {
  gob::Reader reader([conn](char* p, size_t n) { return conn->Read(p, n); }, kSampleReadBuffer);
  SampleReader samples(reader);
  // Records lost since the last one queued: those that found the queue full and those the
  // reader refused.
  uint64_t discarded = 0;
  auto discard = [&discarded] {
    checkin::Update(kCollectName, "Error", "");
    if (discarded == 0) log::Warn("collectQuerySamples: cannot queue sample");
    ++discarded;
  };
  auto queued = [&discarded] {
    checkin::Update(kCollectName, "OK", "");
    if (discarded > 0) {
      log::Printf("collectQuerySamples: queued sample successfully after discarding {}", discarded);
      discarded = 0;
    }
  };
  for (;;) {
    auto s = std::make_shared<api_client::QuerySample>();
    if (Status st = samples.Next(*s); !st) {
      if (st.error().code() == kRecordRefused) {
        // Its bytes are read and the framing holds: only this record is lost.
        g_samples_read.fetch_add(1, std::memory_order_relaxed);
        log::Debugln("query sample refused:", st.error().message());
        discard();
        continue;
      }
      checkin::Update(kCollectName, "Error", "");
      log::Warnln("error reading sample:", st.error().message());
      return;
    }
    g_samples_read.fetch_add(1, std::memory_order_relaxed);
    if (Options().disable_sampling && !DynSampleText().Get()) {
      checkin::Update(kCollectName, "OK", "");
      continue;
    }
    if (blocking) {
      if (q.Send(std::move(s)) == ChanStatus::kClosed) return;
      queued();
      continue;
    }
    switch (q.TrySend(std::move(s))) {
      case ChanStatus::kOk:
        queued();
        break;
      case ChanStatus::kClosed:
        return;  // shutting down: nobody reads the queue any more
      default:
        discard();
        break;
    }
  }
}

// ---- Sender rules ----

std::string sampleComments(std::string& text) {
  core::digest::DigestResult r =
      core::digest::Digest(text, core::digest::kCollectComments | core::digest::kCQL);
  std::string c = std::move(r.comments);
  // A comment with no end runs over whatever follows it (data, for all anyone knows): only
  // the comments before it count.
  if (r.open_comment != std::string::npos) {
    c.resize(r.open_comment);
    if (c.size() <= 3) {
      c.clear();
    } else {
      c += "*/";
    }
  }
  return c;
}

void applySampleRules(api_client::QuerySample& s, bool dyn) {
  const Settings& o = Options();
  if (o.disable_sampling_text && !dyn && !SampleTextWhitelist().Get(s.Query)) {
    s.Text.clear();
    s.TextEmptyReason = "text-disabled";
    s.Truncated = false;
    return;
  }
  if (s.Text.empty() || s.Text == "/**/") {
    s.Text.clear();
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = "text-empty";
    s.Truncated = false;
    return;
  }
  if (o.query_comment_pattern.empty()) return;
  // The digest rewrites the text's buffer; the text is replaced below in every case.
  std::string comments = sampleComments(s.Text);
  if (comments.empty()) {
    s.Text.clear();
    s.TextEmptyReason = "comments-empty";
  } else if (const RE2* re = CommentPattern(); re == nullptr) {
    s.Text = std::move(comments);
  } else {
    re2::StringPiece m;
    if (!re->Match(comments, 0, comments.size(), RE2::UNANCHORED, &m, 1) || m.empty()) {
      s.Text.clear();
      s.TextEmptyReason = "comments-mismatch";
    } else {
      s.Text = queryagent::FrameCommentMatch(std::string_view(m.data(), m.size()));
    }
  }
  s.Truncated = false;
}

TryGetResult tryGetSample(Chan<QuerySamplePtr>& q) {
  QuerySamplePtr s;
  switch (q.TryRecv(s)) {
    case ChanStatus::kOk:
      break;
    case ChanStatus::kClosed:
      return {nullptr, false, false};
    default:
      return {nullptr, true, false};
  }
  const bool dyn = DynSampleText().Get();
  if (Options().disable_sampling && !dyn) return {nullptr, true, true};
  if (const auto* f = SamplePatternFilter(); f && !f->CanSample(s->Text))
    return {nullptr, true, true};
  applySampleRules(*s, dyn);
  return {std::move(s), true, true};
}

void preProcessSecGwSamples(std::vector<api_client::QuerySample>& batch,
                            security_gateway::client::QueriesService* gw) {
  if (!gw) return;
  std::vector<security_gateway::client::QuerySample> recs;
  std::vector<size_t> at;
  size_t bad_plans = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    api_client::QuerySample& s = batch[i];
    security_gateway::client::QuerySample g;
    bool moved = false;
    if (!s.Text.empty()) {
      g.Text = std::move(s.Text);
      s.Text.clear();
      moved = true;
    }
    if (s.Plan && s.Plan->is_string() && !s.Plan->get_ref<const std::string&>().empty()) {
      std::string plan = std::move(s.Plan->get_ref<std::string&>());
      s.Plan.reset();
      // The gateway takes a plan as raw JSON: one that is not a single JSON value would
      // fail the whole request, so it is dropped here and reaches neither side.
      if (nlohmann::json::accept(plan)) {
        g.Plan.text = std::move(plan);
        moved = true;
      } else {
        ++bad_plans;
      }
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError.reset();
      moved = true;
    }
    if (moved) {
      recs.push_back(std::move(g));
      at.push_back(i);
    }
  }
  if (bad_plans > 0) log::Warnf("SG: dropped {} query plans that are not valid JSON", bad_plans);
  if (recs.empty()) return;
  std::vector<const security_gateway::client::QuerySample*> ptrs;
  ptrs.reserve(recs.size());
  for (const auto& r : recs) ptrs.push_back(&r);
  auto reply = gw->SaveSamples(ptrs);
  const auto& ids = reply.value.SampleIds;
  if (reply.error || ids.size() != recs.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", recs.size(), ids.size(), ErrText(reply.error));
    return;
  }
  for (size_t k = 0; k < at.size(); ++k) batch[at[k]].Text = "QNSG:" + ids[k];
}

namespace {

// Leaves out the samples JSON cannot hold (a latency that is not a finite number), so that
// they do not fail the post of the others; one warning per batch names the first.
void dropUnwritable(std::vector<api_client::QuerySample>& batch) {
  size_t n = 0;
  uint64_t first = 0;
  double first_latency = 0;
  std::erase_if(batch, [&](const api_client::QuerySample& s) {
    if (std::isfinite(s.Latency)) return false;
    if (n++ == 0) {
      first = s.Query;
      first_latency = s.Latency;
    }
    return true;
  });
  if (n == 0) return;
  log::Warnf("{} query sample{} left out (first: query {}): json: unsupported value: {}", n,
             n == 1 ? "" : "s", first,
             std::isnan(first_latency) ? "NaN" : (first_latency > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

void sendQuerySamples(Chan<QuerySamplePtr>& q, Chan<Time>& ticks, checkin::State& state,
                      api_client::QueriesService& api,
                      security_gateway::client::QueriesService* gw) {
  int tick_count = 0;
  uint64_t sent = 0, bundles = 0;
  for (;;) {
    const bool ticks_open = ticks.Recv().has_value();
    std::vector<api_client::QuerySample> batch;
    bool queue_open = true;
    // A pass takes what was queued when it began, so that a producer faster than the rules
    // cannot keep one pass (and its batch) growing; the rest waits for the next tick.
    const size_t queued = q.Size();
    for (size_t taken = 0;;) {
      TryGetResult r = tryGetSample(q);
      if (r.sample) batch.push_back(std::move(*r.sample));
      if (!r.open) queue_open = false;
      if (!r.more) break;
      if (++taken >= queued) {
        // Closed with nothing left is what one more look would have found.
        if (q.Closed() && q.Size() == 0) queue_open = false;
        break;
      }
    }
    if (!queue_open) log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
    if (!batch.empty()) {
      dropUnwritable(batch);
      preProcessSecGwSamples(batch, gw);
      if (!batch.empty()) {
        if (Status st = api.AddSamples(batch); !st) {
          state.Error("");
          log::Warnf("error sending {} samples to API: {}", batch.size(), st.error().message());
        } else {
          state.Ok();
          sent += batch.size();
          ++bundles;
        }
      }
    }
    const bool last = !ticks_open || !queue_open;
    if (++tick_count >= kSummaryTicks || last) {
      if (sent != 0) log::Printf("sent {} query samples ({} bundles) to API", sent, bundles);
      sent = bundles = 0;
      tick_count = 0;
    }
    if (last) return;
  }
}

void SendQuerySamplesToAPI(Chan<QuerySamplePtr>& q, Chan<Time>& ticks, checkin::State& state) {
  sendQuerySamples(q, ticks, state, ApiClient().Queries, GatewayQueries());
}

}  // namespace qn::agents::metricagent
