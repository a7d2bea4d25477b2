// The Jolokia connector, the connection for the entry routine, and the cluster registration.
#include "agents/dbagent/dbagent.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"
#include "base/task/task.h"
#include "base/text/text.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics {

namespace {
// The "%v" text of a JSON member: absent as "<nil>", a text as it is, else its JSON.
std::string valueText(const text::Json& obj, const char* key) {
  if (!obj.is_object()) return "<nil>";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return text::Dump(*it);
}

// The type name of a decoded JSON value, as "%T" names it.
std::string typeName(const text::Json& v) {
  switch (v.type()) {
    case text::Json::value_t::null:
      return "<nil>";
    case text::Json::value_t::boolean:
      return "bool";
    case text::Json::value_t::number_integer:
    case text::Json::value_t::number_unsigned:
    case text::Json::value_t::number_float:
      return "float64";
    case text::Json::value_t::array:
      return "[]interface {}";
    case text::Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "string";
  }
}

std::string trimSpace(std::string s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string driver::HostType() { return kDBType; }

Result<metricagent::Credentials> driver::SetupUser(const metricagent::Credentials& creds,
                                                   const std::string&) {
  return creds;
}

metricagent::Connector::Attempt driver::TryConnecting(const metricagent::Credentials& creds,
                                                      const std::string&) {
  Attempt out;
  auto it = creds.find("jolokia");
  auto db = jolokia::NewCassaDB(it == creds.end() ? std::string() : it->second);
  if (!db) {
    out.error = db.error();
    return out;
  }
  log::Debugf("trying credentials: {}", text::Quote((*db)->String()));
  jolokia::giveBackLarge give_back;  // what an outsized reply left goes back at the end
  auto reply = (*db)->Request("version", "");
  if (reply) give_back.Note(reply->bytes);
  if (!reply) {
    (*db)->Close();
    out.error = reply.error();
    return out;
  }
  log::Printf("connected to Jolokia {} [protocol {}] on {}", valueText(reply->value, "agent"),
              valueText(reply->value, "protocol"), (*db)->String());
  out.handle = *db;
  out.used = creds;
  return out;
}

metricagent::Credentials defaultCredentials() { return {{"jolokia", "http://127.0.0.1:8778"}}; }

jolokia::cassaDBPtr connectToDB(Chan<int>& cancel, Clock& clock) {
  driver d;
  auto conn = metricagent::ConnectToDB(d, defaultCredentials(), cancel, clock);
  if (!conn) return nullptr;
  auto* handle = std::any_cast<jolokia::cassaDBPtr>(&conn->handle);
  if (!handle || !*handle) throw Crash("connectToDB: the connector returned no Jolokia handle");
  return *handle;
}

void registerCluster(jolokia::cassaDB& db, const std::string& enable_cluster) {
  jolokia::giveBackLarge give_back;
  auto reply = db.Request("read", "org.apache.cassandra.db:type=StorageService/ClusterName");
  if (reply) give_back.Note(reply->bytes);
  std::string name;
  std::string problem;
  if (!reply || reply->value.empty()) {
    problem = text::Sprintln("cannot determine cluster name:",
                             reply ? std::string("<nil>") : reply.error().message());
  } else if (!reply->value.is_object() || !reply->value.contains("value")) {
    problem = "cannot determine cluster name: attribute not found";
  } else if (const text::Json& v = reply->value["value"]; !v.is_string()) {
    problem = "cannot determine cluster name, not a string: " + typeName(v);
  } else {
    name = trimSpace(v.get<std::string>());
  }

  api_client::Client& api = metricagent::ApiClient();
  const uint64_t host = dbagent::Options().host_id;
  if (enable_cluster == "false") {
    (void)api.Hosts.SetCluster(host, "");
    if (!name.empty())
      log::Printf("node belonging to cluster {} running standalone", text::Quote(name));
    return;
  }
  if (!problem.empty()) {
    if (!problem.empty() && problem.back() == '\n') problem.pop_back();
    log::Warnf("{}", problem);
    return;
  }
  if (enable_cluster == "auto" && name == "Test Cluster") {
    (void)api.Hosts.SetCluster(host, "");
    log::Printf("running standalone because cluster_name={}", text::Quote(name));
    return;
  }
  auto r = api.Hosts.SetCluster(host, name);
  if (r.error) {
    log::Warnf("SetCluster({}) failed: {}", text::Quote(name), r.error->message());
  } else if (r.value != 0) {
    log::Printf("running cluster {} with id {}", text::Quote(name), r.value);
  } else {
    log::Printf("running standalone, cluster is {}", text::Quote(name));
  }
}

}  // namespace qn::agents::qn_vuraz_metrics
