// The framework's options and the option steps of start-up.
#include <cerrno>
#include <charconv>
#include <mutex>

#include "agents/metricagent/metricagent.h"
#include "base/task/task.h"
#include "base/text/text.h"
#include "log/log.h"

namespace qn::agents::metricagent {

namespace {
std::string& dbType() {
  static std::string word;
  return word;
}

struct commentState {
  bool enabled = false;
  std::unique_ptr<RE2> pattern;
};
commentState& comments() {
  static commentState c;
  return c;
}

// The tag-delimiters option over the digester's process-wide value.
class delimitersValue final : public config::Value {
 public:
  Status Set(std::string_view text) override { return core::digest::TagDelimiters().Set(text); }
  std::string String() const override { return core::digest::TagDelimiters().String(); }
};
delimitersValue& delimiters() {
  static delimitersValue v;
  return v;
}

const RE2& hostTagPattern() {
  static const RE2 re("^[0-9A-Za-z.,:_#-]+$");
  return re;
}

// The list form of a text list: its entries between square brackets, blank-separated.
std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}
}  // namespace

Settings& Options() {
  static Settings s;
  return s;
}

config::Config& Cfg() {
  static config::Config c;
  return c;
}

void SetDBType(const std::string& word) { dbType() = word; }
const std::string& DBType() { return dbType(); }

const std::vector<std::string> kHidden = {"robust-rate",
                                          "robust-timeout",
                                          "fetch-config",
                                          "profiling",
                                          "pid-dir",
                                          "override-os-certs",
                                          "skip-certs",
                                          "sample-batch-size",
                                          "strip-columns-regexp",
                                          "strip-columns-regexp-insert",
                                          "strip-columns-regexp-select",
                                          "strip-columns-regexp-update",
                                          "security-gateway",
                                          "dry-run"};

void Register(config::Config& c, Settings& s) {
  if (c.Name.empty()) throw Crash("Config not set");
  std::string query_name = c.Name;
  if (auto at = query_name.find("metrics"); at != std::string::npos)
    query_name.replace(at, 7, "query");

  c.Hide(kHidden);
  c.StringVar(&s.credentials_file, "credentials-file", "",
              "JSON DB credentials file. If present, agent will use it instead of API. Supported "
              "placeholders: %h host number, %t host type");
  c.BoolVar(&s.aggr_bin_proto, "aggr-bin-proto", true,
            "Use the binary protocol when sending to qn-aggregator");
  c.IntVar(&s.sample_batch_size, "sample-batch-size", 0, "DEPRECATED");
  c.DurationVar(&s.fault_duration, "fault-duration", std::chrono::seconds(15),
                "How long to gather extra data when there is a fault");
  c.DurationVar(&s.fault_interlude, "fault-interlude", std::chrono::seconds(120),
                "How long after a fault before triggering another");
  c.Float64Var(&s.robust_rate, "robust-rate", 1.0, "Maximum permitted panics per second");
  c.DurationVar(&s.robust_timeout, "robust-timeout", std::chrono::seconds(5),
                "Maximum permitted time for exceeding --robust-rate");
  c.Add(&s.aggr_uri, "aggr-uri", "The URI of the Quarnell qn-aggregator agent");
  c.StringVar(&s.binding, "binding", "", "The bindings given to " + query_name + " for this host");
  c.StringVar(&s.proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  c.StringVar(&s.api_uri, "api-uri", "https://api.quarnell.com/api", "The URI of the Quarnell API");
  c.BoolVar(&s.override_os_certs, "override-os-certs", false,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  c.BoolVar(&s.skip_certs, "skip-certs", false,
            "Make TLS accept any certificate presented by the server and any host name in that "
            "certificate");
  c.StringVar(&s.api_token, "api-token", "", "The token to use for API communications");
  c.IntVar(&s.query_obfuscation, "query-obfuscation", 0,
           fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  c.IntVar(&s.max_digest_length, "max-digest-length", 2048,
           "Max length of query text to be digested (-1=infinite)");
  c.StringVar(&s.log_dir, "log-dir", "/var/log/quarnell/",
              "Directory where this program will write its log (for --log-type=file)");
  c.StringVar(&s.log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  c.Int64Var(&s.log_max_size, "log-max-size", 50,
             "Max. size (in MB) for the log; zero to disable rotation");
  c.IntVar(&s.log_max_backups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  c.StringVar(&s.profiling, "profiling", "",
              "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  c.BoolVar(&s.fetch_config, "fetch-config", true,
            "Fetch configuration from, and report it to, the API");
  c.Add(&delimiters(), "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  c.StringVar(&s.lock_dir, "lock-dir", "/var/lock/quarnell",
              "Directory where this program will write its lock file");
  c.StringVar(&s.pid_dir, "pid-dir", "/var/run",
              "Directory where this program will write its PID file");
  c.StringVar(&s.run_dir, "run-dir", "/var/run/quarnell",
              "Base run directory for Quarnell's agents");
  c.DurationVar(&s.event_resend_period, "event-resend-period", std::chrono::hours(1),
                "Duration to wait between resending common events");
  c.IntVar(&s.max_query_slots, "max-query-slots", 20000,
           "Max number of families to simultaneously track");
  c.StringVar(&s.strip_columns_regexp, "strip-columns-regexp", "",
              "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  c.StringVar(&s.strip_columns_regexp_insert, "strip-columns-regexp-insert", "",
              "When digesting, strip columns from INSERT when query matches regexp");
  c.StringVar(&s.strip_columns_regexp_select, "strip-columns-regexp-select", "",
              "When digesting, strip columns from SELECT when query matches regexp");
  c.StringVar(&s.strip_columns_regexp_update, "strip-columns-regexp-update", "",
              "When digesting, strip columns from UPDATE when query matches regexp");
  c.IntVar(&s.top_table_limit, "top-table-limit", 50,
           "Top-N limit for table/collection/column/index size metrics");
  c.IntVar(&s.top_schema_limit, "top-schema-limit", 50,
           "Top-N limit for database/schema/keyspace size metrics");
  c.BoolVar(&s.disable_sampling, "disable-sampling", false,
            "Do not send samples of queries to Quarnell when sent");
  c.BoolVar(&s.dyn_sample_text, "dyn-sample-text", false,
            "Allow dynamically enabling full query sampling when instructed by supervisor");
  c.StringVar(&s.query_whitelist_pattern, "query-whitelist-pattern", "",
              "Regular expression describing the queries that should be sampled. If not "
              "specified defaults to all queries. Operates independently of "
              "query-blacklist-pattern.");
  c.StringVar(&s.query_blacklist_pattern, "query-blacklist-pattern", "",
              "Regular expression describing the queries that should not be sampled. If not "
              "specified defaults to no queries. Operates independently of "
              "query-whitelist-pattern.");
  c.BoolVar(&s.disable_sampling_text, "disable-sampling-text", false,
            "Disable sending query text with samples");
  c.StringVar(&s.security_gateway, "security-gateway", "", "Security Gateway URI");
  c.StringVar(&s.query_comment_pattern, "query-comment-pattern", "",
              "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` "
              "regexp describing desired part of comment.");
  c.StringVar(&s.sample_text_whitelist, "sample-text-whitelist", "",
              "A comma-separated list of query IDs to allow sample text for. Only applied if "
              "disable-sampling-text is set.");
  c.Add(&s.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  c.StringVar(&s.tags_sync_mode, "tags-sync-mode", "merge",
              "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force "
              "the exact provided set.");
  c.MarkSensitive({"api-token"});
}

// ---- derived values ----

void sampleTextWhitelist::Set(uint64_t id, bool allowed) {
  std::unique_lock l(mu_);
  if (allowed)
    ids_.insert(id);
  else
    ids_.erase(id);
}

bool sampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock l(mu_);
  return ids_.count(id) != 0;
}

void sampleTextWhitelist::reset() {
  std::unique_lock l(mu_);
  ids_.clear();
}

sampleTextWhitelist& SampleTextWhitelist() {
  static sampleTextWhitelist wl;
  return wl;
}

common::AtomicBool& DynSampleText() {
  static common::AtomicBool b(false);
  return b;
}

namespace {
std::unique_ptr<queryagent::filter::pattern::PatternFilter>& patternFilter() {
  static std::unique_ptr<queryagent::filter::pattern::PatternFilter> f;
  return f;
}
}  // namespace

const queryagent::filter::pattern::PatternFilter* SamplePatternFilter() {
  return patternFilter().get();
}

Status setPatternFilter(const Settings& s) {
  QN_ASSIGN_OR_RETURN(auto f, queryagent::filter::pattern::New(s.query_whitelist_pattern,
                                                               s.query_blacklist_pattern));
  patternFilter() = std::make_unique<queryagent::filter::pattern::PatternFilter>(std::move(f));
  return Ok();
}

bool CommentsEnabled() { return comments().enabled; }
const RE2* CommentPattern() { return comments().pattern.get(); }

Result<uint64_t> parseQueryID(std::string_view t) {
  if (t.size() != 16) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty() && v != 0) return v;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (t.empty() || ec == std::errc::invalid_argument || p != t.data() + t.size())
    return Errf("strconv.ParseUint: parsing {}: invalid syntax", text::Quote(t));
  if (ec == std::errc::result_out_of_range)
    return Errf("strconv.ParseUint: parsing {}: value out of range", text::Quote(t));
  return v;
}

// ---- option steps ----

void applyAPIConfig(config::Config& c, Settings& s, const std::map<std::string, std::string>& v) {
  bool dyn = s.dyn_sample_text;
  c.SetMultipleWithSource("api", v);
  s.dyn_sample_text = dyn;
}

void clampSampleLengths(int64_t& max_len, int64_t& max_important) {
  constexpr int64_t kMax = 63488;
  if (max_len < 1 || max_len > kMax) max_len = kMax;
  if (max_important < 1 || max_important > kMax) max_important = kMax;
  if (max_important < max_len) max_important = max_len;
}

Status checkLogType(const std::string& type) {
  if (type == "file" || type == "syslog" || type == "stderr") return Ok();
  return Err("illegal value for --log-type: " + type);
}

std::string logFilePath(const std::string& dir, const std::string& agent, uint64_t host) {
  std::string name = fmt::format("{}_{}.log", agent, host);
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status checkTagsSyncMode(const std::string& mode) {
  if (mode == "merge" || mode == "mirror") return Ok();
  return Errf("Illegal value for --tags-sync-mode: {}", text::Quote(mode));
}

void fillSampleTextWhitelist(const std::string& option, sampleTextWhitelist& wl) {
  if (option.empty()) return;
  size_t start = 0;
  while (true) {
    size_t at = option.find(", ", start);
    std::string_view piece = std::string_view(option).substr(
        start, at == std::string::npos ? std::string::npos : at - start);
    auto id = parseQueryID(piece);
    if (!id) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error().message());
      return;
    }
    wl.Set(*id, true);
    if (at == std::string::npos) return;
    start = at + 2;
  }
}

Status setColumnStripping(const Settings& s) {
  if (auto st = core::digest::SetColumnStripRegexp(s.strip_columns_regexp); !st)
    return Errf("Invalid strip-columns-regexp regexp {} : {}", text::Quote(s.strip_columns_regexp),
                st.error().message());
  struct one {
    const std::string& expr;
    const char* verb;
  };
  for (const one& o :
       {one{s.strip_columns_regexp_insert, "insert"}, one{s.strip_columns_regexp_select, "select"},
        one{s.strip_columns_regexp_update, "update"}}) {
    if (o.expr.empty()) continue;
    if (auto st = core::digest::SetColumnStripRegexp(o.expr, {o.verb}); !st)
      return Errf("Invalid strip-columns-regexp-{} regexp {} : {}", o.verb, text::Quote(o.expr),
                  st.error().message());
  }
  return Ok();
}

Status setCommentPattern(const std::string& option) {
  commentState& c = comments();
  c.enabled = !option.empty();
  c.pattern.reset();
  if (option.empty() || option == "*") return Ok();
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(option, opts);
  if (!re->ok())
    return Errf("Invalid query-comment-pattern regexp {} : {}", text::Quote(option), re->error());
  c.pattern = std::move(re);
  return Ok();
}

std::string samplingNotice(const Settings& s) {
  if (s.disable_sampling)
    return s.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                             : "Sampling is disabled: Samples will not be sent to the API";
  if (s.disable_sampling_text)
    return s.dyn_sample_text
               ? "Sample text is disabled by default but can be runtime-enabled"
               : "Sample text is disabled: Samples will have text stripped before they are sent "
                 "to the API";
  if (!s.security_gateway.empty())
    return "Sample text will be sent to Security Gateway at " + s.security_gateway;
  return "";
}

std::string expandCredentialsPath(const std::string& path, uint64_t host, const std::string& type) {
  auto replaceAll = [](std::string s, std::string_view from, const std::string& to) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size())
      out.append(s, start, at - start).append(to);
    return out.append(s, start, std::string::npos);
  };
  return replaceAll(replaceAll(path, "%h", std::to_string(host)), "%t", type);
}

Status checkHostTags(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (!RE2::FullMatch(t, hostTagPattern()))
      return Errf("Invalid host-tags value {} in {}", text::Quote(t), listText(tags));
  return Ok();
}

api_client::ConfigElems configElems(config::Config& c) {
  api_client::ConfigElems out;
  for (const auto& [name, cur] : c.CurrentConfig())
    out[name] = api_client::ConfigElem{cur.Value, cur.Source, cur.Sensitive};
  return out;
}

}  // namespace qn::agents::metricagent
