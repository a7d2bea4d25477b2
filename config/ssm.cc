// The parameter-store client: configuration, GetParametersByPath, and the HTTP exchange
// and readers that its credential sources share (credentials.cc).
#include "config/ssm.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "base/text/text.h"
#include "config/aws_http.h"
#include "xnet/http.h"

namespace qn::config {

using namespace std::chrono_literals;
using aws::HttpCall;
using aws::ParseJson;

namespace aws {

using namespace std::chrono_literals;

constexpr size_t kMaxReplyBytes = 16 << 20;
// A server that keeps handing out next-page tokens is cut off here.
constexpr int kMaxPages = 10000;

// Whether a request that failed this way may fare better when sent again.
bool worthRetrying(xnet::FailureKind kind) {
  switch (kind) {
    case xnet::FailureKind::kRequest:   // the same request is refused the same way
    case xnet::FailureKind::kCanceled:  // nobody waits for it any more
      return false;
    case xnet::FailureKind::kProxy:
    case xnet::FailureKind::kConnect:
    case xnet::FailureKind::kTls:
    case xnet::FailureKind::kTimeout:
    case xnet::FailureKind::kConnection:
    case xnet::FailureKind::kReply:
      return true;
  }
  return true;
}

struct HttpClients::Entry {
  std::chrono::milliseconds connect_timeout, timeout;
  bool direct;
  std::string environment;  // xnet::StandaloneEnvironment() when the client was made
  std::unique_ptr<xnet::HttpClient> client;
};

HttpClients::HttpClients() = default;
HttpClients::~HttpClients() = default;
void HttpClients::Close() { clients_.clear(); }

// Errors name the method and the URL without its user information, never headers or
// bodies.
Result<HttpReply> HttpClients::Do(const HttpCall& c, bool* retry) {
  const std::string environment = xnet::StandaloneEnvironment();
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Entry& e) {
    return e.connect_timeout == c.connect_timeout && e.timeout == c.timeout && e.direct == c.direct;
  });
  if (it != clients_.end() && it->environment != environment) {
    clients_.erase(it);
    it = clients_.end();
  }
  if (it == clients_.end()) {
    clients_.push_back(
        {c.connect_timeout, c.timeout, c.direct, environment,
         xnet::NewStandaloneClient(
             {.timeout = c.timeout, .max_body_bytes = kMaxReplyBytes},
             {.dial_timeout = c.connect_timeout, .proxy_from_environment = !c.direct})});
    it = std::prev(clients_.end());
  }
  xnet::HttpRequest req{.method = c.method, .url = c.url, .headers = {}, .body = c.body};
  for (const auto& [n, v] : c.headers) req.headers.emplace_back(n, v);
  xnet::Failure failure;
  auto r = it->client->Do(req, nullptr, &failure);
  if (!r) {
    if (retry) *retry = worthRetrying(failure.kind);
    // The client's text reads `Post "url": why`; this package's reads `POST url: why`.
    return Errf("{} {}: {}", c.method, UrlShown(c.url), failure.reason);
  }
  return HttpReply{r->status, std::move(r->body)};
}

// A JSON document from a peer; a discarded value when it is not valid JSON.
text::Json ParseJson(const std::string& body) {
  try {
    return text::Json::parse(body, nullptr, false);
  } catch (const text::Json::exception&) {
    return text::Json(text::Json::value_t::discarded);
  }
}

bool Truthy(const std::string& v) { return v == "true" || v == "TRUE" || v == "True"; }

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errf("cannot open {}", path);
  std::string s;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    s.append(buf, static_cast<size_t>(f.gcount()));
    if (s.size() > limit) return Errf("{} is too large", path);
  }
  return s;
}

// "2026-12-15T20:00:00Z" (fraction and offset "Z" or "+00:00" allowed).
std::optional<Time> ParseRFC3339(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6)
    return std::nullopt;
  // Outside this range the time does not fit the clock's nanosecond count; such a far
  // expiry is as good as none.
  if (y < 1970 || y > 2200) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  std::time_t t = timegm(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// The JSON credential document of the container endpoint and the metadata service.
Result<AwsCredentials> DecodeCredentialDoc(const std::string& body, const std::string& from) {
  text::Json doc = ParseJson(body);
  auto str = [&](const char* k) -> std::string {
    if (!doc.is_object() || !doc.contains(k) || !doc[k].is_string()) return "";
    return doc[k].get<std::string>();
  };
  AwsCredentials c;
  c.access_key_id = str("AccessKeyId");
  c.secret_access_key = str("SecretAccessKey");
  c.session_token = str("Token");
  if (c.access_key_id.empty() || c.secret_access_key.empty())
    return Errf("{}: no credentials in the reply", from);
  if (auto e = str("Expiration"); !e.empty()) c.expires = ParseRFC3339(e);
  return c;
}

// Plain-http credential endpoints are allowed only on this host or the container
// credential addresses; the host must be an address literal (or "localhost"), so a name
// such as 127.0.0.1.example.com never passes.
bool LoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "[fd00:ec2::23]")
    return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The host of "scheme://host[:port]/...", brackets kept for IPv6.
std::string UrlHost(const std::string& url, bool with_port) {
  size_t s = url.find("://");
  if (s == std::string::npos) return "";
  size_t a = s + 3;
  size_t e = url.find_first_of("/?#", a);
  std::string hp = url.substr(a, e == std::string::npos ? std::string::npos : e - a);
  if (size_t at = hp.rfind('@'); at != std::string::npos) hp = hp.substr(at + 1);
  if (with_port) return hp;
  if (!hp.empty() && hp[0] == '[') return hp.substr(0, hp.find(']') + 1);
  return hp.substr(0, hp.find(':'));
}

namespace {

// Whether text that stands before a '/', '?' or '#' of a URL reads as its host, and so ends
// the authority there. A ':' outside IPv6 brackets reads as a port only once an '@' has
// ended the user information; ahead of any '@' it may as well part a user name from a
// password, and is then taken for one.
bool endsAuthority(std::string_view s, bool after_at) {
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    if (s.empty()) return true;
    if (s[0] != ':') return false;
  } else {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon);
  }
  return after_at &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A password may hold '/', '?', '#' and '@' unencoded, so its end cannot be found at the
// first of them. The authority here ends at the first '/', '?' or '#' whose text since the
// last '@' (since the scheme when there is none) reads as a host (endsAuthority), or else
// at the end of the URL; the user information runs to the last '@' inside it. Text with a
// ':' ahead of any '@' is never taken for a host, so "u:p/w@h/x?y@z" shows as "h/x?y@z"
// and "u:1234/w@h" as "h": a password shows only when it holds an '@' with a '/', '?' or
// '#' somewhere after it ("u:p@ss/w@h" reads as user "u:p" at host "ss"). The price is an
// '@' in the path or query of a URL that has a port but no user information: the URL
// then shows from that '@' on. A URL without a scheme is an authority from its start.
std::string UrlShown(const std::string& url) {
  const size_t s = url.find("://");
  const size_t a = s == std::string::npos ? 0 : s + 3;
  size_t at = std::string::npos, from = a;
  for (size_t i = a; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '@') {
      at = i;
      from = i + 1;
    } else if ((c == '/' || c == '?' || c == '#') &&
               endsAuthority(std::string_view(url).substr(from, i - from),
                             at != std::string::npos)) {
      break;
    }
  }
  if (at == std::string::npos) return url;
  return url.substr(0, a) + url.substr(at + 1);
}

void BackoffSleep(Clock& clock, int attempt) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double cap = std::min(20.0, 0.25 * double(1 << std::min(attempt - 1, 10)));
  std::uniform_real_distribution<double> jitter(0, cap);
  clock.Sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(jitter(rng))));
}

}  // namespace aws

Result<std::unique_ptr<SsmClient>> SsmClient::FromEnvironment(const std::vector<std::string>& env,
                                                              Clock& clock, SsmOptions opts) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::unique_ptr<SsmClient> c(new SsmClient(std::move(m), clock, opts));
  auto get = [&](const char* k) {
    auto it = c->env_.find(k);
    return it == c->env_.end() ? std::string() : it->second;
  };

  std::string explicit_profile = get("AWS_PROFILE");
  if (explicit_profile.empty()) explicit_profile = get("AWS_DEFAULT_PROFILE");
  c->profile_ = explicit_profile.empty() ? "default" : explicit_profile;
  c->explicit_profile_ = !explicit_profile.empty();
  std::string home = get("HOME");
  std::string cred_path = get("AWS_SHARED_CREDENTIALS_FILE");
  if (cred_path.empty() && !home.empty()) cred_path = home + "/.aws/credentials";
  std::string config_path = get("AWS_CONFIG_FILE");
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";
  if (!cred_path.empty())
    if (auto t = aws::ReadSmallFile(cred_path)) c->cred_file_ = ParseAwsProfileFile(*t);
  if (!config_path.empty())
    if (auto t = aws::ReadSmallFile(config_path)) c->config_file_ = ParseAwsProfileFile(*t);
  const std::string config_section =
      c->profile_ == "default" ? "default" : "profile " + c->profile_;
  if (!explicit_profile.empty() && !c->cred_file_.count(c->profile_) &&
      !c->config_file_.count(config_section))
    return Errf("failed to get shared config profile, {}", c->profile_);

  c->region_ = get("AWS_REGION");
  if (c->region_.empty()) c->region_ = get("AWS_DEFAULT_REGION");
  if (c->region_.empty())
    if (auto it = c->config_file_.find(config_section); it != c->config_file_.end())
      if (auto r = it->second.find("region"); r != it->second.end()) c->region_ = r->second;
  if (c->region_.empty()) return Err("no region configured (AWS_REGION or the config file)");
  for (char ch : c->region_)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'))
      return Errf("invalid region {}", text::Quote(c->region_));

  if (!aws::Truthy(get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    c->endpoint_ = get("AWS_ENDPOINT_URL_SSM");
    if (c->endpoint_.empty()) c->endpoint_ = get("AWS_ENDPOINT_URL");
  }
  if (c->endpoint_.empty()) {
    c->endpoint_ = fmt::format("https://ssm.{}.amazonaws.com", c->region_);
    if (c->region_.starts_with("cn-")) c->endpoint_ += ".cn";
  }
  if (!c->endpoint_.starts_with("http://") && !c->endpoint_.starts_with("https://"))
    return Errf("invalid endpoint {}", text::Quote(aws::UrlShown(c->endpoint_)));
  while (c->endpoint_.ends_with("/")) c->endpoint_.pop_back();
  c->host_ = aws::UrlHost(c->endpoint_, true);
  if (c->host_.empty())
    return Errf("invalid endpoint {}", text::Quote(aws::UrlShown(c->endpoint_)));

  if (auto a = get("AWS_MAX_ATTEMPTS"); !a.empty()) {
    int n = std::atoi(a.c_str());
    if (n >= 1 && n <= 20) c->max_attempts_ = n;
  }
  return c;
}

SsmClient::SsmClient(std::map<std::string, std::string> env, Clock& clock, SsmOptions opts)
    : env_(std::move(env)),
      clock_(clock),
      opts_(opts),
      http_(std::make_unique<aws::HttpClients>()) {}

SsmClient::~SsmClient() = default;

void SsmClient::CloseConnections() { http_->Close(); }

Result<std::pair<std::vector<Parameter>, std::string>> SsmClient::page(const std::string& path,
                                                                       const std::string& token) {
  text::Json req = text::Json::object();
  req["Path"] = path;
  req["WithDecryption"] = true;
  if (!token.empty()) req["NextToken"] = token;
  const std::string body = req.dump(-1, ' ', false, text::Json::error_handler_t::replace);
  const std::string what = "GetParametersByPath " + path;

  Error last("no attempt made");
  for (int attempt = 1; attempt <= max_attempts_; ++attempt) {
    if (attempt > 1) aws::BackoffSleep(clock_, attempt);
    QN_TRY_CTX(credentials(), what);
    SigV4Request sr{"POST",
                    "/",
                    "",
                    {{"Host", host_},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
                    body};
    SignV4(sr, *creds_, region_, "ssm", clock_.Now());
    HttpCall call{"POST", endpoint_ + "/", sr.headers, body, opts_.ssm.connect, opts_.ssm.overall};
    bool retry = false;
    auto r = http_->Do(call, &retry);
    if (!r) {
      last = r.error().Wrap(what);
      if (retry) continue;  // connection failures are retried
      return Err(last);
    }
    if (r->status != 200) {
      auto [err, retry] = DecodeSsmErrorReply(r->status, r->body, what);
      last = std::move(err);
      if (retry) continue;
      return Err(last);
    }
    return DecodeParametersPage(r->body, what);
  }
  return Err(last);
}

std::pair<Error, bool> DecodeSsmErrorReply(long status, const std::string& body,
                                           const std::string& what) {
  text::Json doc = ParseJson(body);
  std::string type, msg;
  if (doc.is_object()) {
    if (doc.contains("__type") && doc["__type"].is_string())
      type = doc["__type"].get<std::string>();
    for (const char* k : {"message", "Message"})
      if (doc.contains(k) && doc[k].is_string()) msg = doc[k].get<std::string>();
  }
  if (size_t h = type.rfind('#'); h != std::string::npos) type = type.substr(h + 1);
  if (msg.size() > 300) msg = msg.substr(0, 300) + "...";
  // The peer's text goes into a log line: one line, whatever it holds.
  for (std::string* t : {&type, &msg})
    for (char& c : *t)
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  Error err(fmt::format("{}: status {}{}{}", what, status, type.empty() ? "" : ": " + type,
                        msg.empty() ? "" : ": " + msg));
  bool throttled = status == 429 || type.find("Throttl") != std::string::npos ||
                   type == "RequestLimitExceeded" || type == "TooManyRequestsException";
  return {std::move(err), status >= 500 || throttled};
}

Result<std::pair<std::vector<Parameter>, std::string>> DecodeParametersPage(
    const std::string& body, const std::string& what) {
  text::Json doc = ParseJson(body);
  if (!doc.is_object()) return Errf("{}: reply is not a JSON object", what);
  std::vector<Parameter> out;
  if (doc.contains("Parameters")) {
    const auto& ps = doc["Parameters"];
    if (!ps.is_array()) return Errf("{}: Parameters is not a list", what);
    for (const auto& p : ps) {
      if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string() || !p.contains("Value") ||
          !p["Value"].is_string())
        return Errf("{}: a parameter without a Name or Value text", what);
      out.push_back({p["Name"].get<std::string>(), p["Value"].get<std::string>()});
    }
  }
  std::string next;
  if (doc.contains("NextToken")) {
    if (!doc["NextToken"].is_string()) return Errf("{}: NextToken is not a text", what);
    next = doc["NextToken"].get<std::string>();
  }
  return std::make_pair(std::move(out), std::move(next));
}

Result<std::vector<Parameter>> SsmClient::GetParametersByPath(const std::string& path) {
  std::vector<Parameter> all;
  std::string token;
  for (int n = 0; n < aws::kMaxPages; ++n) {
    QN_ASSIGN_OR_RETURN(auto pg, page(path, token));
    for (auto& p : pg.first) all.push_back(std::move(p));
    if (pg.second.empty()) return all;
    if (pg.second == token) return Errf("GetParametersByPath {}: the same NextToken twice", path);
    token = std::move(pg.second);
  }
  return Errf("GetParametersByPath {}: more than {} pages", path, aws::kMaxPages);
}

}  // namespace qn::config
