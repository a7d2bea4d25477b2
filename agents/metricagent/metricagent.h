// The metric-agent framework: the framework's options, the one start-up call that turns the
// parsed configuration into a running agent shell (ConfigInit), the starter of every
// supervised task (GoRobust), the two feature records (InitFeatures), the aggregator sender
// (SendToAggregator) and the database connection loop (ConnectToDB).
//
// ConfigInit runs once on the start-up task, after the program's own options are
// registered into Cfg(); it returns when the shell stands or ends the process. The
// process-wide values it makes (API client, shared ticker, supervision settings, features)
// live for the whole process and are read without a lock afterwards; the option variables
// of Options() are only read after it returns (the entry routine's two rewrites excepted).
// ConnectToDB runs on the start-up task; its cancel queue may be closed from any task.
#pragma once

#include <re2/re2.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/link.h"
#include "agents/common/util.h"
#include "agents/features/features.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/signals/signals.h"
#include "agents/tags/tags.h"
#include "api-client/api_client.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/gob/gob.h"
#include "config/config.h"
#include "core/digest/digest.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "robustly/robustly.h"
#include "security-gateway/client/client.h"

namespace qn::agents::metricagent {

// The bound variables of the framework's options (their defaults as registered).
struct Settings {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds fault_interlude = std::chrono::seconds(120);
  double robust_rate = 1.0;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{{"/var/run/quarnell/qn-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/quarnell/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/quarnell";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/quarnell";
  std::chrono::nanoseconds event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";
};

// The process-wide option variables and the one option registry.
Settings& Options();
config::Config& Cfg();

// The database type word ("vuraz" for this agent): the credential type asked from the API
// and the "%t" placeholder of credentials-file. Set first thing by the entry routine.
void SetDBType(const std::string& word);
const std::string& DBType();

// The names hidden by the framework.
extern const std::vector<std::string> kHidden;

// Hides the framework's names, registers its 44 options bound to s (tag-delimiters bound to
// the digester's process-wide value) and marks api-token sensitive. Crashes with
// "Config not set" when the registry has no program name.
void Register(config::Config& cfg, Settings& s);

// ---- Values derived from options at start-up ----

// The query IDs whose sample text may be sent although sample text is off.
class sampleTextWhitelist {
 public:
  void Set(uint64_t id, bool allowed);
  bool Get(uint64_t id) const;
  void reset();

 private:
  mutable std::shared_mutex mu_;
  std::set<uint64_t> ids_;
};
sampleTextWhitelist& SampleTextWhitelist();

// The dynamic sample-text switch (false at start), switched only by the real-time signals.
common::AtomicBool& DynSampleText();

// Comments of sampled queries are collected (query-comment-pattern not empty), and the
// compiled pattern (null for "*" or empty).
bool CommentsEnabled();
const RE2* CommentPattern();

// The pattern filter made from query-whitelist-pattern and query-blacklist-pattern (null
// before start-up made it).
const queryagent::filter::pattern::PatternFilter* SamplePatternFilter();
// Makes it; the filter's error otherwise.
[[nodiscard]] Status setPatternFilter(const Settings& s);

// A query ID from its text: not exactly 16 characters and a decimal number other than 0,
// that number; otherwise the text read as a hexadecimal 64-bit number.
[[nodiscard]] Result<uint64_t> parseQueryID(std::string_view text);

// ---- The option steps, apart so that each can be checked; ConfigInit ends the process on
// their errors with the error's text ----

// The API's values applied as the weakest source "api"; dyn-sample-text is kept.
void applyAPIConfig(config::Config& cfg, Settings& s, const std::map<std::string, std::string>& v);
// max-sample-length and max-important-sample-length clamped into 1..63488, the important
// one raised to the other when below it.
void clampSampleLengths(int64_t& max_len, int64_t& max_important);
// "illegal value for --log-type: X" for anything but file, syslog and stderr.
[[nodiscard]] Status checkLogType(const std::string& type);
// The log file's path: log-dir joined with "<agent>_<host>.log".
std::string logFilePath(const std::string& dir, const std::string& agent, uint64_t host);
[[nodiscard]] Status checkTagsSyncMode(const std::string& mode);
// Fills the whitelist from the option; a piece that is no query ID stops the filling with
// the warning "Ignoring sample-text-whitelist due to error:" (IDs before it stay).
void fillSampleTextWhitelist(const std::string& option, sampleTextWhitelist& wl);
[[nodiscard]] Status setColumnStripping(const Settings& s);
// Sets CommentsEnabled and CommentPattern; "Invalid query-comment-pattern regexp %q : %v".
[[nodiscard]] Status setCommentPattern(const std::string& option);
// The sampling notice line ("" when none).
std::string samplingNotice(const Settings& s);
// Every "%h" replaced by the host ID, then every "%t" by the database type word.
std::string expandCredentialsPath(const std::string& path, uint64_t host, const std::string& type);
// "Invalid host-tags value %q in %v" for the first tag outside the host-tag pattern.
[[nodiscard]] Status checkHostTags(const std::vector<std::string>& tags);
// The configuration report's elements from the registry's current values.
api_client::ConfigElems configElems(config::Config& cfg);

// ---- Start-up ----

// Where the entry routine stores its shutdown hook before ConfigInit.
void SetShutdownHook(signals::ShutdownHook hook);

void ConfigInit(const std::string& build);

// The process-wide values made by ConfigInit (crash when asked for before).
api_client::Client& ApiClient();
core::polytick::Ticker& SharedTicker();
const robustly::RunOptions& RobustOptions();
// The security-gateway client's queries service for the sample sender, or none.
security_gateway::client::QueriesService* GatewayQueries();

// Starts fn under the crash-restart runner with the shared supervision settings; returns
// at once.
void GoRobust(std::function<void()> fn);

// The two feature records (null before InitFeatures).
features::FeaturePtr DBConnectionFeature();
features::FeaturePtr QuerySamplesFeature();

// Registers "DB Connection" and "Query Samples" and, with a ticker, starts the feature send
// loop under "FeatureSendLoop".
void InitFeatures(core::polytick::Ticker* ticker);

// Starts the aggregator sender (supervised) over the sample queue; it signals exited when
// the queue is closed and drained.
void SendToAggregator(const std::string& agent, Chan<core::telemetry::Sample>& samples,
                      Chan<int>* exited);

// What the real-time signal task does with one signal (50 off, 51 on).
void onRealtimeSignal(int sig);

// ---- Size metrics: top-N reduction and name cleaning ----

// One ranked entry of GetTopFloat.
struct sizeData {
  std::string name;
  double size = 0;
};

// The n largest values above 0 (ties by name in ascending byte order) and "other": the sum
// of every other value above 0, entries with an empty name included (present only when
// above 0; a ranked entry named "other" is folded into it). With rename, values above 0 are
// first summed under the names it gives. n = 0 keeps only "other"; a negative n counts as 0.
// An empty map comes back empty.
std::map<std::string, double> GetTopFloat(
    const std::map<std::string, double>& values,
    const std::function<std::string(const std::string&)>& rename, int64_t n);

// A metric-name component from outside text: trimmed of white space, scrubbed, with every
// run of digits folded into one '?' while digest-metrics is on; "_" when nothing is left.
std::string ObjectNameToMetricComponent(std::string_view text);
// The same with the digest-metrics setting given, for callers that name many objects at once
// and read the setting once for all of them.
std::string ObjectNameToMetricComponent(std::string_view text, bool digest_numbers);

// ---- Database connection loop ----

using Credentials = std::map<std::string, std::string>;

// What a database agent supplies to the connection loop.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::string HostType() = 0;
  [[nodiscard]] virtual Result<Credentials> SetupUser(const Credentials& creds,
                                                      const std::string& binding) = 0;
  struct Attempt {
    std::any handle;  // empty: no connection
    std::optional<Error> error;
    Credentials used;
  };
  virtual Attempt TryConnecting(const Credentials& creds, const std::string& binding) = 0;
};

struct Connection {
  std::any handle;
  Credentials used;
};

// The delays between credential fetches.
inline constexpr std::chrono::seconds kBackoff[] = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30),
    std::chrono::seconds(61)};

// Finds credentials, tries them and retries with back-off until a connection is made
// (returned) or cancel is closed or holds a token during a wait (none). With fetch-config
// off a failed attempt ends the process with status 2.
std::optional<Connection> ConnectToDB(Connector& connector, const Credentials& defaults,
                                      Chan<int>& cancel, Clock& clock = RealClock());

// The credentials file: one JSON object of texts, not empty. Its errors say where and how
// the file is malformed and never quote it (it may hold passwords).
[[nodiscard]] Result<Credentials> readCredentialsFile(const std::string& path);

// The shared ticker once ConfigInit has made it, else null (the shutdown hook may run before).
core::polytick::Ticker* SharedTickerIfMade();

// ---- Query samples from the sniffer ----

// Reads query-sample records from the sniffer's object stream, one at a time. The record's
// fields are matched by name; a kept field whose wire type does not fit or a record type
// sharing no field with the record fails the stream, as does broken framing. Only text
// plans are kept: a plan of any other type is passed over (walked by its type, so that
// definitions it brings are taken in) and the record comes without one.
//
// Memory: what one record holds (its texts, rule entries, internal map entries, counted as
// they are stored) is at most kRecordHoldPerByte times the stream bytes it took plus
// kRecordHoldSlack, and never more than kMaxRecordHold. Nothing is reserved for a declared
// count before its elements have arrived.
//
// A record past those bounds, or with a value out of range, is refused: it is walked to its
// end by its types, keeping nothing more of it, and Next fails with the code kRecordRefused;
// the stream goes on with the next record. Every other error ends the stream.
// Belongs to the connection's task.
class SampleReader {
 public:
  explicit SampleReader(gob::Reader& r);
  // The next record into out (reset first); "EOF" when the stream ends between records.
  [[nodiscard]] Status Next(api_client::QuerySample& out);

 private:
  struct Shape {
    std::vector<gob::TypeId> ids;  // wire field -> its type
    std::vector<int8_t> slots;     // wire field -> local field, -1 when unknown
  };
  [[nodiscard]] Result<const Shape*> shape(gob::TypeId id);
  [[nodiscard]] Result<const Shape*> nested(gob::TypeId id, bool rule);
  [[nodiscard]] Result<uint32_t> uint32Field(std::string_view name);
  [[nodiscard]] Status plan(api_client::QuerySample& out);
  template <typename F>
  [[nodiscard]] Status fields(const Shape& s, std::string_view record, F&& f);
  [[nodiscard]] Error wrongType(std::string_view record, std::string_view field, gob::TypeId id,
                                std::string_view want) const;

  // Counts n more bytes held by the record being read: false once the record is refused
  // (past the bounds now or before), when the bytes are not to be kept.
  [[nodiscard]] bool hold(size_t n);
  // Marks the record being read as refused; the first reason is the one given.
  void refuse(std::string_view what);

  gob::Decoder d_;
  std::unordered_map<gob::TypeId, Shape> samples_, rules_, explains_;
  uint64_t record_start_ = 0;     // stream offset the current record began at
  size_t held_ = 0;               // bytes the current record holds so far
  std::optional<Error> refused_;  // why the current record is refused, if it is
};

// The code of the error Next gives for a refused record.
inline constexpr char kRecordRefused[] = "query sample refused";

// The bounds on what one query-sample record may hold (see SampleReader). A record of texts
// holds about one byte per stream byte; a rule entry about 64 bytes for as few as one.
inline constexpr size_t kRecordHoldPerByte = 8;
inline constexpr size_t kRecordHoldSlack = 256u << 10;
inline constexpr size_t kMaxRecordHold = 2 * gob::kMaxMessageBytes;

// The buffer the handler reads a sniffer connection through.
inline constexpr size_t kSampleReadBuffer = 4096;
// Ticks between two summary lines of the query-sample sender.
inline constexpr int kSummaryTicks = 60;

using QuerySamplePtr = std::shared_ptr<api_client::QuerySample>;

// The sniffer link's socket: run-dir/<agent>_<host>/ipc.
std::string snifferSocketPath();

// Opens the passive sniffer link (check-in "connectToSniffer", tasks through GoRobust) with
// the handlers; gives its exit request and confirmation.
common::AgentLink ConnectToSniffer(std::vector<common::CommFunc> handlers);

// Reads records off one sniffer connection into the query-sample queue until the stream
// breaks, under the check-in "collectQuerySamples" ("Started", then "OK"/"Error" per
// record, "Exited"). Non-blocking mode never waits for room: a record that finds the queue
// full is discarded (one warning per run of discards, one line when records flow again), and
// so, in either mode, is a record the reader refuses; the connection goes on.
void CollectQuerySamples(const std::shared_ptr<common::UnixConn>& conn, Chan<QuerySamplePtr>& q,
                         bool blocking);
void handleSampleConn(const std::shared_ptr<common::UnixConn>& conn, Chan<QuerySamplePtr>& q,
                      bool blocking);

// One record off the queue without waiting, with the sample rules applied: the record (none
// when dropped or nothing waited), whether the queue is still open, whether to go on.
struct TryGetResult {
  QuerySamplePtr sample;
  bool open = true;
  bool more = false;
};
TryGetResult tryGetSample(Chan<QuerySamplePtr>& q);
// The text rules of a record that may be sent (permission, empty text, comment restriction);
// dyn is the dynamic sample-text switch as read for this record.
void applySampleRules(api_client::QuerySample& s, bool dyn);
// The block comments of a query text as the comment restriction sees them (the CQL dialect;
// a comment with no end adds nothing). Rewrites text.
std::string sampleComments(std::string& text);

// Moves texts, text plans and explain-error messages of the batch to the security gateway
// (none: nothing happens) and puts "QNSG:<id>" in place of each moved sample's text.
void preProcessSecGwSamples(std::vector<api_client::QuerySample>& batch,
                            security_gateway::client::QueriesService* gw);

// The query-sample sender: once per tick (and once after the tick queue closed) drains the
// queue, hands the batch to the gateway and posts it to the API; ends after the pass that
// found either queue closed.
void SendQuerySamplesToAPI(Chan<QuerySamplePtr>& q, Chan<Time>& ticks, checkin::State& state);
// The same with the clients given.
void sendQuerySamples(Chan<QuerySamplePtr>& q, Chan<Time>& ticks, checkin::State& state,
                      api_client::QueriesService& api,
                      security_gateway::client::QueriesService* gw);

// How long CtsCloser::Close waits for the link's confirmation. The link shuts its
// connections down and then waits only for its handlers, which wake on that shutdown, so the
// confirmation normally comes within milliseconds. The termination handler gives the whole
// shutdown 5.5 s; 5 s leaves the rest of the shutdown time to log the stuck link and finish.
inline constexpr Duration kCtsCloseLimit = std::chrono::seconds(5);

// Holds the sniffer link's exit request and confirmation once the link stands; Close ends
// the link and waits for it (nothing when nothing was stored). Safe from any task.
struct ctsChannels {
  std::shared_ptr<Signal> exitRequest;
  std::shared_ptr<Signal> exitCompleted;
};
class CtsCloser {
 public:
  explicit CtsCloser(Clock& clock = RealClock()) : clock_(clock) {}
  void Store(std::shared_ptr<Signal> exit_request, std::shared_ptr<Signal> exit_completed);
  // Closes the exit request and waits for the confirmation, for at most kCtsCloseLimit (on
  // the closer's clock) or until stop closes. True when the link confirmed or nothing was
  // stored; false when the wait ran out (with a warning) or was cancelled.
  bool Close(const Signal* stop = nullptr);

 private:
  Clock& clock_;
  std::mutex mu_;  // guards p_ only; never held while waiting
  std::shared_ptr<ctsChannels> p_;
};
std::shared_ptr<CtsCloser> NewCtsCloser(Clock& clock = RealClock());

namespace detail {
// Tests: records read by the sniffer-link handlers so far.
uint64_t samplesRead();
// Tests: the API client ConnectToDB and the features use, in place of the one ConfigInit
// makes (null puts that one back).
void SetApiClient(api_client::Client* client);
// Tests: the uptime seen by ConnectToDB (none: the process's uptime counter).
void SetUptime(std::function<uint32_t()> uptime);
// Tests: forgets the feature records and the first-connection flag.
void Reset();
void resetShell();
}  // namespace detail

}  // namespace qn::agents::metricagent
