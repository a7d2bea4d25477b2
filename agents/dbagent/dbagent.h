// The database-agent layer of the metric-agent framework: its 21 options, the parse of every
// configuration source, the options that end the process at once (full usage, licence text,
// build text), the logging level and the required host ID.
//
// ConfigInit runs once, on the start-up task, after the framework's options are registered;
// afterwards the variables of Options() are only read.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace qn::agents::dbagent {

// The bound variables of the database-agent options (their defaults as registered).
struct Settings {
  bool build_version = false;
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  int64_t max_sample_slots = 7500;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The process-wide variables.
Settings& Options();

// The names hidden by this layer.
extern const std::vector<std::string> kHidden;

// Hides this layer's names and registers its options, bound to s.
void Register(config::Config& cfg, Settings& s);

// The option steps that end the process with status 0, in their order: the full usage,
// the licence text or the build text. Returns without doing anything when none is set.
void HandleExitOptions(config::Config& cfg, const Settings& s, const std::string& build);

// Registers, parses (FATAL with the parse error, status 1), handles the exit options, sets
// the logging level and requires the host ID (FATAL "host-id flag required.", status 1).
void ConfigInit(config::Config& cfg, const std::string& build);

// The usage terms of this program followed by the notices of the libraries it includes.
const std::string& LicenseText();

}  // namespace qn::agents::dbagent
