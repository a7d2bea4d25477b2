/*
 * Declares the database-agent options on a config::Config, binds them to one process-wide Settings
 * and parses every source. It then acts on them in a fixed order: the options that print and exit,
 * then the logging level, then the required host ID. Register must run before Parse, since parsing
 * fills the variables Register bound. The exit options are checked before the host-ID rule, so
 * printing the licence or build text works without a host ID.
 */
#include "agents/dbagent/dbagent.h"

#include <cstdio>

#include "agents/common/common.h"
#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::dbagent {

namespace {
// Built at compile time from the included text; LicenseText wraps it in a string once.
const char kLicense[] =
#include "agents/dbagent/license_text.inc"
    ;
}  // namespace

// A function-local static, created on the first call. ConfigInit fills it, and every later caller
// shares the same object.
Settings& Options() {
  static Settings s;
  return s;
}

// Passed to Hide before any option is registered; the list includes help-secret itself.
const std::vector<std::string> kHidden = {"build-version",
                                          "license",
                                          "help-secret",
                                          "disable-tagging",
                                          "disable-db-metrics",
                                          "disable-user-metrics",
                                          "disable-caller-metrics",
                                          "enable-cardinality-metrics",
                                          "max-cardinality-slots",
                                          "dry-run"};

const std::string& LicenseText() {
  static const std::string text(kLicense);
  return text;
}

void Register(config::Config& c, Settings& s) {
  c.Hide(kHidden);
  c.BoolVar(&s.build_version, "build-version", false,
            "Print the packages and versions in this build");
  c.BoolVar(&s.license, "license", false, "Print the usage terms of this program");
  c.BoolVar(&s.help_secret, "help-secret", false, "Print all configuration options");
  // The help text is built from LevelName(0), LevelName(1) and LevelName(6), so it follows the log
  // package's level names.
  c.IntVar(&s.log_level, "log-level", log::kInfo,
           fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1),
                       log::LevelName(6)));
  c.BoolVar(&s.disable_tagging, "disable-tagging", false, "Disable query comment tagging feature");
  c.BoolVar(&s.disable_db_metrics, "disable-db-metrics", false,
            "Disable per-DB metrics for queries");
  c.BoolVar(&s.disable_user_metrics, "disable-user-metrics", false,
            "Disable per-user metrics for queries");
  c.BoolVar(&s.disable_caller_metrics, "disable-caller-metrics", false,
            "Disable per-host metrics for queries");
  c.Uint64Var(&s.host_id, "host-id", 0, "Perform work related to this host ID");
  c.BoolVar(&s.digest_metrics, "digest-metrics", true,
            "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  c.IntVar(&s.max_sample_slots, "max-sample-slots", 7500,
           "Max number of families to simultaneously keep sample data for");
  c.BoolVar(&s.dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  c.Float64Var(&s.max_avg_digest_rate, "max-avg-digest-rate", 10,
               "Maximum number of digests to send on average");
  c.BoolVar(&s.enable_cardinality_metrics, "enable-cardinality-metrics", false, "DEPRECATED");
  c.IntVar(&s.max_cardinality_slots, "max-cardinality-slots", 0, "DEPRECATED");
  c.Float64Var(&s.sample_interval, "sample-interval", 360,
               "Number of seconds between mandatory sampling (per family)");
  c.Float64Var(&s.sample_min_family_time, "sample-min-family-time", 1,
               "Minimum total family time in seconds to consider for sampling");
  c.IntVar(&s.sample_rate_limit, "sample-rate-limit", 120, "Minimum seconds between samples");
  c.IntVar(&s.max_sample_length, "max-sample-length", 4096,
           "Max length [truncation] for queries to be sampled");
  c.IntVar(&s.max_important_sample_length, "max-important-sample-length", 16384,
           "Max length [truncation] for important queries to be sampled");
  c.StringVar(&s.query_log, "query-log", "",
              "CSV file to log queries as they are first seen. Logging is disabled if this "
              "parameter is empty.");
}

void HandleExitOptions(config::Config& c, const Settings& s, const std::string& build) {
  // With both license and build-version set, only the licence text is printed, because the first
  // matching branch exits.
  if (s.help_secret) {
    c.Usage(true);
    Exit(0);
  }
  if (s.license) {
    // fputs adds no newline of its own, so one is written after the text.
    std::fputs(LicenseText().c_str(), stdout);
    std::fputs("\n", stdout);
    Exit(0);
  }
  if (s.build_version) {
    std::fputs(build.c_str(), stdout);
    std::fputs("\n", stdout);
    Exit(0);
  }
}

void ConfigInit(config::Config& c, const std::string& build) {
  Settings& s = Options();
  Register(c, s);
  // A failed parse ends the process here with the parse error's message, before any bound value is
  // acted on.
  if (auto st = c.Parse(); !st) log::Fatal(st.error().message());
  HandleExitOptions(c, s, build);
  // The int64 option is narrowed to int for SetLevel.
  log::SetLevel(static_cast<int>(s.log_level));
  // Zero is the default, so it stands for an unset host ID; an explicit host-id of 0 is refused
  // the same way.
  if (s.host_id == 0) log::Fatalln("host-id flag required.");
}

}  // namespace qn::agents::dbagent
