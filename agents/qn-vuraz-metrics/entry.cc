// The entry routine, its queues and the shutdown hook.
#include "agents/checkin/checkin.h"
#include "agents/common/common.h"
#include "agents/dbagent/dbagent.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/faultwatch/tracker/tracker.h"
#include "agents/qn-vuraz-metrics/build_text.h"
#include "agents/qn-vuraz-metrics/faults.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"
#include "agents/sys/selfdiag.h"
#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics {

Settings& Options() {
  static Settings s;
  return s;
}

const std::string& BuildText() {
  static const std::string text(kBuildTextValue);
  return text;
}

queues::queues() {
  (void)sendToAggrExited.TrySend(1);
  (void)detectFaultsExited.TrySend(1);
}

void configInit() {
  config::Config& c = metricagent::Cfg();
  c.Name = kName;
  c.Version = kVersion;
  c.Synopsis = kSynopsis;
  c.ConfigFile = kConfigFile;
  c.EnvPrefix = kEnvPrefix;
  c.ParameterStorePrefix = "";
  c.Init();
  Settings& s = Options();
  c.Hide({"enable-cluster", "disable-pileup-detector", "send-faults", "top-size-limit"});
  c.Add(&s.enable_cluster, "enable-cluster",
        "Aggregate metrics from this node to the cluster it belongs");
  c.BoolVar(&s.disable_pileup_detector, "disable-pileup-detector", true,
            "Disable pile-up fault detector");
  c.BoolVar(&s.send_faults, "send-faults", true,
            "Send events to the API when we detect a new fault");
  c.Add(&s.size_metrics, "size-metrics", "Enables fetching keyspace/column size metrics");
  c.IntVar(&s.top_size_limit, "top-size-limit", 0, "DEPRECATED");
  c.DurationVar(&s.tgt_size_metrics_interval, "tgt-size-metrics-interval", std::chrono::seconds(67),
                "Sets the target refresh time for keyspace/column size metrics");

  metricagent::ConfigInit(BuildText());

  metricagent::Settings& o = metricagent::Options();
  o.binding.clear();
  if (!o.query_comment_pattern.empty()) o.disable_sampling_text = true;
}

bool shutdown(queues& q, core::polytick::Ticker* ticker, signals::Stage& stage) {
  // The sniffer link is ended on a task of its own, so that the steps below go on meanwhile.
  // A link that did not confirm its exit in time makes the shutdown unclean.
  auto severed = std::make_shared<Signal>();
  auto link_confirmed = std::make_shared<std::atomic<bool>>(true);
  Go("closeSnifferLink", [closer = q.connectToSnifferCloser, severed, link_confirmed] {
    link_confirmed->store(closer->Close());
    severed->Close();
  });

  if (ticker) {
    stage.Set("ticker");
    ticker->Stop();
  }
  q.cancelConnectToDB.Close();
  if (ticker) {
    const Signal& finished = ticker->FinishCh();
    WaitAny({&finished});
  }
  (void)q.detectFaultsExited.Recv();
  q.samples.Close();
  stage.Set("sendToAggrExited");
  (void)q.sendToAggrExited.Recv();
  stage.Set("connectionSevered");
  WaitAny({severed.get()});
  q.querySamples.Close();
  stage.Set("exitedConnectToDB");
  (void)q.exitedConnectToDB.Recv();
  return link_confirmed->load();
}

signals::ShutdownHook makeShutdownHook(queues& q) {
  return [&q](int, signals::Stage& stage) {
    return shutdown(q, metricagent::SharedTickerIfMade(), stage);
  };
}

namespace {
[[noreturn]] void blockForEver() {
  Signal never;
  for (;;) WaitAny({&never});
}

void run(int argc, char** argv) {
  metricagent::SetDBType(kDBType);

  // The queues live for the whole process.
  queues& q = *new queues();
  metricagent::SetShutdownHook(makeShutdownHook(q));

  metricagent::Cfg().SetArgs(argc, argv);
  configInit();

  const std::string agent = kName;
  const uint64_t host = dbagent::Options().host_id;
  core::polytick::Ticker& ticker = metricagent::SharedTicker();
  metricagent::InitFeatures(&ticker);

  // Lives for the whole process, like the queues.
  auto& faultTracker = *new faultwatch::tracker::Tracker{
      .NotifyDir = metricagent::Options().log_dir,
      .Interlude = std::chrono::duration_cast<Duration>(metricagent::Options().fault_interlude),
      .FaultFileName = agent + "-%s.fault",
      .Host = host,
      .AgentName = agent,
  };

  {
    auto sub = ticker.Subscribe("SendLoop");
    metricagent::GoRobust([sub, host] {
      checkin::SendLoop(host, sub->C(), [sub](Time t) { sub->SkipBefore(t); });
      sub->Unsubscribe();
    });
  }

  {
    auto dry = ticker.DrySubscribe("GetMissedMultiticks");
    core::polytick::Ticker* t = &ticker;
    metricagent::GoRobust([dry, t, &q, host, agent] {
      checkin::StatePtr state = checkin::Start("GetMissedMultiticks");
      checkin::ExitGuard guard(state);
      sys::GetMissedMultiticks(q.samples, host, agent, {t});
      dry->Unsubscribe();
    });
  }
  {
    auto sub = ticker.Subscribe("GetApiTraffic");
    metricagent::GoRobust([sub, &q, host, agent] {
      checkin::StatePtr state = checkin::Start("GetApiTraffic");
      checkin::ExitGuard guard(state);
      sys::GetApiTraffic(q.samples, host, agent, sub->C(), state);
      sub->Unsubscribe();
    });
  }

  (void)q.sendToAggrExited.TryRecv();
  metricagent::SendToAggregator(agent, q.samples, &q.sendToAggrExited);

  {
    auto sub = ticker.Subscribe("sendEvents");
    Duration resend =
        std::chrono::duration_cast<Duration>(metricagent::Options().event_resend_period);
    metricagent::GoRobust([sub, &q, resend] {
      checkin::StatePtr state = checkin::Start("sendEvents");
      checkin::ExitGuard guard(state);
      eventreporter::AddCommonType("Database Connection Error");
      eventreporter::EventsClient client(metricagent::ApiClient().Events);
      eventreporter::ReportEvents(client, q.events, sub->C(), resend, nullptr, RealClock(),
                                  [sub](Time t) { sub->SkipBefore(t); });
      sub->Unsubscribe();
    });
  }

  {
    common::AgentLink link = metricagent::ConnectToSniffer(
        {[&q](const std::shared_ptr<common::UnixConn>& conn, const Signal&) {
          metricagent::CollectQuerySamples(conn, q.querySamples, false);
          return common::CommFuncExitcode{0};
        }});
    q.connectToSnifferCloser->Store(link.exit_request, link.exit_confirm);
  }
  {
    auto sub = ticker.Subscribe("sendQuerySamplesToAPI");
    metricagent::GoRobust([sub, &q] {
      checkin::StatePtr state = checkin::Start("sendQuerySamplesToAPI");
      checkin::ExitGuard guard(state);
      metricagent::QuerySamplesFeature()->MirrorCheckin(*state);
      metricagent::SendQuerySamplesToAPI(q.querySamples, sub->C(), *state);
      sub->Unsubscribe();
    });
  }

  jolokia::cassaDBPtr db = connectToDB(q.cancelConnectToDB);
  q.exitedConnectToDB.Close();
  if (!db) blockForEver();

  registerCluster(*db, Options().enable_cluster.choice);

  Go("drainFaultNotifications", [&q] {
    while (q.faultNotifications.Recv()) {
    }
  });

  (void)checkin::Update("faultTracker.Start", "Started", "");
  {
    auto writer = ticker.Subscribe("faultTracker1");
    auto reader = ticker.Subscribe("faultTracker2");
    faultTracker.Start(writer, reader, q.faultsToSend, q.faultNotifications);
  }

  // The detectors run on the status poller's task; this task hands their events on. Lives
  // for the whole process, like the queues.
  auto& faults = *new faultPipeline(currentFaultSettings());
  (void)q.detectFaultsExited.TryRecv();
  metricagent::GoRobust([&q, &faults] {
    checkin::StatePtr state = checkin::Start("detectFaults");
    checkin::ExitGuard guard(state);
    detectFaults(faults, q.samples, q.events, q.faultsToSend);
    q.detectFaultsExited.Close();
  });

  {
    auto sub = ticker.Subscribe("getStatus");
    metricagent::GoRobust([sub, &q, &faults, db, host] {
      checkin::StatePtr state = checkin::Start("getStatus");
      checkin::ExitGuard guard(state);
      status::getStatus(q.samples, sub->C(), *db, &faults, *state, host);
      sub->Unsubscribe();
      faults.Close();
    });
  }
  startSizeMetrics(ticker, q.samples, db, host);

  blockForEver();
}
}  // namespace

void Main(int argc, char** argv) {
  BlockProcessSignals();
  IgnoreSigpipe();
  // Termination signals are taken from here on: start-up may block for a long time (a silent
  // API, a node that does not answer) and a signal must still end the process.
  signals::StartSignalTask(kName, kVersion);
  common::CatchPanic([&] { run(argc, argv); });
  blockForEver();
}

}  // namespace qn::agents::qn_vuraz_metrics
