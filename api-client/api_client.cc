#include "api-client/api_client.h"

#include <fmt/format.h>

#include <mutex>

namespace qn::api_client {
namespace {

std::mutex g_uri_mu;
std::string& apiURI() {
  static auto* s = new std::string(kDefaultApiURI);
  return *s;
}

const Error& emptyHostType() {
  static const Error e("empty host type");
  return e;
}

Reply failed(Error e) {
  Reply r;
  r.error = std::move(e);
  return r;
}

// A record encoded as a JSON body.
Result<Body> jsonBody(const text::Json& j) {
  QN_ASSIGN_OR_RETURN(std::string s, EncodeJson(j));
  return Body{std::move(s)};
}

Decoder textMap(std::map<std::string, std::string>& out) {
  return [&out](const std::string& body) { return DecodeTextMap(body, out); };
}

const std::map<std::string, std::string> kNoParams;

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Status DecodeTextMap(const std::string& body, std::map<std::string, std::string>& out) {
  nlohmann::json j;
  QN_TRY(DecodeJson(body, j));
  if (j.is_null()) return Ok();
  if (!j.is_object())
    return Err("json: cannot unmarshal " + std::string(j.type_name()) +
               " into Go value of type map[string]string");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_string())
      return Err("json: cannot unmarshal " + std::string(it->type_name()) +
                 " into Go value of type string");
    out[it.key()] = it->get<std::string>();
  }
  return Ok();
}

Status DecodeClusterReply(const std::string& body, std::optional<int64_t>& cluster) {
  nlohmann::json j;
  QN_TRY(DecodeJson(body, j));
  if (j.is_null()) return Ok();
  if (!j.is_object())
    return Err("json: cannot unmarshal " + std::string(j.type_name()) +
               " into Go value of type map[string]int");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}))
      return Err("json: cannot unmarshal " + std::string(it->type_name()) +
                 " into Go value of type int");
    if (it.key() == "cluster") cluster = it->get<int64_t>();
  }
  return Ok();
}

void SetApiURI(const std::string& uri) {
  std::lock_guard<std::mutex> l(g_uri_mu);
  apiURI() = uri;
}

std::string ApiURI() {
  std::lock_guard<std::mutex> l(g_uri_mu);
  return apiURI();
}

xnet::Headers Client::FixedHeaders(const std::string& token) {
  return api_client::FixedHeaders(token, fmt::format("quarnell-go-api-client/{}", kClientVersion));
}

namespace {
CoreOptions apiOptions(const std::string& token, std::shared_ptr<xnet::HttpClient> http,
                       Clock* clock) {
  CoreOptions o;
  o.base_uri = &ApiURI;
  o.version = kApiVersion;
  o.headers = Client::FixedHeaders(token);
  o.redirect_text = "api-client does not follow HTTP redirects";
  o.http = std::move(http);
  o.clock = clock;
  return o;
}
}  // namespace

Client::Client(const std::string& token, std::shared_ptr<xnet::HttpClient> http, Clock* clock)
    : core_(apiOptions(token, std::move(http), clock)) {}

std::unique_ptr<Client> NewClient(const std::string& token) {
  return std::make_unique<Client>(token);
}

// --- Agents

Reply AgentsService::CheckIn(uint64_t host, const std::string& agent, int64_t pid,
                             const std::string& version, uint32_t started, const std::string& sha,
                             uint32_t ts, const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus st{pid, version, started, sha, ts, tasks};
  auto body = jsonBody(ToJson(st));
  if (!body) return failed(body.error());
  return c_->core().MakeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent),
                                kNoParams, *body, nullptr);
}

Status AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                      const std::vector<AgentFeature>& features) {
  text::Json arr = text::Json::array();
  for (const auto& f : features) arr.push_back(ToJson(f));
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(arr));
  return c_->core()
      .MakeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agent), kNoParams,
                   body, nullptr)
      .status();
}

Result<std::map<std::string, std::string>> AgentsService::GetConfig(uint64_t host,
                                                                    const std::string& agent) {
  std::map<std::string, std::string> out;
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(text::Json::object()));
  QN_TRY(c_->core()
             .MakeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agent), kNoParams,
                          body, textMap(out))
             .status());
  return out;
}

Status AgentsService::ReportConfig(uint64_t host, const std::string& agent,
                                   const ConfigElems& elems) {
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(ToJson(MaskConfig(elems))));
  std::map<std::string, std::string> discarded;
  return c_->core()
      .MakeRequest("PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agent),
                   kNoParams, body, textMap(discarded))
      .status();
}

Status AgentsService::SendProfile(uint64_t host, const std::string& agent, const std::string& name,
                                  std::string_view bytes) {
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(text::Json(Base64(bytes))));
  return c_->core()
      .MakeRequest("POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, name),
                   kNoParams, body, nullptr)
      .status();
}

// --- Asserts, Events, Queries

Status AssertsService::Create(const std::vector<Assert>& asserts) {
  text::Json arr = text::Json::array();
  for (const auto& a : asserts) {
    QN_ASSIGN_OR_RETURN(text::Json j, ToJson(a));
    arr.push_back(std::move(j));
  }
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(arr));
  return c_->core().MakeRequest("POST", "/asserts/asserts", kNoParams, body, nullptr).status();
}

Status EventsService::Create(Event& e) {
  if (e.Group.empty()) e.Group = "system";
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(ToJson(e)));
  return c_->core().MakeRequest("POST", "/events", kNoParams, body, nullptr).status();
}

Status QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  text::Json arr = text::Json::array();
  for (const auto& s : samples) {
    QN_ASSIGN_OR_RETURN(text::Json j, ToJson(s));
    arr.push_back(std::move(j));
  }
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(arr));
  return c_->core().MakeRequest("POST", "/queries/samples", kNoParams, body, nullptr).status();
}

// --- Hosts

ReplyOf<Credentials> HostsService::GetCredentials(uint64_t host, const std::string& type) {
  ReplyOf<Credentials> out;
  if (type.empty()) {
    out.error = emptyHostType();
    return out;
  }
  auto body = jsonBody(text::Json::object());
  if (!body) {
    out.error = body.error();
    return out;
  }
  Reply r = c_->core().MakeRequest("GET", fmt::format("/hosts/{}/credentials?type={}", host, type),
                                   kNoParams, *body, textMap(out.value.values));
  out.response = std::move(r.response);
  out.error = std::move(r.error);
  if (out.response)
    out.value.credential_type = out.response->GetHeader("X-Qn-Meta-Credential-Type");
  return out;
}

Reply HostsService::SetCredentials(uint64_t host, const std::string& type,
                                   const std::map<std::string, std::string>& creds) {
  if (type.empty()) return failed(emptyHostType());
  text::Json j = text::Json::object();
  for (const auto& [k, v] : creds) j[k] = v;
  auto body = jsonBody(j);
  if (!body) return failed(body.error());
  return c_->core().MakeRequest("PUT", fmt::format("/hosts/{}/credentials?type={}", host, type),
                                kNoParams, *body, nullptr);
}

ReplyOf<int64_t> HostsService::SetCluster(uint64_t host, const std::string& name) {
  ReplyOf<int64_t> out;
  text::Json req = text::Json::object();
  req["name"] = trimSpace(name);
  auto body = jsonBody(req);
  if (!body) {
    out.error = body.error();
    return out;
  }
  std::optional<int64_t> cluster;
  Decoder dec = [&](const std::string& b) { return DecodeClusterReply(b, cluster); };
  Reply r =
      c_->core().MakeRequest("PUT", fmt::format("/hosts/{}/cluster", host), kNoParams, *body, dec);
  out.response = std::move(r.response);
  out.error = std::move(r.error);
  if (out.error) return out;
  if (!out.response) {
    out.error = Error("no payload");
  } else if (out.response->StatusCode != 200) {
    out.error = Error("unexpected http status");
  } else if (!cluster || *cluster < 0) {
    out.error = Error("cluster field invalid or not present");
  } else {
    out.value = *cluster;
  }
  return out;
}

Status HostsService::ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                                const std::optional<std::vector<std::string>>& removals) {
  TagsPayload p{additions, removals};
  QN_ASSIGN_OR_RETURN(Body body, jsonBody(ToJson(p)));
  return c_->core()
      .MakeRequest("PUT", fmt::format("/hosts/{}/tags", host), kNoParams, body, nullptr)
      .status();
}

}  // namespace qn::api_client
