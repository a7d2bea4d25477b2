// ConfigInit: the start-up of the agent shell, and the small starters that complete it.
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
#include "agents/common/common.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/options/options.h"
#include "agents/prof/prof.h"
#include "agents/sys/locking/locking.h"
#include "agents/sys/ps/ps.h"
#include "base/task/task.h"
#include "base/text/uri.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "security-gateway/client/client.h"
#include "xnet/http.h"

namespace qn::agents::metricagent {

namespace {
struct shell {
  std::mutex mu;  // guards the feature records and the test overrides
  signals::ShutdownHook hook;
  std::unique_ptr<api_client::Client> client;
  api_client::Client* client_override = nullptr;
  std::unique_ptr<core::polytick::Ticker> ticker;
  std::atomic<core::polytick::Ticker*> ticker_made{nullptr};
  std::shared_ptr<tags::Syncer> syncer;
  std::unique_ptr<tags::HostsClient> tags_client;
  std::unique_ptr<features::AgentsPublisher> publisher;
  robustly::RunOptions robust;
  features::FeaturePtr db_feature;
  features::FeaturePtr samples_feature;
  std::unique_ptr<security_gateway::client::Client> gateway;
};
shell& sh() {
  static shell s;
  return s;
}

// Pins every thread of the process to the processor the caller runs on, and puts each under
// the batch policy (same nice weight, no preemption on wake-up: a task woken by a tick or a
// reply runs once the thread that woke it sleeps, instead of switching back and forth with
// it); threads made later inherit both from their maker.
void restrictToOneProcessor() {
  int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &allowed)) {
        cpu = i;
        break;
      }
    if (cpu < 0) return;
  }
  CPU_SET(cpu, &set);
  // A thread under a real-time policy (set by an operator) keeps it.
  auto batch = [](int tid) {
    int policy = sched_getscheduler(tid);
    if (policy != SCHED_OTHER) return;
    sched_param param{};
    if (sched_setscheduler(tid, SCHED_BATCH, &param) != 0)
      log::Debugf("cannot set the batch policy of thread {}: {}", tid, std::strerror(errno));
  };
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      int tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      if (sched_setaffinity(tid, sizeof(set), &set) != 0)
        log::Debugf("cannot pin thread {}: {}", tid, std::strerror(errno));
      batch(tid);
    }
    closedir(d);
  }
  sched_setaffinity(0, sizeof(set), &set);
  batch(0);
}

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// The real-time signal task: one-slot queue filled by the signal waiter, read here.
void startRealtimeSignals() {
  auto queue = std::make_shared<Chan<int>>(1);
  Go("rtsignals.wait", [queue] {
    core::signals::HandleSignals({50, 51}, [queue](int sig) { (void)queue->TrySend(sig); });
  });
  Go("rtsignals", [queue] {
    while (auto sig = queue->Recv()) onRealtimeSignal(*sig);
  });
}
}  // namespace

void SetShutdownHook(signals::ShutdownHook hook) { sh().hook = std::move(hook); }

api_client::Client& ApiClient() {
  shell& s = sh();
  if (s.client_override) return *s.client_override;
  if (!s.client) throw Crash("API client used before ConfigInit");
  return *s.client;
}

core::polytick::Ticker& SharedTicker() {
  if (!sh().ticker) throw Crash("shared ticker used before ConfigInit");
  return *sh().ticker;
}

core::polytick::Ticker* SharedTickerIfMade() { return sh().ticker_made.load(); }

const robustly::RunOptions& RobustOptions() { return sh().robust; }

security_gateway::client::QueriesService* GatewayQueries() {
  return sh().gateway ? &sh().gateway->Queries : nullptr;
}

void GoRobust(std::function<void()> fn) {
  Go("robust", [fn = std::move(fn)] { (void)robustly::Run(fn, sh().robust); });
}

features::FeaturePtr DBConnectionFeature() {
  std::lock_guard l(sh().mu);
  return sh().db_feature;
}
features::FeaturePtr QuerySamplesFeature() {
  std::lock_guard l(sh().mu);
  return sh().samples_feature;
}

void onRealtimeSignal(int sig) {
  if (!Options().dyn_sample_text) return;
  if (sig != 50 && sig != 51) return;
  features::FeaturePtr f = QuerySamplesFeature();
  if (!f) {
    log::Printf("ignoring real-time signal {}: query samples are not set up yet", sig);
    return;
  }
  using features::ServiceState;
  using features::ServiceStateSeverity;
  if (sig == 50) {
    log::Println("Resetting dyn sample text");
    DynSampleText().Set(false);
    f->OverrideOkState(ServiceState::kInitializing, ServiceStateSeverity::kDefault, "");
    f->SetState(ServiceState::kInitializing);
    f->SetAttribute("dyn", "allowed");
  } else {
    log::Println("Enabling dyn sample text");
    f->OverrideOkState(ServiceState::kUninitialized, ServiceStateSeverity::kDefault, "");
    f->SetState(ServiceState::kInitializing);
    f->SetAttribute("dyn", "enabled");
    DynSampleText().Set(true);
  }
}

void InitFeatures(core::polytick::Ticker* ticker) {
  using features::ServiceState;
  using features::ServiceStateSeverity;
  const Settings& o = Options();
  auto db = features::Register("DB Connection", "DB Connection");
  db->SetState(ServiceState::kInitializing);
  auto qs = features::Register("Query Samples", "Query samples");
  qs->SetState(o.disable_sampling && !o.dyn_sample_text ? ServiceState::kDisabled
                                                        : ServiceState::kInitializing);
  qs->SetAttribute("default", o.disable_sampling        ? "disabled"
                              : o.disable_sampling_text ? "metadata"
                              : CommentsEnabled()       ? "comments"
                                                        : "enabled");
  if (o.dyn_sample_text) {
    qs->OverrideOkState(ServiceState::kInitializing, ServiceStateSeverity::kDefault, "");
    qs->SetAttribute("dyn", "allowed");
  } else {
    qs->SetAttribute("dyn", "forbidden");
  }
  qs->SetAttribute("sdv", sh().gateway ? "on" : "off");
  {
    std::lock_guard l(sh().mu);
    sh().db_feature = db;
    sh().samples_feature = qs;
  }
  if (!ticker) return;
  auto sub = ticker->Subscribe("FeatureSendLoop");
  std::string agent = Cfg().Name;
  uint64_t host = dbagent::Options().host_id;
  {
    std::lock_guard l(sh().mu);
    if (!sh().publisher)
      sh().publisher = std::make_unique<features::AgentsPublisher>(ApiClient().Agents);
  }
  features::ApiClient* pub = sh().publisher.get();
  GoRobust([sub, agent, host, pub] {
    features::SendLoop(agent, host, pub, sub->C(), [sub](Time t) { sub->SkipBefore(t); });
    sub->Unsubscribe();
  });
}

void SendToAggregator(const std::string& agent, Chan<core::telemetry::Sample>& samples,
                      Chan<int>* exited) {
  std::vector<std::string> uris = Options().aggr_uri.entries;
  bool binary = Options().aggr_bin_proto;
  GoRobust([uris, binary, agent, &samples, exited] {
    common::aggregator::SendToAggregator(uris, binary, agent, samples, exited);
  });
}

void ConfigInit(const std::string& build) {
  config::Config& cfg = Cfg();
  Settings& o = Options();
  dbagent::Settings& d = dbagent::Options();

  std::srand(static_cast<unsigned>(RealClock().Now().time_since_epoch().count()));

  Register(cfg, o);
  dbagent::ConfigInit(cfg, build);
  if (o.api_token.empty()) common::Fatalln(3, "api-token flag required.");

  restrictToOneProcessor();

  // Refused here rather than by every request later (a check-in failing every few seconds);
  // the reason never repeats the URI, which may hold a password.
  if (auto st = xnet::CheckRequestURL(o.api_uri); !st)
    common::Fatalln(1, "invalid api-uri:", st.error().message());
  api_client::SetApiURI(o.api_uri);
  sh().client = api_client::NewClient(o.api_token);
  api_client::Client& client = *sh().client;

  if (auto st = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st)
    common::Fatalln(4, "bad proxy:", st.error().message());

  const std::string& agent = cfg.Name;
  const uint64_t host = d.host_id;
  if (o.fetch_config) {
    auto values = client.Agents.GetConfig(host, agent);
    if (!values) common::Fatalln(7, "failed to get config from the API:", values.error().message());
    applyAPIConfig(cfg, o, *values);
  }

  clampSampleLengths(d.max_sample_length, d.max_important_sample_length);
  if (d.dry_run) client.SetReadOnly(true);

  action::SetApiClient(&client);
  action::SetHostID(host);
  {
    action::TimerOptions defaults;
    defaults.Stale = std::chrono::seconds(60);
    action::SetDefaultOptions(defaults);
  }

  // Log target.
  int level = log::GetLevel();
  if (auto st = checkLogType(o.log_type); !st) log::Fatal(st.error().message());
  if (o.log_type == "file") {
    log::logfile::Options lo;
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (auto st = log::UseLogfile(logFilePath(o.log_dir, agent, host), lo); !st)
      log::Fatal(st.error().message());
  } else if (o.log_type == "syslog") {
    if (auto st = log::UseSyslog(fmt::format("{}_{}", agent, host)); !st)
      log::Fatal(st.error().message());
  }
  log::SetLevel(level);
  client.SetLog(&api_client::ProcessLogger());

  // The /proc probes (namespace support, I/O counters, descriptor counting) run once, before
  // any task that inspects processes starts, whether or not a binding is set.
  sys::ps::Init();

  if (!options::IsSupervisorChild()) {
    if (auto st = sys::locking::LockProcess(o.lock_dir, fmt::format("{}_{}", agent, host)); !st) {
      std::fputs("another instance appears to be running\n", stderr);
      Exit(5);
    }
  }

  if (auto st = checkTagsSyncMode(o.tags_sync_mode); !st) log::Fatal(st.error().message());

  // A fixed line that tools read: "(binding )" stays as it is when no binding is set. The API
  // URI's password is masked as in request errors.
  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", agent,
              cfg.Version, host, o.binding, listText(o.aggr_uri.entries),
              text::MaskURIPassword(o.api_uri, "xxxxx"));

  startRealtimeSignals();

  // The signal task; until the start-up event goes out below, a signal ends the process at once.
  signals::StartSignalTask(agent, cfg.Version);

  if (o.fetch_config) {
    if (auto st = client.Agents.ReportConfig(host, agent, configElems(cfg)); !st)
      log::Warnf("can't report config to API: {}", st.error().message());
  }

  if (!o.profiling.empty()) {
    std::string what = o.profiling;
    api_client::Client* c = &client;
    Go("profiler", [c, host, agent, what] {
      if (auto st = prof::Profile(*c, host, agent, what); !st) log::Println(st.error().message());
    });
  }

  checkin::Setup(agent, cfg.Version, build, &client);
  checkin::Send(host);
  {
    // The shutdown event is armed before the start-up event goes out: once that request is on
    // its way the API may record it whatever becomes of the reply, so a signal from here on
    // sends the matching shutdown event. The hook is armed only once the start-up event has
    // returned: before, nothing it stops has started, and it would wait out the handler's
    // 5.5 s for a connection attempt that main has not reached.
    api_client::Client* c = &client;
    signals::ShutdownEventSender send_shutdown = [c, host](const std::string& msg) {
      checkin::SendShutdownEvent(*c, host, msg);
    };
    signals::Arm(send_shutdown, agent, cfg.Version, nullptr);
    checkin::SendStartupEvent(client, host, agent, cfg.Version);
    signals::Arm(std::move(send_shutdown), agent, cfg.Version, sh().hook);
  }

  sh().robust.RateLimit = o.robust_rate;
  sh().robust.Timeout = std::chrono::duration_cast<Duration>(o.robust_timeout);
  sh().robust.RetryDelay = Duration::zero();
  sh().robust.PrintStack = true;
  sh().robust.Logger = [](std::string_view line) { log::Warnln(std::string(line)); };

  fillSampleTextWhitelist(o.sample_text_whitelist, SampleTextWhitelist());

  if (!o.binding.empty()) {
    if (auto b = sys::ps::ParseBindings(o.binding, false)) {
      if (!sys::ps::SetupNetNamespace(b)) log::Fatalln("invalid binding namespace", o.binding);
      o.binding = b->GetBinds();
    }
  }

  core::digest::SetMaxDigestLength(o.max_digest_length);
  if (auto st = setColumnStripping(o); !st) log::Fatal(st.error().message());
  if (auto st = setCommentPattern(o.query_comment_pattern); !st) log::Fatal(st.error().message());
  if (std::string notice = samplingNotice(o); !notice.empty()) {
    log::Printf("{}", notice);
    if (!o.disable_sampling && !o.disable_sampling_text && !o.security_gateway.empty()) {
      security_gateway::client::SetBaseURI(o.security_gateway);
      sh().gateway = security_gateway::client::NewClient("");
    }
  }

  if (auto st = setPatternFilter(o); !st) log::Fatal(st.error().message());

  if (!o.credentials_file.empty())
    o.credentials_file = expandCredentialsPath(o.credentials_file, host, DBType());

  sh().ticker = core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), RealClock());
  sh().ticker_made.store(sh().ticker.get());
  sh().tags_client = std::make_unique<tags::HostsClient>(client.Hosts);
  sh().syncer = tags::NewSyncer(host, sh().ticker->Subscribe("TagSyncer"), sh().tags_client.get(),
                                o.tags_sync_mode);

  if (!o.host_tags.entries.empty()) {
    if (auto st = checkHostTags(o.host_tags.entries); !st) log::Fatal(st.error().message());
    log::Println("Host tagged as:", listText(o.host_tags.entries));
    auto source = sh().syncer->AddSource("HostTags");
    tags::TagsPayload p;
    for (const auto& t : o.host_tags.entries) p.Additions.push_back(api_client::Tag{t, ""});
    (void)source->TrySend(std::move(p));
    source->Close();
  }
}

namespace detail {
void SetApiClient(api_client::Client* client) {
  std::lock_guard l(sh().mu);
  sh().client_override = client;
}
void resetShell() {
  std::lock_guard l(sh().mu);
  sh().db_feature.reset();
  sh().samples_feature.reset();
}
}  // namespace detail

}  // namespace qn::agents::metricagent
