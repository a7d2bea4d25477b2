// The entry package of qn-vuraz-metrics: the program's identity and its six options, the
// queues of the running system, the shutdown hook, the start order of every task, the
// database connector for the Jolokia bridge and the cluster registration.
//
// Main runs on the start-up thread and never returns: the process ends through the
// termination handler (status 0), a fatal exit of a start-up step, or the top-level crash
// catcher (status 125). The queues are made once and live for the whole process; the hook
// runs on the termination handler's cleanup task, concurrently with Main, and shares only
// the queues and the shared ticker with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/metricagent/metricagent.h"
#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "agents/qn-vuraz-metrics/size/size.h"
#include "agents/qn-vuraz-metrics/status/status.h"
#include "agents/signals/signals.h"
#include "api-client/records.h"
#include "base/chan/chan.h"
#include "config/config.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace qn::agents::qn_vuraz_metrics {

inline constexpr char kName[] = "qn-vuraz-metrics";
inline constexpr char kVersion[] = "1.7.921";
// The usage text's first line reads "qn-vuraz-metrics is " and this.
inline constexpr char kSynopsis[] =
    "the monitoring agent of one Cassandra node: it reads the node's metrics through its "
    "Jolokia bridge every second and sends them to the local aggregator and the Quarnell API";
inline constexpr char kConfigFile[] =
    "/etc/quarnell/qn-vuraz-metrics.conf,/etc/quarnell/global.conf";
inline constexpr char kEnvPrefix[] = "QN";
inline constexpr char kDBType[] = "vuraz";

// The capacity of the two fault queues.
inline constexpr size_t kFaultQueueCapacity = 5;

// The program's own options.
struct Settings {
  config::StringChoose enable_cluster = config::NewStringChoose("false", {"true", "auto"});
  bool disable_pileup_detector = true;
  bool send_faults = true;
  config::StringChoose size_metrics = config::NewStringChoose("all", {"keyspace", "no"});
  int64_t top_size_limit = 0;
  std::chrono::nanoseconds tgt_size_metrics_interval = std::chrono::seconds(67);
};
Settings& Options();

// The build text: "# Built <time> with <compiler> for <target> <40-hex revision>".
const std::string& BuildText();

// Presets the identity, registers the six options, runs the framework's ConfigInit, then
// empties binding and turns disable-sampling-text on when a comment pattern is set.
void configInit();

// The queues of the running system.
struct queues {
  queues();
  Chan<core::telemetry::Sample> samples{400};
  Chan<std::shared_ptr<api_client::QuerySample>> querySamples{256};
  Chan<api_client::Event> events{40};
  Chan<api_client::Event> faultsToSend{kFaultQueueCapacity};
  Chan<api_client::Event> faultNotifications{kFaultQueueCapacity};
  Chan<int> sendToAggrExited{1};  // made holding one token
  Chan<int> cancelConnectToDB{0};
  Chan<int> exitedConnectToDB{0};
  // Empty until the sniffer link stands; the shutdown hook ends the link through it.
  std::shared_ptr<metricagent::CtsCloser> connectToSnifferCloser = metricagent::NewCtsCloser();
  Chan<int> detectFaultsExited{1};  // made holding one token
};

// The shutdown hook over the queues; the ticker is taken when the hook runs (none yet when
// the signal came before it was made). True when every step completed.
bool shutdown(queues& q, core::polytick::Ticker* ticker, signals::Stage& stage);
signals::ShutdownHook makeShutdownHook(queues& q);

// The connector of the Jolokia bridge.
class driver final : public metricagent::Connector {
 public:
  std::string HostType() override;
  [[nodiscard]] Result<metricagent::Credentials> SetupUser(const metricagent::Credentials& creds,
                                                           const std::string& binding) override;
  Attempt TryConnecting(const metricagent::Credentials& creds, const std::string& binding) override;
};

// The default credentials: the bridge on the loopback address.
metricagent::Credentials defaultCredentials();

// ConnectToDB with a driver; none when the attempt was cancelled.
jolokia::cassaDBPtr connectToDB(Chan<int>& cancel, Clock& clock = RealClock());

// Reads the node's cluster name and sets the host's cluster in the API.
void registerCluster(jolokia::cassaDB& db, const std::string& enable_cluster);

// Starts a supervised task body (GoRobust in the program).
using Starter = std::function<void(std::function<void()>)>;

// Unless size-metrics is "no" (then false): subscribes "getSizeMetrics" to the ticker and
// starts the size poller through go, with a check-in of that name, at column level when
// size-metrics is "all".
bool startSizeMetrics(core::polytick::Ticker& ticker, Chan<core::telemetry::Sample>& samples,
                      jolokia::cassaDBPtr db, uint64_t host,
                      const Starter& go = metricagent::GoRobust);

// The entry routine. Never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace qn::agents::qn_vuraz_metrics
