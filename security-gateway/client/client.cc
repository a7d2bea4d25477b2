/*
 * Builds the security gateway's save-samples request, sends it and reads the reply. SetBaseURI and
 * BaseURI share one process-wide string behind g_base_mu, and the request core is handed the
 * BaseURI getter rather than a copy of the string. SaveSamples first encodes the samples to a JSON
 * array by hand, splicing each raw plan in only after MarshalRaw has validated it. It then passes
 * that text to the core's MakeRequest with a callback that decodes the reply straight into the
 * returned value.
 */
#include "security-gateway/client/client.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace qn::security_gateway::client {
namespace {

std::mutex g_base_mu;
// A function-local static, so the default is set on first use and does not depend on the order in
// which other files' globals are initialised.
std::string& baseURI() {
  static std::string uri = kDefaultBaseURI;
  return uri;
}

// Shared empty parameter map for calls that take no query parameters.
const std::map<std::string, std::string> kNoParams;

}  // namespace

void SetBaseURI(const std::string& uri) {
  std::lock_guard<std::mutex> l(g_base_mu);
  baseURI() = uri;
}

std::string BaseURI() {
  std::lock_guard<std::mutex> l(g_base_mu);
  return baseURI();
}

Result<std::string> MarshalRaw(const RawJsonString& raw) {
  if (raw.text.empty()) return std::string("null");
  // The text goes into the request unchanged, so it must be one whole JSON value: anything
  // else would change the structure of the request around it.
  if (!nlohmann::json::accept(raw.text)) {
    return Err("sg-client: plan is not valid JSON");
  }
  return raw.text;
}

// A null pointer becomes a JSON null element. The first plan that MarshalRaw refuses fails the
// whole encoding, so no partial array is returned. An empty list gives "[]".
Result<std::string> EncodeSamples(const std::vector<const QuerySample*>& samples) {
  std::string out = "[";
  bool first = true;
  for (const QuerySample* s : samples) {
    if (!first) out += ',';
    first = false;
    if (s == nullptr) {
      out += "null";
      continue;
    }
    QN_ASSIGN_OR_RETURN(std::string plan, MarshalRaw(s->Plan));
    out += "{\"text\":" + text::JSONString(s->Text);
    out += ",\"plan\":" + plan;
    out += ",\"planErrMsg\":" + text::JSONString(s->PlanErrMsg);
    if (!s->QnSgID.empty()) out += ",\"qnsgId\":" + text::JSONString(s->QnSgID);
    out += '}';
  }
  out += ']';
  return out;
}

Status DecodeSaveSamplesResponse(const std::string& body, SaveSamplesResponse& out) {
  nlohmann::json j;
  QN_TRY(api_client::DecodeJson(body, j));
  // A JSON null reply is accepted and leaves out untouched.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Err("sg-client: reply is not a JSON object");
  // "hashes" replaces SampleIds only when it is present and not null; when absent or null, out
  // keeps what it held before.
  if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Err("sg-client: reply \"hashes\" is not a list");
    out.SampleIds.clear();
    for (const auto& h : *it) {
      if (!h.is_string()) return Err("sg-client: reply \"hashes\" holds a non-text value");
      out.SampleIds.push_back(h.get<std::string>());
    }
  }
  // field is a pointer into out, so the copy made by the structured binding still writes the
  // caller's value. 9223372036854775808 is held unsigned and is refused, while
  // -9223372036854775808 is signed and fits.
  for (auto [key, field] : {std::pair{"known", &out.Known}, std::pair{"queued", &out.Queued},
                            std::pair{"overload", &out.Overload}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // An integer past int64 (the JSON library keeps it unsigned) is refused, not wrapped.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}))
      return Errf("sg-client: reply \"{}\" is not an integer", key);
    *field = it->get<int64_t>();
  }
  return Ok();
}

xnet::Headers Client::FixedHeaders(const std::string& token) {
  return api_client::FixedHeaders(token, fmt::format("quarnell-go-sg-client/{}", kClientVersion));
}

namespace {
// With count_traffic off, these requests stay out of the api_client statistics. With
// status_error_with_bytes off, status errors carry no byte count. The tests check both.
api_client::CoreOptions sgOptions(const std::string& token, std::shared_ptr<xnet::HttpClient> http,
                                  Clock* clock) {
  api_client::CoreOptions o;
  o.base_uri = &BaseURI;
  o.version = kVersion;
  o.headers = Client::FixedHeaders(token);
  o.redirect_text = "sg-client does not follow HTTP redirects";
  o.count_traffic = false;
  o.status_error_with_bytes = false;
  o.http = std::move(http);
  o.clock = clock;
  return o;
}
}  // namespace

Client::Client(const std::string& token, std::shared_ptr<xnet::HttpClient> http, Clock* clock)
    : core_(sgOptions(token, std::move(http), clock)) {}

std::unique_ptr<Client> NewClient(const std::string& token) {
  return std::make_unique<Client>(token);
}

api_client::ReplyOf<SaveSamplesResponse> QueriesService::SaveSamples(
    const std::vector<const QuerySample*>& samples) {
  api_client::ReplyOf<SaveSamplesResponse> out;
  auto body = EncodeSamples(samples);
  // An encoding failure returns before MakeRequest, so out.response stays empty and nothing is
  // sent.
  if (!body) {
    out.error = body.error();
    return out;
  }
  api_client::Body b;
  b.data = std::move(*body);
  SaveSamplesResponse& value = out.value;
  // The callback writes into out.value through the reference it captures. A decode failure, such
  // as "hashes" not being a list, reaches the caller through r.error.
  api_client::Reply r = c_->core().MakeRequest(
      "POST", "/queries/samples", kNoParams, b,
      [&value](const std::string& reply) { return DecodeSaveSamplesResponse(reply, value); });
  out.response = std::move(r.response);
  out.error = std::move(r.error);
  return out;
}

}  // namespace qn::security_gateway::client
