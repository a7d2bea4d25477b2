// HTTP clients over the one process-wide transport.
//
// NetSetup (once, at start-up) fixes the transport's proxy choice, TLS trust and
// verification, dialer and time-outs. Every HTTP client of the process (API, security
// gateway, Jolokia) is made with NewHttpClient and sends through that transport; each
// client keeps its own connection pool, so a connection opened for one client (possibly in
// another network namespace) never serves a request of another.
//
// Redirects are never followed: a 3xx reply is returned to the caller like any other reply,
// and the caller turns it into its own error.
//
// Requests to loopback hosts ("localhost", 127.0.0.0/8, ::1) never go through a proxy.
// A failed Do reads like `Get "http://host:port/path": <why>`; a URL in an error or a log
// line never carries its user information (a Basic-auth user and password in the URL are
// sent as the Authorization header).
//
// Thread contract: a client may be used by any number of tasks at once; Do runs the request
// on the calling thread (so a thread that joined a network namespace dials inside it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/error/error.h"
#include "xnet/proxy/proxy.h"

namespace qn::xnet {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // the status line's code and reason, e.g. "200 OK"
  Headers headers;
  std::string body;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // Overall time limit of one request (connect, send, wait, read).
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // Replies with longer bodies fail with an error instead of growing without bound.
  size_t max_body_bytes = 64 << 20;
};

// Bytes that DoInto leaves allocated past the end of a reply body, so that a parser may
// read a little beyond the body (simdjson's padding) without a copy of it.
inline constexpr size_t kBodyPadding = 64;

// What a failed request ran into, for callers that act on it rather than on its text.
enum class FailureKind {
  kRequest,     // the request cannot be sent as it is (its URL, a header field)
  kProxy,       // the proxy setting, or the proxy's answer to a CONNECT
  kConnect,     // no connection: name lookup, refused, unreachable, dial time-out, SOCKS
  kTls,         // the TLS handshake or the peer's certificate
  kTimeout,     // a limit of the request passed: overall, TLS handshake, response headers
  kCanceled,    // the caller's cancel signal closed
  kConnection,  // the connection failed while the request went out or the reply came in
  kReply,       // the reply is not HTTP as this client reads it, or breaks a size limit
};

// A failed request's kind, and its reason: the error's text without the request's
// operation and URL in front (`Get "http://host/path": `).
struct Failure {
  FailureKind kind = FailureKind::kConnection;
  std::string reason;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request, with the reply written into resp, whose buffers are reused (a caller
  // that sends the same request every second keeps one reply's memory instead of making it
  // anew). `cancel`, when given and closed, abandons the request. On success the body's
  // storage extends at least kBodyPadding bytes past its end; on failure resp holds nothing
  // of use, and `failure`, when given, gets the failure's kind and reason.
  [[nodiscard]] virtual Status DoInto(const HttpRequest& req, HttpResponse& resp,
                                      const Signal* cancel = nullptr,
                                      Failure* failure = nullptr) = 0;
  // The same, with a reply of its own.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req, const Signal* cancel = nullptr,
                                        Failure* failure = nullptr) {
    HttpResponse resp;
    QN_TRY(DoInto(req, resp, cancel, failure));
    return resp;
  }
};

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions opts = {});

// Whether a client would take url as a request URL (http or https, with a host), with the
// error its request would give; the error never repeats the URL (it may hold a password).
[[nodiscard]] Status CheckRequestURL(const std::string& url);

// Network settings of a client made apart from the process-wide transport, for work that
// may run before NetSetup (fetching the configuration and the credentials for it): the
// system's trust roots with verification on, a dial time-out of its own, and the HTTP proxy
// from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper or lower case) or none.
// Loopback hosts are never proxied.
struct StandaloneOptions {
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  bool proxy_from_environment = true;
};
std::unique_ptr<HttpClient> NewStandaloneClient(ClientOptions opts, StandaloneOptions net);
// The environment that a standalone client takes its settings from when it is made (the
// proxy variables, the system's trust-root locations), as one text: a caller that keeps a
// client compares it with the one the client was made under to tell whether a new client
// would now be made differently.
std::string StandaloneEnvironment();

// The process-wide default client (60 s overall time-out) over the same transport.
HttpClient& DefaultClient();

// Builds the process-wide transport from the proxy URI ("" for none, "auto",
// http(s)://..., socks5://...), the built-in-roots switch and the skip-verification switch.
// Meant to run once at start-up; a later call (tests) replaces the transport, and every
// client drops the connections it made under the old one.
[[nodiscard]] Status NetSetup(const std::string& proxy_uri, bool override_os_certs,
                              bool skip_certs);

// Tests only: settings that NetSetup takes into the transport it builds next.
struct TransportTestHooks {
  // PEM roots trusted in place of the system's (a test CA); "" for the system's.
  std::string trust_roots_pem;
  // Lets loopback destinations go through the configured proxy, so that a proxy on this
  // host can be tested against a server on this host.
  bool proxy_loopback = false;
  // Opens every connection of the transport in place of its own dialers (a peer of the
  // test's own on a socket pair); none for the transport's.
  proxy::DialerPtr dialer;
};
void SetTransportTestHooks(TransportTestHooks hooks);

}  // namespace qn::xnet
