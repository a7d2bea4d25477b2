// The parameter-store client's credential chain: environment keys, web identity, the
// shared profile (static keys or an assumed role), the container endpoint and the instance
// metadata service; STS in its Query protocol (form-encoded POST, XML answers).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/aws_http.h"
#include "config/ssm.h"

namespace qn::config {

namespace {

using namespace std::chrono_literals;
using aws::HttpCall;

// The API version sent in every STS form.
constexpr char kStsVersion[] = "2011-06-15";
// A longer chain of source profiles is refused (as the platform's SDKs refuse loops).
constexpr size_t kMaxRoleChain = 5;
// Web identity tokens are JWTs of a few KiB.
constexpr size_t kMaxTokenBytes = 64 << 10;

// Percent-encoding of a form value: everything but the unreserved characters.
std::string formEscape(std::string_view s) {
  std::string out;
  // Bytes are taken unsigned, so each byte of a UTF-8 sequence gets its own two hex digits; for
  // example "a b/" becomes "a%20b%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The form of a role exchange up to its own fields: action, version, role and session name
// (made from the clock's second when the role names none).
HeaderList roleForm(const char* action, const std::string& arn, std::string& session_name,
                    Clock& clock) {
  // session_name is a reference, so a generated name is also written into the caller's Role, and
  // callSts later validates it; a clock reading of 12345 seconds gives "qn-agent-12345".
  if (session_name.empty())
    session_name = fmt::format(
        "qn-agent-{}",
        std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  return {{"Action", action},
          {"Version", kStsVersion},
          {"RoleArn", arn},
          {"RoleSessionName", session_name}};
}

// Fields are joined with "&" in list order, with key and value escaped;
// {{"Action","AssumeRole"},{"RoleArn","a:b"}} gives "Action=AssumeRole&RoleArn=a%3Ab".
std::string formBody(const HeaderList& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += formEscape(k) + "=" + formEscape(v);
  }
  return out;
}

// The character data of an XML element's text, entities decoded.
std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // An "&" with no ";" within ten characters is kept as a literal character.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out += '&';
    else if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "quot")
      out += '"';
    else if (ent == "apos")
      out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string digits(ent.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // A numeric reference that is empty, has trailing non-digits, is zero or lies beyond
      // U+10FFFF is copied verbatim.
      if (digits.empty() || *end || cp == 0 || cp > 0x10FFFF) {
        out += s.substr(i, semi - i + 1);
      } else if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      // Unknown named entities pass through unchanged.
      out += s.substr(i, semi - i + 1);
    }
    // i jumps to the ";" so the loop's ++i resumes just after the entity.
    i = semi;
  }
  return out;
}

// The content of the first element <tag>...</tag> (no attributes) inside doc, raw.
std::optional<std::string_view> xmlElement(std::string_view doc, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // The result is a view into doc, so doc must outlive it.
  size_t a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = doc.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return doc.substr(a, b - a);
}

// A missing element gives "", and the decoded text is trimmed of surrounding spaces, tabs and line
// breaks.
std::string xmlText(std::string_view doc, std::string_view tag) {
  auto e = xmlElement(doc, tag);
  if (!e) return "";
  std::string t = xmlUnescape(*e);
  size_t a = t.find_first_not_of(" \t\r\n");
  size_t b = t.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : t.substr(a, b - a + 1);
}

// A peer's text for an error message: bounded, on one line, and with every secret that
// went into the request cut out (a peer might echo one back).
std::string peerText(std::string s, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and keep inserting masks without end, so it is
    // skipped.
    if (secret.empty()) continue;
    // Advancing by 4, the length of "****", resumes the search just past the inserted mask.
    for (size_t at = 0; (at = s.find(secret, at)) != std::string::npos; at += 4)
      s.replace(at, secret.size(), "****");
  }
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  // The cut happens after masking, so a secret that straddles the 300th character has already been
  // replaced.
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  return s;
}

bool validSessionName(const std::string& s) {
  // Names must be 2 to 64 characters of letters, digits and "+=,.@_-"; "qn-agent-12345" passes,
  // while "a b" fails on its space.
  if (s.size() < 2 || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) &&
        std::string_view("+=,.@_-").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

// Code and Message are looked up only inside the <Error> element and are masked; status 400 with
// Code "Throttling" gives "...: status 400: Throttling: ..." and retry true, while 403 with
// "AccessDenied" is final.
std::pair<Error, bool> DecodeStsErrorReply(long status, const std::string& body,
                                           const std::string& what,
                                           const std::vector<std::string>& secrets) {
  auto err = xmlElement(body, "Error");
  std::string code = err ? peerText(xmlText(*err, "Code"), secrets) : "";
  std::string msg = err ? peerText(xmlText(*err, "Message"), secrets) : "";
  Error e(fmt::format("{}: status {}{}{}", what, status, code.empty() ? "" : ": " + code,
                      msg.empty() ? "" : ": " + msg));
  const bool retry =
      status >= 500 || status == 429 || code == "Throttling" || code == "IDPCommunicationError";
  return {std::move(e), retry};
}

Result<AwsCredentials> DecodeStsReply(const std::string& action, const std::string& body,
                                      const std::string& what) {
  // The result element is named after the action, e.g. AssumeRoleResult for "AssumeRole".
  auto result = xmlElement(body, action + "Result");
  auto creds = result ? xmlElement(*result, "Credentials") : std::nullopt;
  if (!creds) return Errf("{}: no credentials in the reply", what);
  AwsCredentials c{xmlText(*creds, "AccessKeyId"), xmlText(*creds, "SecretAccessKey"),
                   xmlText(*creds, "SessionToken"), std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty() || c.session_token.empty())
    return Errf("{}: incomplete credentials in the reply", what);
  // An expiration time is required, since credentials() relies on it to decide when to resolve
  // again.
  c.expires = aws::ParseRFC3339(xmlText(*creds, "Expiration"));
  if (!c.expires) return Errf("{}: no valid expiration time in the reply", what);
  return c;
}

// Reads the client's env_ map; an unset name and an empty value both give "".
std::string SsmClient::env(const char* name) const {
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

// A profile's settings: the config file's section under the credentials file's (which wins
// where both set a key).
std::map<std::string, std::string> SsmClient::profileSection(const std::string& name) const {
  std::map<std::string, std::string> out;
  // For "default" the candidates are "default" then "profile default"; for any other name both
  // candidates are "profile <name>". The first section found is copied, then the credentials
  // file's section, named by the bare name, overwrites matching keys.
  for (const std::string& sec : {name == "default" ? std::string("default") : "profile " + name,
                                 std::string("profile ") + name}) {
    if (auto it = config_file_.find(sec); it != config_file_.end()) {
      for (const auto& [k, v] : it->second) out[k] = v;
      break;
    }
  }
  if (auto it = cred_file_.find(name); it != cred_file_.end())
    for (const auto& [k, v] : it->second) out[k] = v;
  return out;
}

// Resolves credentials once, and again when they are about to expire.
Status SsmClient::credentials() {
  // Cached credentials are reused while they have no expiry or expire more than one minute from
  // now; otherwise the whole chain runs again.
  if (creds_ && (!creds_->expires || clock_.Now() + 1min < *creds_->expires)) return Ok();
  // Cleared first so a failed resolution leaves no stale credentials behind.
  creds_.reset();
  auto take = [&](Result<AwsCredentials> c) -> Status {
    if (!c) return Err(c.error());
    creds_ = std::move(*c);
    return Ok();
  };

  // An explicitly chosen profile that assumes a role comes ahead of environment keys; otherwise
  // profiles are consulted only after the environment and web identity.
  if (explicit_profile_ && !profileSection(profile_)["role_arn"].empty()) {
    std::vector<std::string> chain;
    auto c = fromProfile(profile_, chain);
    if (!c) return Err(c.error());
    if (*c) return take(std::move(**c));
  }
  {
    AwsCredentials c;
    c.access_key_id = env("AWS_ACCESS_KEY_ID");
    // The older variable names are used only when the primary ones are empty.
    if (c.access_key_id.empty()) c.access_key_id = env("AWS_ACCESS_KEY");
    c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
    if (c.secret_access_key.empty()) c.secret_access_key = env("AWS_SECRET_KEY");
    c.session_token = env("AWS_SESSION_TOKEN");
    // Both key id and secret are required; the session token may be empty.
    if (!c.access_key_id.empty() && !c.secret_access_key.empty()) return take(c);
  }
  // Once the token file variable is set, web identity is the answer: its failure ends the chain
  // instead of trying later sources.
  if (std::string file = env("AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    std::string arn = env("AWS_ROLE_ARN");
    if (arn.empty())
      return Err("web identity: AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
    return take(webIdentity(file, {arn, env("AWS_ROLE_SESSION_NAME"), "", ""}));
  }
  {
    std::vector<std::string> chain;
    // A fresh chain for each resolution, used to detect loops among source profiles.
    auto c = fromProfile(profile_, chain);
    if (!c) return Err(c.error());
    if (*c) return take(std::move(**c));
  }
  {
    // An empty optional means the source is not configured and the chain continues; an error stops
    // it.
    auto c = container();
    if (!c) return Err(c.error());
    if (*c) return take(std::move(**c));
  }
  auto c = instanceMetadata();
  if (!c) return Err(c.error());
  if (*c) return take(std::move(**c));
  // instanceMetadata returns nothing only when it is disabled, hence the wording of this message.
  return Err(
      "no credentials found in the environment, the shared files or the container endpoint "
      "(instance metadata disabled)");
}

// The result is an error, an empty optional when the profile holds nothing usable, or credentials;
// chain lists the profiles visited through source_profile links.
Result<std::optional<AwsCredentials>> SsmClient::fromProfile(const std::string& name,
                                                             std::vector<std::string>& chain) {
  const std::string what = "profile " + name;
  // Profiles a -> b -> a give "source profiles form a loop: a -> b -> a".
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    std::string path;
    for (const auto& n : chain) path += n + " -> ";
    return Errf("{}: source profiles form a loop: {}{}", what, path, name);
  }
  // With a limit of 5, a sixth profile in a row is refused.
  if (chain.size() >= kMaxRoleChain)
    return Errf("{}: more than {} source profiles in a row", what, kMaxRoleChain);
  chain.push_back(name);
  auto sec = profileSection(name);
  auto val = [&](const char* k) {
    auto it = sec.find(k);
    return it == sec.end() ? std::string() : it->second;
  };
  AwsCredentials keys{val("aws_access_key_id"), val("aws_secret_access_key"),
                      val("aws_session_token"), std::nullopt};
  const bool has_keys = !keys.access_key_id.empty() && !keys.secret_access_key.empty();

  const std::string arn = val("role_arn");
  // Without role_arn, a profile yields its static keys when both key id and secret are present,
  // and nothing otherwise so the caller moves on.
  if (arn.empty()) {
    if (!val("web_identity_token_file").empty())
      return Errf("{}: web_identity_token_file needs role_arn", what);
    if (has_keys) return std::optional<AwsCredentials>(keys);
    return std::optional<AwsCredentials>();
  }
  Role role{arn, val("role_session_name"), val("external_id"), val("duration_seconds")};
  const std::string source = val("source_profile");
  const std::string cs = val("credential_source");
  if (!source.empty() && !cs.empty())
    return Errf("{}: source_profile and credential_source are both set", what);
  if (!source.empty()) {
    AwsCredentials from;
    // This case is handled before recursing, which would otherwise report the profile as a loop.
    if (source == name) {
      // A profile that is its own source gives the keys it holds to assume its role.
      if (!has_keys) return Errf("{}: is its own source profile but holds no keys", what);
      from = keys;
    } else {
      // An empty section means the source profile is in neither file.
      if (profileSection(source).empty())
        return Errf("{}: source profile {} not found", what, source);
      QN_ASSIGN_OR_RETURN(auto got, fromProfile(source, chain));
      if (!got) return Errf("{}: source profile {} holds no credentials", what, source);
      from = std::move(*got);
    }
    QN_ASSIGN_OR_RETURN(auto c, assumeRole(from, role));
    return std::optional<AwsCredentials>(std::move(c));
  }
  if (!cs.empty()) {
    std::optional<AwsCredentials> from;
    // Only the primary variable names are read here, not the fallbacks that credentials() accepts.
    if (cs == "Environment") {
      AwsCredentials e{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"),
                       env("AWS_SESSION_TOKEN"), std::nullopt};
      if (e.access_key_id.empty() || e.secret_access_key.empty())
        return Errf("{}: credential_source Environment: no keys in the environment", what);
      from = e;
    } else if (cs == "Ec2InstanceMetadata") {
      QN_ASSIGN_OR_RETURN(from, instanceMetadata());
      if (!from)
        return Errf("{}: credential_source Ec2InstanceMetadata: instance metadata disabled", what);
    } else if (cs == "EcsContainer") {
      QN_ASSIGN_OR_RETURN(from, container());
      if (!from)
        return Errf("{}: credential_source EcsContainer: no container credentials endpoint set",
                    what);
    } else {
      return Errf("{}: unsupported credential_source {}", what, text::Quote(cs));
    }
    QN_ASSIGN_OR_RETURN(auto c, assumeRole(*from, role));
    return std::optional<AwsCredentials>(std::move(c));
  }
  // With neither source set, the role is taken directly through the profile's token file.
  if (std::string file = val("web_identity_token_file"); !file.empty()) {
    QN_ASSIGN_OR_RETURN(auto c, webIdentity(file, role));
    return std::optional<AwsCredentials>(std::move(c));
  }
  return Errf("{}: role_arn needs source_profile, credential_source or web_identity_token_file",
              what);
}

Result<AwsCredentials> SsmClient::webIdentity(const std::string& token_file, Role role) {
  // Read again at every exchange: the platform rotates the file.
  auto t = aws::ReadSmallFile(token_file, kMaxTokenBytes);
  if (!t) return Err(t.error().Wrap("web identity: token file"));
  std::string token = std::move(*t);
  // Trailing whitespace, including the file's final newline, is dropped before the token is sent.
  while (!token.empty() && std::string_view(" \t\r\n").find(token.back()) != std::string::npos)
    token.pop_back();
  if (token.empty()) return Errf("web identity: token file {} is empty", token_file);
  HeaderList form = roleForm("AssumeRoleWithWebIdentity", role.arn, role.session_name, clock_);
  // The token is also handed to callSts as a secret, so an echoed token is masked in error text.
  form.push_back({"WebIdentityToken", token});
  if (!role.duration_seconds.empty()) form.push_back({"DurationSeconds", role.duration_seconds});
  // No signer is passed: this exchange is authorized by the token itself and is sent unsigned.
  return callSts("AssumeRoleWithWebIdentity", role, form, nullptr, {token});
}

Result<AwsCredentials> SsmClient::assumeRole(const AwsCredentials& source, Role role) {
  HeaderList form = roleForm("AssumeRole", role.arn, role.session_name, clock_);
  if (!role.external_id.empty()) form.push_back({"ExternalId", role.external_id});
  if (!role.duration_seconds.empty()) form.push_back({"DurationSeconds", role.duration_seconds});
  // The source's secret key, session token and external id are masked in any error text built from
  // the reply.
  return callSts("AssumeRole", role, form, &source,
                 {source.secret_access_key, source.session_token, role.external_id});
}

Result<AwsCredentials> SsmClient::callSts(const std::string& action, const Role& role,
                                          const HeaderList& form, const AwsCredentials* signer,
                                          const std::vector<std::string>& secrets) {
  const std::string what = action + " " + role.arn;
  // Validation happens here, after roleForm has filled in a default, so a profile's own
  // role_session_name is checked as well.
  if (!validSessionName(role.session_name))
    return Errf("{}: invalid role session name {}", what, text::Quote(role.session_name));
  if (!role.duration_seconds.empty()) {
    // At most five digits keeps atoi in range; "3600" passes, "600" and "43201" fail the bounds,
    // "1e4" fails the digit test.
    bool digits = role.duration_seconds.size() <= 5 &&
                  std::all_of(role.duration_seconds.begin(), role.duration_seconds.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    int d = digits ? std::atoi(role.duration_seconds.c_str()) : 0;
    if (d < 900 || d > 43200) return Errf("{}: duration_seconds must be 900 to 43200", what);
  }

  std::string endpoint;
  // The endpoint variables apply unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is truthy; the
  // STS-specific one wins over the general one.
  if (!aws::Truthy(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    endpoint = env("AWS_ENDPOINT_URL_STS");
    if (endpoint.empty()) endpoint = env("AWS_ENDPOINT_URL");
  }
  if (endpoint.empty()) {
    endpoint = fmt::format("https://sts.{}.amazonaws.com", region_);
    if (region_.starts_with("cn-")) endpoint += ".cn";
  }
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
    return Errf("{}: invalid STS endpoint {}", what, text::Quote(aws::UrlShown(endpoint)));
  while (endpoint.ends_with("/")) endpoint.pop_back();
  // The Host header is part of what SignV4 signs, so it is taken from the endpoint actually
  // called.
  const std::string host = aws::UrlHost(endpoint, true);
  if (host.empty())
    return Errf("{}: invalid STS endpoint {}", what, text::Quote(aws::UrlShown(endpoint)));

  const std::string body = formBody(form);
  Error last("no attempt made");
  // The request is rebuilt and signed again on each attempt, so every signature carries the
  // current time.
  for (int attempt = 1; attempt <= max_attempts_; ++attempt) {
    if (attempt > 1) aws::BackoffSleep(clock_, attempt);
    SigV4Request sr{
        "POST",
        "/",
        "",
        {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        body};
    if (signer) SignV4(sr, *signer, region_, "sts", clock_.Now());
    bool retry = false;
    auto r = http_->Do(
        HttpCall{"POST", endpoint + "/", sr.headers, body, opts_.sts.connect, opts_.sts.overall},
        &retry);
    // A transport failure is retried only when Do reports it as retryable.
    if (!r) {
      last = r.error().Wrap(what);
      if (retry) continue;
      return Err(last);
    }
    if (r->status != 200) {
      auto [err, retry] = DecodeStsErrorReply(r->status, r->body, what, secrets);
      last = std::move(err);
      if (retry) continue;
      return Err(last);
    }
    // A 200 answer that cannot be decoded fails at once, without retrying.
    return DecodeStsReply(action, r->body, what);
  }
  // Reached after every attempt was retryable; "no attempt made" shows only when max_attempts_ is
  // below 1.
  return Err(last);
}

Result<std::optional<AwsCredentials>> SsmClient::container() {
  std::string url;
  if (auto rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = "http://169.254.170.2" + (rel.starts_with("/") ? rel : "/" + rel);
  } else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    // A full URI must be https, or plain http to a host that LoopbackHost accepts.
    if (!full.starts_with("https://") &&
        !(full.starts_with("http://") && aws::LoopbackHost(aws::UrlHost(full, false))))
      return Err(
          "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or name a "
          "loopback or container address");
    url = full;
  }
  if (url.empty()) return std::optional<AwsCredentials>();
  HttpCall call{"GET", url, {}, "", opts_.container.connect, opts_.container.overall, true};
  std::string token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // A token file, when set, takes the place of the token variable.
  if (auto tf = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !tf.empty()) {
    auto t = aws::ReadSmallFile(tf);
    if (!t) return Err(t.error().Wrap("container credentials"));
    token = *t;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  }
  // The token goes into a header, where a line break would end the header early, so such a token
  // is refused.
  if (token.find_first_of("\r\n") != std::string::npos)
    return Err("container credentials: authorization token holds a line break");
  if (!token.empty()) call.headers.emplace_back("Authorization", token);
  auto r = http_->Do(call);
  if (!r) return Err(r.error().Wrap("container credentials"));
  if (r->status != 200)
    return Errf("container credentials: GET {}: status {}", aws::UrlShown(url), r->status);
  QN_ASSIGN_OR_RETURN(auto c, aws::DecodeCredentialDoc(r->body, "container credentials"));
  return std::optional<AwsCredentials>(std::move(c));
}

// Version 2 only: a session token first, then the role name, then its credentials.
Result<std::optional<AwsCredentials>> SsmClient::instanceMetadata() {
  // Disabled gives an empty optional rather than an error, so callers can report the disabled case
  // themselves.
  if (aws::Truthy(env("AWS_EC2_METADATA_DISABLED"))) return std::optional<AwsCredentials>();
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty())
    base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE") == "IPv6" ? "http://[fd00:ec2::254]"
                                                                   : "http://169.254.169.254";
  while (base.ends_with("/")) base.pop_back();
  auto fail = [&](const std::string& why) {
    return Errf(
        "no credentials found in the environment, the shared files, the container "
        "endpoint or the instance metadata service ({})",
        why);
  };
  // The session token is requested with a lifetime of 21600 seconds, six hours.
  auto tok = http_->Do({"PUT",
                        base + "/latest/api/token",
                        {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                        "",
                        opts_.metadata.connect,
                        opts_.metadata.overall,
                        true});
  if (!tok) return fail(tok.error().message());
  // The token is sent back as a header, so an empty or multi-line body is refused.
  if (tok->status != 200 || tok->body.empty() ||
      tok->body.find_first_of("\r\n") != std::string::npos)
    return fail(fmt::format("token: status {}", tok->status));
  HeaderList th{{"X-aws-ec2-metadata-token", tok->body}};
  const std::string creds_url = base + "/latest/meta-data/iam/security-credentials/";
  auto role =
      http_->Do({"GET", creds_url, th, "", opts_.metadata.connect, opts_.metadata.overall, true});
  if (!role) return fail(role.error().message());
  // The first line of the listing is the role name; a "/" would change the path of the next
  // request, so it is refused.
  std::string name = role->body.substr(0, role->body.find('\n'));
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  if (role->status != 200 || name.empty() || name.find('/') != std::string::npos)
    return fail(fmt::format("role: status {}", role->status));
  auto doc = http_->Do(
      {"GET", creds_url + name, th, "", opts_.metadata.connect, opts_.metadata.overall, true});
  if (!doc) return fail(doc.error().message());
  if (doc->status != 200) return fail(fmt::format("credentials: status {}", doc->status));
  QN_ASSIGN_OR_RETURN(auto c, aws::DecodeCredentialDoc(doc->body, "instance metadata"));
  return std::optional<AwsCredentials>(std::move(c));
}

}  // namespace qn::config
