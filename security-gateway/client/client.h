// The security-gateway client: stores the sensitive parts of query samples (texts, plans,
// explain errors) at the site's security gateway and gets one reference per sample back.
//
// It sends through the API client's request core with its own settings: base URI
// BaseURI() ("https://127.0.0.1:1237" unless set), version "v1", the fixed headers
// ("Accept", "Cache-Control", "Pragma", "Authorization: Bearer <token>" and
// "User-Agent: quarnell-go-sg-client/v0.1"), redirects refused with
// "sg-client does not follow HTTP redirects", a status above 299 the error
// "HTTP Status Code: <status>", and no traffic counted.
//
// A plan is raw JSON: written into the request as it is (null when empty) after it has been
// checked to be one valid JSON value; a plan that is not makes the whole request fail before
// anything is sent.
//
// Thread contract: no lock is taken; one task uses the client. SetBaseURI is called at
// start-up before the client is made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/api_client.h"
#include "api-client/request.h"
#include "base/error/error.h"

namespace qn::security_gateway::client {

inline constexpr const char* kDefaultBaseURI = "https://127.0.0.1:1237";
inline constexpr const char* kVersion = "v1";
inline constexpr const char* kClientVersion = "v0.1";

void SetBaseURI(const std::string& uri);
std::string BaseURI();

// Text written into JSON as it stands (null when empty); read back from JSON as the raw
// text of the value ("null" for a JSON null).
struct RawJsonString {
  std::string text;
  bool operator==(const RawJsonString&) const = default;
};
// The JSON text of a raw value: "null" when empty, else the text once it is checked to
// hold exactly one valid JSON value.
[[nodiscard]] Result<std::string> MarshalRaw(const RawJsonString& raw);

struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string QnSgID;  // "qnsgId", left out when empty
};
// A JSON array of the samples, in order.
[[nodiscard]] Result<std::string> EncodeSamples(const std::vector<const QuerySample*>& samples);

using SampleID = std::string;

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // "hashes"
  int64_t Known = 0;                // "known"
  int64_t Queued = 0;               // "queued"
  int64_t Overload = 0;             // "overload"
};
[[nodiscard]] Status DecodeSaveSamplesResponse(const std::string& body, SaveSamplesResponse& out);

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // POST "/queries/samples" with the samples as a JSON array; one ID per sample back.
  [[nodiscard]] api_client::ReplyOf<SaveSamplesResponse> SaveSamples(
      const std::vector<const QuerySample*>& samples);

 private:
  Client* c_;
};

class Client {
 public:
  // http: the client to send through; none gives one of the process-wide transport.
  explicit Client(const std::string& token, std::shared_ptr<xnet::HttpClient> http = nullptr,
                  Clock* clock = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static xnet::Headers FixedHeaders(const std::string& token);
  api_client::Core& core() { return core_; }
  // Where unexpected reply bodies would be reported; none is attached in this agent.
  void SetLog(api_client::Logger* log) { core_.SetLog(log); }

  QueriesService Queries{this};

 private:
  api_client::Core core_;
};

std::unique_ptr<Client> NewClient(const std::string& token);

}  // namespace qn::security_gateway::client
