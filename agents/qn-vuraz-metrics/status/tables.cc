// The built-in status tables and the filling of their metric-name templates.
#include <algorithm>
#include <cctype>

#include "agents/qn-vuraz-metrics/status/status.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics::status {
namespace {

// D and G are the one-byte type codes that each row carries in its last field.
// metricsDescToRequest copies that byte unchanged into the request's value type.
constexpr uint8_t D = 'd';
constexpr uint8_t G = 'g';
// This is the domain shared by every mbean built from it. metricsDescToRequest finds the first key
// by looking for the ':' at its end.
const std::string kM = "org.apache.cassandra.metrics:";

// The string is taken by value, so the caller's copy is untouched. Each byte goes through unsigned
// char first, because std::tolower on a negative char is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds the cross product of 4 cache scopes and 6 columns, 24 rows in all. Scopes are the outer
// loop, so each cache's six rows sit together.
std::vector<metricDesc> cacheRows() {
  std::vector<metricDesc> out;
  // Each pair holds the scope as it appears in the mbean and the lower-case word used in the
  // metric name.
  const std::pair<const char*, const char*> scopes[] = {{"KeyCache", "key"},
                                                        {"RowCache", "row"},
                                                        {"ChunkCache", "chunk"},
                                                        {"CounterCache", "counter"}};
  struct Col {
    const char* name;
    const char* attr;
    const char* suffix;
    uint8_t type;
  };
  const Col cols[] = {
      {"Capacity", "Value", ".capacity.bytes", G}, {"Entries", "Value", ".entries.count", G},
      {"Hits", "Count", ".hits.tput", D},          {"Misses", "Count", ".misses.tput", D},
      {"Requests", "Count", ".requests.tput", D},  {"Size", "Value", ".size.bytes", G},
  };
  for (const auto& [scope, word] : scopes) {
    for (const auto& c : cols) {
      // Example: KeyCache with Hits gives mbean "...:name=Hits,scope=KeyCache,type=Cache",
      // attribute Count and metric "cache.key.hits.tput" with type D. These names hold no braces,
      // so metricsDescToRequest keeps them as they are.
      out.push_back({kM + "name=" + c.name + ",scope=" + scope + ",type=Cache", c.attr,
                     std::string("cache.") + word + c.suffix, c.type});
    }
  }
  return out;
}

std::vector<metricDesc> clientRequestRows() {
  const std::vector<std::string> cas = {"ConditionNotMet", "Failures",     "Timeouts",
                                        "TotalLatency",    "Unavailables", "UnfinishedCommit"};
  const std::vector<std::string> plain = {"Failures", "Timeouts", "TotalLatency", "Unavailables"};
  // Yields 6+6+4+4+7+4 = 31 rows. Each mbean gets the scope key, and the metric name is built here
  // rather than from a template.
  const std::vector<std::pair<std::string, std::vector<std::string>>> scopes = {
      {"CASRead", cas},
      {"CASWrite", cas},
      {"RangeSlice", plain},
      {"Read", plain},
      {"ViewWrite",
       {"Failures", "Timeouts", "TotalLatency", "Unavailables", "ViewReplicasSuccess",
        "ViewReplicasAttempted", "ViewPendingMutations"}},
      {"Write", plain},
  };
  std::vector<metricDesc> out;
  for (const auto& [scope, names] : scopes) {
    for (const auto& n : names) {
      std::string mbean = kM + "name=" + n + ",scope=" + scope + ",type=ClientRequest";
      // TotalLatency becomes a latency name, not a throughput one: Read gives
      // "clientrequest.read.latency.time_us". ViewPendingMutations is the only name read through
      // Value with type G. Every other name gives "clientrequest.<scope>.<name>.tput", for example
      // "clientrequest.caswrite.unfinishedcommit.tput".
      if (n == "TotalLatency") {
        out.push_back({mbean, "Count", "clientrequest." + lower(scope) + ".latency.time_us", D});
      } else if (n == "ViewPendingMutations") {
        out.push_back({mbean, "Value", "clientrequest.viewwrite.viewpendingmutations.count", G});
      } else {
        out.push_back(
            {mbean, "Count", "clientrequest." + lower(scope) + "." + lower(n) + ".tput", D});
      }
    }
  }
  return out;
}

// Builds rows whose mbean holds only name and type keys, with no scope. Each tuple is (mbean name,
// attribute, metric name, type code) in that order, and an empty list gives an empty table.
std::vector<metricDesc> named(
    const std::string& type,
    std::initializer_list<std::tuple<const char*, const char*, const char*, uint8_t>> rows) {
  std::vector<metricDesc> out;
  for (const auto& [name, attr, metric, t] : rows)
    out.push_back({kM + "name=" + name + ",type=" + type, attr, metric, t});
  return out;
}

std::vector<metricDesc> columnFamilyRows() {
  return named(
      "ColumnFamily",
      {
          {"BloomFilterDiskSpaceUsed", "Value", "columnfamily.bloomfilterdiskspaceused.bytes", G},
          {"BloomFilterFalsePositives", "Value", "columnfamily.bloomfilterfalsepositives.tput", D},
          {"BloomFilterFalseRatio", "Value", "columnfamily.bloomfilterfalseratio.ratio", G},
          {"LiveDiskSpaceUsed", "Value", "columnfamily.livediskspaceused.bytes", G},
          {"TotalDiskSpaceUsed", "Value", "columnfamily.totaldiskspaceused.bytes", G},
          {"MinRowSize", "Value", "columnfamily.minrow.bytes", G},
          {"MaxRowSize", "Value", "columnfamily.maxrow.bytes", G},
          {"MeanRowSize", "Value", "columnfamily.meanrow.bytes", G},
          {"CompressionRatio", "Value", "columnfamily.compression.ratio", G},
          {"LiveSSTableCount", "Value", "columnfamily.livesstable.count", G},
          {"MemtableLiveDataSize", "Value", "columnfamily.memtablelivedata.bytes", G},
          {"MemtableColumnsCount", "Value", "columnfamily.memtablecolumns.count", G},
          {"MemtableSwitchCount", "Value", "columnfamily.memtableswitch.tput", D},
      });
}

std::vector<metricDesc> droppedMessageRows() {
  const char* scopes[] = {"BATCH_REMOVE",
                          "BATCH_STORE",
                          "COUNTER_MUTATION",
                          "HINT",
                          "MUTATION",
                          "PAGED_RANGE",
                          "RANGE_SLICE",
                          "READ",
                          "READ_REPAIR",
                          "REQUEST_RESPONSE",
                          "_TRACE"};
  std::vector<metricDesc> out;
  for (std::string s : scopes) {
    // "_TRACE" is special-cased because lower alone would give "_trace" and the metric
    // "droppedmessage._trace.tput".
    std::string word = s == "_TRACE" ? "trace" : lower(s);
    out.push_back({kM + "name=Dropped,scope=" + s + ",type=DroppedMessage", "Count",
                   "droppedmessage." + word + ".tput", D});
  }
  return out;
}

// The pools are 16 internal, 6 request and 1 transport, 23 in all. Four columns each give 92 rows.
std::vector<metricDesc> threadPoolRows() {
  std::vector<std::pair<std::string, std::string>> pools;  // path, scope
  for (const char* s :
       {"AntiEntropyStage", "CacheCleanupExecutor", "CompactionExecutor", "GossipStage",
        "HintsDispatcher", "InternalResponseStage", "MemtableFlushWriter", "MemtablePostFlush",
        "MemtableReclaimMemory", "MigrationStage", "MiscStage", "PendingRangeCalculator",
        "PerDiskMemtableFlushWriter_0", "Sampler", "SecondaryIndexManagement",
        "ValidationExecutor"})
    pools.emplace_back("internal", s);
  for (const char* s : {"CounterMutationStage", "MutationStage", "ReadRepairStage", "ReadStage",
                        "RequestResponseStage", "ViewMutationStage"})
    pools.emplace_back("request", s);
  pools.emplace_back("transport", "Native-Transport-Requests");
  struct Col {
    const char* name;
    const char* attr;
    // tmpl stays unfilled here. metricsDescToRequest fills each {key} from the same-named key in
    // the row's mbean.
    const char* tmpl;
    uint8_t type;
  };
  // Example: ActiveTasks with path internal and scope PerDiskMemtableFlushWriter_0 fills to
  // "threadpools.internal.activetasks.perdiskmemtableflushwriter_0.count". For
  // Native-Transport-Requests the dashes become underscores, giving "native_transport_requests".
  // TotalBlockedTasks writes "blockedtasks" literally instead of {name}.
  const Col cols[] = {
      {"ActiveTasks", "Value", "{type}.{path}.{name}.{scope}.count", G},
      {"CompletedTasks", "Value", "{type}.{path}.{name}.{scope}.tput", D},
      {"PendingTasks", "Value", "{type}.{path}.{name}.{scope}.count", G},
      {"TotalBlockedTasks", "Count", "{type}.{path}.blockedtasks.{scope}.count", D},
  };
  std::vector<metricDesc> out;
  // Columns form the outer loop, so rows are grouped by column, with all 23 pools under each.
  for (const auto& c : cols) {
    for (const auto& [path, scope] : pools) {
      out.push_back(
          {kM + "name=" + c.name + ",path=" + path + ",scope=" + scope + ",type=ThreadPools",
           c.attr, c.tmpl, c.type});
    }
  }
  return out;
}

}  // namespace

// Every call builds a fresh map keyed by table name. Assigning the same key twice would keep only
// the later rows.
metricTables getStatusMetricsDesc() {
  metricTables t;
  t["Cache"] = cacheRows();
  t["ClientRequest"] = clientRequestRows();
  t["ColumnFamily"] = columnFamilyRows();
  t["CommitLog"] =
      named("CommitLog", {
                             {"CompletedTasks", "Value", "commitlog.completedtasks.tput", D},
                             {"PendingTasks", "Value", "commitlog.pendingtasks.count", G},
                             {"TotalCommitLogSize", "Value", "commitlog.size.bytes", G},
                         });
  t["Compaction"] = named(
      "Compaction", {
                        {"PendingTasks", "Value", "compaction.pendingtasks.count", G},
                        {"CompletedTasks", "Value", "compaction.tasks.tput", D},
                        {"TotalCompactionsCompleted", "Count", "compaction.completed.tput", D},
                        {"BytesCompacted", "Count", "compaction.compacted.bytes", D},
                    });
  t["Connection"] =
      named("Connection", {{"TotalTimeouts", "Count", "connection.timeouts.tput", D}});
  t["DroppedMessage"] = droppedMessageRows();
  t["Storage"] =
      named("Storage", {
                           {"TotalHintsInProgress", "Count", "storage.hintsinprogress.count", G},
                           {"TotalHints", "Count", "storage.hints.tput", D},
                           {"Exceptions", "Count", "storage.exceptions.tput", D},
                           {"Load", "Count", "storage.load.bytes", G},
                       });
  t["ThreadPools"] = threadPoolRows();
  t["CQL"] = named(
      "CQL", {
                 {"RegularStatementsExecuted", "Count", "cql.regularstatements.executed.tput", D},
                 {"PreparedStatementsExecuted", "Count", "cql.preparedstatements.executed.tput", D},
                 {"PreparedStatementsEvicted", "Count", "cql.preparedstatements.evicted.tput", D},
                 {"PreparedStatementsCount", "Value", "cql.preparedstatements.count", G},
             });
  // Built directly rather than through named, because these mbeans use a different domain from kM.
  t["Cluster"] = {
      {"org.apache.cassandra.net:type=FailureDetector", "UpEndpointCount", "cluster.node.up.count",
       G},
      {"org.apache.cassandra.net:type=FailureDetector", "DownEndpointCount",
       "cluster.node.down.count", G},
  };
  return t;
}

// Only a metric name containing '{' is rewritten. Any other name passes through unchanged, and the
// mbean is never parsed.
singleRequest metricsDescToRequest(const metricDesc& d) {
  std::string name = d.metricName;
  if (name.find('{') != std::string::npos) {
    std::string_view rest = d.mbean;
    bool first = true;
    // Walks the mbean's comma-separated key=value pieces. The first piece still carries the
    // domain, which is stripped up to and including the ':'.
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (first) {
        // The first key follows the ':' that ends the domain.
        size_t colon = piece.find(':');
        if (colon != std::string_view::npos) piece.remove_prefix(colon + 1);
        first = false;
      }
      // A piece with no '=' is skipped. The key is wrapped in braces so it matches a placeholder
      // such as "{scope}".
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string key = "{" + std::string(piece.substr(0, eq)) + "}";
        // Values are lower-cased and '-' becomes '_'. For example, "type=ThreadPools" fills {type}
        // with "threadpools".
        std::string value = lower(std::string(piece.substr(eq + 1)));
        std::replace(value.begin(), value.end(), '-', '_');
        // Only the first occurrence of a placeholder is replaced, and a key that the template
        // lacks is ignored. Once a placeholder is filled it is gone, so a repeated key later in
        // the mbean changes nothing.
        if (size_t at = name.find(key); at != std::string::npos)
          name.replace(at, key.size(), value);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A leftover '{' means a placeholder had no matching mbean key. A ".." means some value was
    // empty, as "scope=" would give. Either case is passed to log::Panicln with the template, the
    // result and the mbean.
    if (name.find('{') != std::string::npos || name.find("..") != std::string::npos)
      log::Panicln("invalid metric desc", d.metricName, "->", name, "for mbean", d.mbean);
  }
  singleRequest r;
  r.mbean = d.mbean;
  r.attr = d.attrName;
  // kPrefix is put in front only after substitution, so its contents are never scanned for
  // placeholders.
  r.value.Name = std::string(kPrefix) + name;
  r.value.Type = d.metricType;
  return r;
}

}  // namespace qn::agents::qn_vuraz_metrics::status
