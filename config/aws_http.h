// Inside the config package: the HTTP exchange and the readers that the parameter-store
// client and its credential sources share. Errors never carry headers, bodies or file
// contents (they may hold keys and tokens).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/text.h"
#include "config/ssm.h"

namespace qn::config::aws {

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpCall {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Credential endpoints are asked directly: a proxy must never see what they hand out.
  bool direct = false;
};

// The HTTP clients of one parameter-store client, one for each set of network settings its
// calls use (time-outs, direct or through the environment's proxy), each made on first use
// and kept with its idle connections: the pages of a listing and the credential calls
// before them reuse one connection per endpoint. A client is made anew when the environment
// it was made under (proxies, trust roots) has changed. Used by one thread at a time.
class HttpClients {
 public:
  HttpClients();
  ~HttpClients();
  HttpClients(const HttpClients&) = delete;
  HttpClients& operator=(const HttpClients&) = delete;

  // One exchange (replies over 16 MiB are cut off); errors name the method and URL only.
  // On failure, *retry (when given) tells whether the same request may fare better later.
  [[nodiscard]] Result<HttpReply> Do(const HttpCall& c, bool* retry = nullptr);
  // Drops every client with its idle connections (closed now; a later call makes anew).
  void Close();

 private:
  struct Entry;
  std::vector<Entry> clients_;
};
// A JSON document from a peer; a discarded value when it is not valid JSON.
text::Json ParseJson(const std::string& body);
bool Truthy(const std::string& v);
// A whole small file (at most limit bytes); errors name the path, never the content.
[[nodiscard]] Result<std::string> ReadSmallFile(const std::string& path,
                                                size_t limit = size_t{1} << 20);
// "2026-12-15T20:00:00Z" (fraction and offset "Z" or "+00:00" allowed).
std::optional<Time> ParseRFC3339(const std::string& s);
// The JSON credential document of the container endpoint and the metadata service.
[[nodiscard]] Result<AwsCredentials> DecodeCredentialDoc(const std::string& body,
                                                         const std::string& from);
// Whether a plain-http credential endpoint's host is this host or a container address.
bool LoopbackHost(const std::string& host);
// The host of "scheme://host[:port]/...", brackets kept for IPv6.
std::string UrlHost(const std::string& url, bool with_port);
// The URL without the user information of its authority ("user:password@"), for texts:
// also when the password holds '/', '?' or '#' unencoded, or the URL has no scheme (the
// rule and its limits are at the definition).
std::string UrlShown(const std::string& url);
// The wait before try number attempt (2, 3, ...) of a call to an AWS service: jittered
// exponential back-off, up to 0.5 s, 1 s, 2 s, ... at most 20 s, slept on clock.
void BackoffSleep(Clock& clock, int attempt);

}  // namespace qn::config::aws
