// The one HTTPS client of the vendor's API and its services.
//
// Client sends every request through the request core (request.h) with base URI ApiURI(),
// version "v2", the five fixed headers ("Accept", "Cache-Control", "Pragma", the bearer
// "Authorization" and "User-Agent: quarnell-go-api-client/v0.2.4") and a gzip-compressed
// JSON body. Its services carry the operations:
//   Agents:  CheckIn, PublishFeatures, GetConfig, ReportConfig, SendProfile
//   Asserts: Create        Events: Create        Queries: AddSamples
//   Hosts:   GetCredentials, SetCredentials, SetCluster, ModifyTags
// Every client made counts its requests and request-body bytes per first path segment;
// GetStats (request.h) totals them over the process.
//
// Thread contract: one client is made at start-up and shared by every task; any number of
// tasks may call its operations at once. SetApiURI is called before the client is made;
// SetReadOnly and SetLog once during start-up, possibly while tasks already use the client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "api-client/request.h"

namespace qn::api_client {

inline constexpr const char* kApiVersion = "v2";
inline constexpr const char* kClientVersion = "v0.2.4";
inline constexpr const char* kDefaultApiURI = "https://api.quarnell.com";

// The API base URI (read each time a request is built).
void SetApiURI(const std::string& uri);
std::string ApiURI();

class Client;

// One option's current value as the configuration report takes it.
using ConfigElems = std::map<std::string, ConfigElem>;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  [[nodiscard]] Reply CheckIn(uint64_t host, const std::string& agent, int64_t pid,
                              const std::string& version, uint32_t started, const std::string& sha,
                              uint32_t ts, const std::vector<AgentTaskStatus>& tasks);
  [[nodiscard]] Status PublishFeatures(uint64_t host, const std::string& agent,
                                       const std::vector<AgentFeature>& features);
  [[nodiscard]] Result<std::map<std::string, std::string>> GetConfig(uint64_t host,
                                                                     const std::string& agent);
  // Sends the options with sensitive values masked (MaskConfig).
  [[nodiscard]] Status ReportConfig(uint64_t host, const std::string& agent,
                                    const ConfigElems& elems);
  [[nodiscard]] Status SendProfile(uint64_t host, const std::string& agent, const std::string& name,
                                   std::string_view bytes);

 private:
  Client* c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  [[nodiscard]] Status Create(const std::vector<Assert>& asserts);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // An empty Group is set to "system" in the caller's record before sending.
  [[nodiscard]] Status Create(Event& e);

 private:
  Client* c_;
};

// GetCredentials' reply: the credentials and the header naming their source.
struct Credentials {
  std::map<std::string, std::string> values;
  std::string credential_type;  // reply header "X-Qn-Meta-Credential-Type"
};

template <typename T>
struct ReplyOf : Reply {
  T value{};
};

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
  [[nodiscard]] ReplyOf<Credentials> GetCredentials(uint64_t host, const std::string& type);
  [[nodiscard]] Reply SetCredentials(uint64_t host, const std::string& type,
                                     const std::map<std::string, std::string>& creds);
  // The cluster ID the API gives for the name (trimmed of white space).
  [[nodiscard]] ReplyOf<int64_t> SetCluster(uint64_t host, const std::string& name);
  [[nodiscard]] Status ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                                  const std::optional<std::vector<std::string>>& removals);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  [[nodiscard]] Status AddSamples(const std::vector<QuerySample>& samples);

 private:
  Client* c_;
};

// Services the API has that this agent calls nothing of.
struct MetricsService {};
struct PingService {};
struct InstallTokensService {};

class Client {
 public:
  // http: the client to send through; none gives one of the process-wide transport.
  explicit Client(const std::string& token, std::shared_ptr<xnet::HttpClient> http = nullptr,
                  Clock* clock = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReadOnly(bool flag) { core_.SetReadOnly(flag); }
  void SetCompressionLevel(int level) { core_.SetCompressionLevel(level); }
  void SetLog(Logger* log) { core_.SetLog(log); }
  Stats GetStats() { return core_.GetStats(); }
  Core& core() { return core_; }

  // The fixed headers, in the order they are sent.
  static xnet::Headers FixedHeaders(const std::string& token);

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries{this};
  InstallTokensService Tokens;

 private:
  Core core_;
};

std::unique_ptr<Client> NewClient(const std::string& token);

// The configuration report's copy of the options: the value of an option whose name begins
// "secret-" or that is marked sensitive becomes "secret" (unless empty), and a password in
// a URI's user information becomes "secret", the rest of the URI kept.
ConfigData MaskConfig(const ConfigElems& elems);
// Reply decoders: a JSON object of texts merged into out (GetConfig, GetCredentials,
// ReportConfig), and the cluster reply's "cluster" value (SetCluster).
[[nodiscard]] Status DecodeTextMap(const std::string& body,
                                   std::map<std::string, std::string>& out);
[[nodiscard]] Status DecodeClusterReply(const std::string& body, std::optional<int64_t>& cluster);


}  // namespace qn::api_client
