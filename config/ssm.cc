// The parameter-store client: configuration, credentials chain and GetParametersByPath.
#include "config/ssm.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "base/text/text.h"

namespace qn::config {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxReplyBytes = 16 << 20;
// A server that keeps handing out next-page tokens is cut off here.
constexpr int kMaxPages = 10000;

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpCall {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds connect_timeout = 10s;
  std::chrono::milliseconds timeout = 60s;
  // Credential endpoints are asked directly: a proxy must never see what they hand out.
  bool direct = false;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<std::string*>(ud);
  size_t len = size * n;
  if (s->size() + len > kMaxReplyBytes) return 0;  // aborts the transfer
  s->append(p, len);
  return len;
}

// One HTTP exchange; errors name the method and URL, never headers or bodies.
Result<HttpReply> httpDo(const HttpCall& c) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return Err("cannot make an HTTP handle");
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& [n, v] : c.headers) hdrs = curl_slist_append(hdrs, (n + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (c.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (c.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  } else if (c.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (!c.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR) why = fmt::format("reply larger than {} bytes", kMaxReplyBytes);
    return Errf("{} {}: {}", c.method, c.url, why);
  }
  return reply;
}

// A JSON document from a peer; a discarded value when it is not valid JSON.
text::Json parseJson(const std::string& body) {
  try {
    return text::Json::parse(body, nullptr, false);
  } catch (const text::Json::exception&) {
    return text::Json(text::Json::value_t::discarded);
  }
}

bool truthy(const std::string& v) { return v == "true" || v == "TRUE" || v == "True"; }

Result<std::string> readSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errf("cannot open {}", path);
  std::string s;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    s.append(buf, static_cast<size_t>(f.gcount()));
    if (s.size() > (1 << 20)) return Errf("{} is too large", path);
  }
  return s;
}

// "2026-12-15T20:00:00Z" (fraction and offset "Z" or "+00:00" allowed).
std::optional<Time> parseRFC3339(const std::string& s) {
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
Result<AwsCredentials> decodeCredentialDoc(const std::string& body, const std::string& from) {
  text::Json doc = parseJson(body);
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
  if (auto e = str("Expiration"); !e.empty()) c.expires = parseRFC3339(e);
  return c;
}

// Plain-http credential endpoints are allowed only on this host or the container
// credential addresses; the host must be an address literal (or "localhost"), so a name
// such as 127.0.0.1.example.com never passes.
bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "[fd00:ec2::23]")
    return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The host of "scheme://host[:port]/...", brackets kept for IPv6.
std::string urlHost(const std::string& url, bool with_port) {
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

}  // namespace

Result<std::unique_ptr<SsmClient>> SsmClient::FromEnvironment(const std::vector<std::string>& env,
                                                              Clock& clock) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::unique_ptr<SsmClient> c(new SsmClient(std::move(m), clock));
  auto get = [&](const char* k) {
    auto it = c->env_.find(k);
    return it == c->env_.end() ? std::string() : it->second;
  };

  std::string explicit_profile = get("AWS_PROFILE");
  if (explicit_profile.empty()) explicit_profile = get("AWS_DEFAULT_PROFILE");
  c->profile_ = explicit_profile.empty() ? "default" : explicit_profile;
  std::string home = get("HOME");
  std::string cred_path = get("AWS_SHARED_CREDENTIALS_FILE");
  if (cred_path.empty() && !home.empty()) cred_path = home + "/.aws/credentials";
  std::string config_path = get("AWS_CONFIG_FILE");
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";
  if (!cred_path.empty())
    if (auto t = readSmallFile(cred_path)) c->cred_file_ = ParseAwsProfileFile(*t);
  if (!config_path.empty())
    if (auto t = readSmallFile(config_path)) c->config_file_ = ParseAwsProfileFile(*t);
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

  if (!truthy(get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    c->endpoint_ = get("AWS_ENDPOINT_URL_SSM");
    if (c->endpoint_.empty()) c->endpoint_ = get("AWS_ENDPOINT_URL");
  }
  if (c->endpoint_.empty()) {
    c->endpoint_ = fmt::format("https://ssm.{}.amazonaws.com", c->region_);
    if (c->region_.starts_with("cn-")) c->endpoint_ += ".cn";
  }
  if (!c->endpoint_.starts_with("http://") && !c->endpoint_.starts_with("https://"))
    return Errf("invalid endpoint {}", text::Quote(c->endpoint_));
  while (c->endpoint_.ends_with("/")) c->endpoint_.pop_back();
  c->host_ = urlHost(c->endpoint_, true);
  if (c->host_.empty()) return Errf("invalid endpoint {}", text::Quote(c->endpoint_));

  if (auto a = get("AWS_MAX_ATTEMPTS"); !a.empty()) {
    int n = std::atoi(a.c_str());
    if (n >= 1 && n <= 20) c->max_attempts_ = n;
  }
  return c;
}

// Resolves credentials once, and again when they are about to expire.
Status SsmClient::credentials() {
  if (creds_ && (!creds_->expires || clock_.Now() + 1min < *creds_->expires)) return Ok();
  creds_.reset();
  auto get = [&](const char* k) {
    auto it = env_.find(k);
    return it == env_.end() ? std::string() : it->second;
  };

  // Environment.
  {
    AwsCredentials c;
    c.access_key_id = get("AWS_ACCESS_KEY_ID");
    if (c.access_key_id.empty()) c.access_key_id = get("AWS_ACCESS_KEY");
    c.secret_access_key = get("AWS_SECRET_ACCESS_KEY");
    if (c.secret_access_key.empty()) c.secret_access_key = get("AWS_SECRET_KEY");
    c.session_token = get("AWS_SESSION_TOKEN");
    if (!c.access_key_id.empty() && !c.secret_access_key.empty()) {
      creds_ = c;
      return Ok();
    }
  }
  // Shared files: the credentials file first, then the config file.
  {
    auto fromSection = [&](const AwsProfileFile& f, const std::string& sec) -> bool {
      auto it = f.find(sec);
      if (it == f.end()) return false;
      auto val = [&](const char* k) {
        auto v = it->second.find(k);
        return v == it->second.end() ? std::string() : v->second;
      };
      AwsCredentials c{val("aws_access_key_id"), val("aws_secret_access_key"),
                       val("aws_session_token"), std::nullopt};
      if (c.access_key_id.empty() || c.secret_access_key.empty()) return false;
      creds_ = c;
      return true;
    };
    if (fromSection(cred_file_, profile_)) return Ok();
    if (fromSection(config_file_, profile_ == "default" ? "default" : "profile " + profile_))
      return Ok();
  }
  // Container endpoint.
  {
    std::string url;
    if (auto rel = get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      url = "http://169.254.170.2" + (rel.starts_with("/") ? rel : "/" + rel);
    } else if (auto full = get("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
      if (!full.starts_with("https://") &&
          !(full.starts_with("http://") && loopbackHost(urlHost(full, false))))
        return Err(
            "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or name a "
            "loopback or container address");
      url = full;
    }
    if (!url.empty()) {
      HttpCall call{"GET", url, {}, "", 2s, 5s, true};
      std::string token = get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
      if (auto tf = get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !tf.empty()) {
        auto t = readSmallFile(tf);
        if (!t) return Err(t.error().Wrap("container credentials"));
        token = *t;
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      }
      if (token.find_first_of("\r\n") != std::string::npos)
        return Err("container credentials: authorization token holds a line break");
      if (!token.empty()) call.headers.emplace_back("Authorization", token);
      auto r = httpDo(call);
      if (!r) return Err(r.error().Wrap("container credentials"));
      if (r->status != 200) return Errf("container credentials: GET {}: status {}", url, r->status);
      auto c = decodeCredentialDoc(r->body, "container credentials");
      if (!c) return Err(c.error());
      creds_ = *c;
      return Ok();
    }
  }
  // Instance metadata service, version 2.
  if (!truthy(get("AWS_EC2_METADATA_DISABLED"))) {
    std::string base = get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty())
      base = get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE") == "IPv6" ? "http://[fd00:ec2::254]"
                                                                     : "http://169.254.169.254";
    while (base.ends_with("/")) base.pop_back();
    auto fail = [&](const std::string& what) {
      return Errf(
          "no credentials found in the environment, the shared files, the container "
          "endpoint or the instance metadata service ({})",
          what);
    };
    auto tok = httpDo({"PUT",
                       base + "/latest/api/token",
                       {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                       "",
                       1s,
                       2s,
                       true});
    if (!tok) return fail(tok.error().message());
    if (tok->status != 200 || tok->body.empty() ||
        tok->body.find_first_of("\r\n") != std::string::npos)
      return fail(fmt::format("token: status {}", tok->status));
    HeaderList th{{"X-aws-ec2-metadata-token", tok->body}};
    const std::string creds_url = base + "/latest/meta-data/iam/security-credentials/";
    auto role = httpDo({"GET", creds_url, th, "", 1s, 2s, true});
    if (!role) return fail(role.error().message());
    std::string name = role->body.substr(0, role->body.find('\n'));
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (role->status != 200 || name.empty() || name.find('/') != std::string::npos)
      return fail(fmt::format("role: status {}", role->status));
    auto doc = httpDo({"GET", creds_url + name, th, "", 1s, 2s, true});
    if (!doc) return fail(doc.error().message());
    if (doc->status != 200) return fail(fmt::format("credentials: status {}", doc->status));
    auto c = decodeCredentialDoc(doc->body, "instance metadata");
    if (!c) return Err(c.error());
    creds_ = *c;
    return Ok();
  }
  return Err(
      "no credentials found in the environment, the shared files or the container endpoint "
      "(instance metadata disabled)");
}

Result<std::pair<std::vector<Parameter>, std::string>> SsmClient::page(const std::string& path,
                                                                       const std::string& token) {
  text::Json req = text::Json::object();
  req["Path"] = path;
  req["WithDecryption"] = true;
  if (!token.empty()) req["NextToken"] = token;
  const std::string body = req.dump(-1, ' ', false, text::Json::error_handler_t::replace);
  const std::string what = "GetParametersByPath " + path;

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  Error last("no attempt made");
  for (int attempt = 1; attempt <= max_attempts_; ++attempt) {
    if (attempt > 1) {
      // Jittered exponential back-off: up to 0.5 s, 1 s, 2 s, ... at most 20 s.
      double cap = std::min(20.0, 0.25 * double(1 << std::min(attempt - 1, 10)));
      std::uniform_real_distribution<double> jitter(0, cap);
      clock_.Sleep(
          std::chrono::duration_cast<Duration>(std::chrono::duration<double>(jitter(rng))));
    }
    QN_TRY_CTX(credentials(), what);
    SigV4Request sr{"POST",
                    "/",
                    "",
                    {{"Host", host_},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
                    body};
    SignV4(sr, *creds_, region_, "ssm", clock_.Now());
    HttpCall call{"POST", endpoint_ + "/", sr.headers, body, 10s, 60s};
    auto r = httpDo(call);
    if (!r) {
      last = r.error().Wrap(what);
      continue;  // connection failures are retried
    }
    text::Json doc = parseJson(r->body);
    if (r->status != 200) {
      std::string type, msg;
      if (doc.is_object()) {
        if (doc.contains("__type") && doc["__type"].is_string())
          type = doc["__type"].get<std::string>();
        for (const char* k : {"message", "Message"})
          if (doc.contains(k) && doc[k].is_string()) msg = doc[k].get<std::string>();
      }
      if (size_t h = type.rfind('#'); h != std::string::npos) type = type.substr(h + 1);
      if (msg.size() > 300) msg = msg.substr(0, 300) + "...";
      last = Error(fmt::format("{}: status {}{}{}", what, r->status,
                               type.empty() ? "" : ": " + type, msg.empty() ? "" : ": " + msg));
      bool throttled = r->status == 429 || type.find("Throttl") != std::string::npos ||
                       type == "RequestLimitExceeded" || type == "TooManyRequestsException";
      if (r->status >= 500 || throttled) continue;
      return Err(last);
    }
    if (!doc.is_object()) return Errf("{}: reply is not a JSON object", what);
    std::vector<Parameter> out;
    if (doc.contains("Parameters")) {
      const auto& ps = doc["Parameters"];
      if (!ps.is_array()) return Errf("{}: Parameters is not a list", what);
      for (const auto& p : ps) {
        if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string() ||
            !p.contains("Value") || !p["Value"].is_string())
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
  return Err(last);
}

Result<std::vector<Parameter>> SsmClient::GetParametersByPath(const std::string& path) {
  std::vector<Parameter> all;
  std::string token;
  for (int n = 0; n < kMaxPages; ++n) {
    QN_ASSIGN_OR_RETURN(auto pg, page(path, token));
    for (auto& p : pg.first) all.push_back(std::move(p));
    if (pg.second.empty()) return all;
    if (pg.second == token) return Errf("GetParametersByPath {}: the same NextToken twice", path);
    token = std::move(pg.second);
  }
  return Errf("GetParametersByPath {}: more than {} pages", path, kMaxPages);
}

}  // namespace qn::config
