// Fuzz harness of the STS reply decoders (AssumeRole, AssumeRoleWithWebIdentity). Input: a
// selector byte (bit 0: error reply, bit 1: which action), a status byte, a length byte and
// that many bytes of a secret the request carried (mapped onto the characters keys and
// tokens are made of), then the reply body. What must hold: decoded credentials have all
// three parts and an expiry, carry no surrounding blanks, and decode again to the same from
// a document written with them; a refused 200 reply gives one of its fixed errors (the body
// may hold keys); an error reply's text is one line, bounded, never holds the secret, and a
// 5xx reply is retried.
#include <string>
#include <vector>

#include "base/fuzz/fuzz.h"
#include "config/ssm.h"

namespace cf = qn::config;

namespace {

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

bool blankAtEnds(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr char kSecretChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-";
  qn::fuzz::Input in(data, size);
  const uint8_t sel = in.Byte();
  const std::string action = sel & 2 ? "AssumeRoleWithWebIdentity" : "AssumeRole";
  const long status = 400 + in.Byte();
  std::string secret;
  for (size_t n = in.Byte() % 48; n > 0; --n)
    secret += kSecretChars[in.Byte() % (sizeof kSecretChars - 1)];
  const std::string body(in.RestText());
  const std::string what = action + " arn:aws:iam::123456789012:role/r";

  if (!(sel & 1)) {
    auto c = cf::DecodeStsReply(action, body, what);
    if (!c) {
      const std::string& m = c.error().message();
      QN_FUZZ_CHECK(m == what + ": no credentials in the reply" ||
                    m == what + ": incomplete credentials in the reply" ||
                    m == what + ": no valid expiration time in the reply");
      return 0;
    }
    QN_FUZZ_CHECK(!c->access_key_id.empty() && !c->secret_access_key.empty() &&
                  !c->session_token.empty() && c->expires);
    QN_FUZZ_CHECK(!blankAtEnds(c->access_key_id) && !blankAtEnds(c->secret_access_key) &&
                  !blankAtEnds(c->session_token));
    const std::string again = "<" + action + "Response><" + action +
                              "Result><Credentials><AccessKeyId>" + xmlEscape(c->access_key_id) +
                              "</AccessKeyId><SecretAccessKey>" + xmlEscape(c->secret_access_key) +
                              "</SecretAccessKey><SessionToken>" + xmlEscape(c->session_token) +
                              "</SessionToken><Expiration>2030-01-02T03:04:05Z</Expiration>"
                              "</Credentials></" +
                              action + "Result></" + action + "Response>";
    auto d = cf::DecodeStsReply(action, again, what);
    QN_FUZZ_CHECK(d && d->access_key_id == c->access_key_id &&
                  d->secret_access_key == c->secret_access_key &&
                  d->session_token == c->session_token);
    return 0;
  }

  auto [err, retry] = cf::DecodeStsErrorReply(status, body, what, {secret, ""});
  const std::string& m = err.message();
  const std::string head = what + ": status " + std::to_string(status);
  QN_FUZZ_CHECK(m.starts_with(head));
  const std::string peer = m.substr(head.size());
  QN_FUZZ_CHECK(peer.find_first_of("\r\n") == std::string::npos);
  // ": " code, ": " message, each at most 300 bytes and "...".
  QN_FUZZ_CHECK(peer.size() <= 2 * (2 + 300 + 3));
  if (!secret.empty()) QN_FUZZ_CHECK(peer.find(secret) == std::string::npos);
  if (status >= 500 || status == 429) QN_FUZZ_CHECK(retry);
  return 0;
}
