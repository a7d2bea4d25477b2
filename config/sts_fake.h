// A loopback Security Token Service for the parameter-store client's tests: the Query
// protocol (form-encoded POST, XML answers) for AssumeRoleWithWebIdentity (unsigned, the
// token checked) and AssumeRole (its SigV4 signature checked with the fake's own code, the
// signing key checked against the role's allowed sources).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/ssm_fake.h"

namespace qn::config::testing {

// Tests set up roles and keys and read Requests() while the server may be calling handle, so the
// role and key maps, the request log and the canned-reply state are all read and written under
// mu_.
class StsFake {
 public:
  // A role the fake can hand out, keyed by ARN in roles_. An empty web_token closes the web
  // identity action, and an empty sources list closes AssumeRole.
  struct Role {
    std::string web_token;             // the web identity token it takes ("" for none)
    std::string external_id;           // the ExternalId it requires ("" for none)
    std::vector<std::string> sources;  // access keys that may assume it with AssumeRole
    SigKey issued;                     // what it hands out: secret and session token
    std::string issued_key;            // ... and the access key id
    // Sent as given in the Expiration element. The far default keeps issued keys from looking
    // close to expiry unless a test sets its own time.
    std::string expiration = "2100-01-01T00:00:00Z";
  };
  // One record per request. handle appends it after decide has filled access_key and refused, so
  // tests can see both what the client sent and why it was turned away.
  struct Seen {
    std::string action;
    // Decoded form fields. A field repeated in the body keeps its last value.
    std::map<std::string, std::string> form;
    std::string access_key;  // of the signature, "" when unsigned
    bool had_authorization = false;
    std::string refused;  // why the fake refused it, "" when answered
  };

  // The handler captures this, so server_ must be built after the state that handle reads.
  StsFake() : server_([this](const HttpRequest& r) { return handle(r); }) {}

  // Replaces any role already under that ARN, which lets a test change what a role issues between
  // calls.
  void AddRole(const std::string& arn, Role r) {
    std::lock_guard<std::mutex> l(mu_);
    roles_[arn] = std::move(r);
  }
  // A key that can sign AssumeRole requests.
  void AddKey(const std::string& id, SigKey k) {
    std::lock_guard<std::mutex> l(mu_);
    keys_[id] = std::move(k);
  }
  // The next n requests get a raw reply of this status and body.
  void ReplyNext(int n, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    canned_ = n;
    canned_status_ = status;
    canned_body_ = std::move(body);
  }
  std::string Url() const { return server_.Url(); }
  // Returns a copy, so callers can index and erase it without holding the lock.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

  // Decodes form text: '+' becomes a space and %XX becomes one byte, so "a%2Bb+c" gives "a+b c". A
  // '%' with fewer than two characters after it is kept as it is.
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

 private:
  // Builds the XML error body that the client decodes. code and msg are placed in it as given.
  static HttpReply error(int status, const std::string& code, const std::string& msg) {
    return {status,
            "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <Error>\n"
            "    <Type>Sender</Type>\n    <Code>" +
                code + "</Code>\n    <Message>" + msg +
                "</Message>\n  </Error>\n  <RequestId>4e2c-fake</RequestId>\n</ErrorResponse>\n",
            "text/xml"};
  }
  // The action name forms both element names, so AssumeRole yields AssumeRoleResponse wrapping
  // AssumeRoleResult, which holds the role's issued key, secret, session token and expiration.
  static HttpReply answer(const std::string& action, const Role& r) {
    return {200,
            "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <" +
                action + "Result>\n    <Credentials>\n      <AccessKeyId>" + r.issued_key +
                "</AccessKeyId>\n      <SecretAccessKey>" + r.issued.secret +
                "</SecretAccessKey>\n      <SessionToken>" + r.issued.session_token +
                "</SessionToken>\n      <Expiration>" + r.expiration +
                "</Expiration>\n    </Credentials>\n    <AssumedRoleUser>\n      "
                "<Arn>arn:aws:sts::123456789012:assumed-role/x/s</Arn>\n    </AssumedRoleUser>\n  "
                "</" +
                action +
                "Result>\n  <ResponseMetadata><RequestId>7a1-fake</RequestId>"
                "</ResponseMetadata>\n</" +
                action + "Response>\n",
            "text/xml"};
  }

  // Splits the body on '&' and then on the first '='; a pair without '=' is skipped. It then
  // decides the reply and logs the request.
  HttpReply handle(const HttpRequest& r) {
    Seen s;
    for (size_t a = 0; a < r.body.size();) {
      size_t e = r.body.find('&', a);
      if (e == std::string::npos) e = r.body.size();
      std::string kv = r.body.substr(a, e - a);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) s.form[Unescape(kv.substr(0, eq))] = Unescape(kv.substr(eq + 1));
      a = e + 1;
    }
    s.action = s.form["Action"];
    s.had_authorization = !r.Header("Authorization").empty();
    HttpReply reply = decide(r, s);
    // decide takes mu_ itself, so the lock is taken only after it returns; holding the
    // non-recursive mutex across that call would deadlock.
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(s);
    return reply;
  }

  // Checks run in a fixed order and the first failure answers: canned reply, method and path,
  // content type, Version, session name, duration, role, then action. So an unknown action with an
  // unknown role is reported as "no such role".
  HttpReply decide(const HttpRequest& r, Seen& s) {
    // Records "Code: message" in s.refused for the log, then builds the matching error body.
    auto refuse = [&](int status, const std::string& code, const std::string& msg) {
      s.refused = code + ": " + msg;
      return error(status, code, msg);
    };
    {
      std::lock_guard<std::mutex> l(mu_);
      // A canned reply comes before every check and is logged with refused set to "canned", which
      // the tests count.
      if (canned_ > 0) {
        --canned_;
        s.refused = "canned";
        return {canned_status_, canned_body_, "text/xml"};
      }
    }
    if (r.method != "POST" || r.target != "/") return refuse(404, "NotFound", "POST / only");
    if (r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
      return refuse(400, "InvalidParameterValue", "form encoding expected");
    if (s.form["Version"] != "2011-06-15")
      return refuse(400, "InvalidParameterValue", "unknown version");
    const std::string name = s.form["RoleSessionName"];
    // Allows 2 to 64 characters from this set: "dev-run" passes, while a one-letter name or one
    // holding a space is refused.
    if (name.size() < 2 || name.size() > 64 ||
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+=,.@_-") !=
            std::string::npos)
      return refuse(400, "ValidationError", "bad RoleSessionName");
    if (s.form.count("DurationSeconds")) {
      // Checked only when the field is sent. atoi gives 0 for text, so "abc" is refused just as
      // 600 is, while 1800 passes.
      int d = std::atoi(s.form["DurationSeconds"].c_str());
      if (d < 900 || d > 43200) return refuse(400, "ValidationError", "bad DurationSeconds");
    }
    Role role;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = roles_.find(s.form["RoleArn"]);
      if (it == roles_.end()) return refuse(400, "ValidationError", "no such role");
      // Copied under the lock, so the remaining checks run unlocked on a role that a concurrent
      // AddRole cannot change.
      role = it->second;
    }
    if (s.action == "AssumeRoleWithWebIdentity") {
      if (s.had_authorization) return refuse(400, "InvalidParameterValue", "signed web identity");
      const std::string token = s.form["WebIdentityToken"];
      // Checked before the role's token, so a test can get an expiry error whose message echoes
      // the token.
      if (token == "expired-token")
        return refuse(400, "ExpiredTokenException",
                      "Token expired: the token " + token + " is old");
      if (role.web_token.empty() || token != role.web_token)
        return refuse(400, "InvalidIdentityToken", "Incorrect token audience");
      return answer(s.action, role);
    }
    if (s.action == "AssumeRole") {
      // Verifies the signature over host, x-amz-date and content-type, looking keys up in keys_.
      // The lookup closure takes mu_ itself because decide holds no lock here. An empty result
      // means the signature held, and s.access_key names the signer.
      std::string why = VerifySigV4(
          r, "sts", {"host", "x-amz-date", "content-type"},
          [this](const std::string& id) -> std::optional<SigKey> {
            std::lock_guard<std::mutex> l(mu_);
            auto it = keys_.find(id);
            if (it == keys_.end()) return std::nullopt;
            return it->second;
          },
          &s.access_key);
      if (why == "unknown access key")
        return refuse(403, "InvalidClientTokenId",
                      "The security token included in the request is invalid.");
      if (!why.empty()) return refuse(403, "SignatureDoesNotMatch", why);
      if (std::find(role.sources.begin(), role.sources.end(), s.access_key) == role.sources.end())
        return refuse(403, "AccessDenied", "not authorized to perform: sts:AssumeRole");
      // A missing ExternalId reads as "", so a role without one accepts requests that omit it but
      // refuses any request that carries one.
      if (s.form["ExternalId"] != role.external_id)
        return refuse(403, "AccessDenied", "wrong external id");
      return answer(s.action, role);
    }
    return refuse(400, "InvalidAction", "unknown action");
  }

  std::mutex mu_;
  std::map<std::string, Role> roles_;
  std::map<std::string, SigKey> keys_;
  std::vector<Seen> seen_;
  int canned_ = 0;
  int canned_status_ = 0;
  std::string canned_body_;
  HttpServer server_;  // last: stops before the state it reads goes away
};

}  // namespace qn::config::testing
