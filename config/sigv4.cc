// Signature Version 4 request signing and the AWS profile-file reader.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "config/ssm.h"

namespace qn::config {

// Lower-case hex, two digits per byte, high nibble first: byte 0xAB becomes "ab".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Returns the SHA-256 digest as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Returns the raw HMAC-SHA256 bytes, not hex, because SigningKey uses each output as the key of
// the next step.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                       std::string_view service) {
  // Four chained HMACs: "AWS4" plus the secret keys the day, and each result keys the next of
  // region, service and the fixed "aws4_request".
  std::string k = HmacSha256("AWS4" + std::string(secret), day);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

// Formats the time in UTC as yyyymmddThhmmssZ, 16 characters; SignV4 takes the first 8 as the day
// of the scope.
std::string AmzDate(Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Any byte that is not unreserved, each byte of a multi-byte character included, becomes %XX with
// upper-case hex, so a space becomes %20; keep_slash keeps '/' for the path only.
std::string uriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/'))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Lower-cases ASCII only; bytes outside A to Z, non-ASCII included, stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string trimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank run is written only when a non-blank follows it and something is already written, so
    // " a   b " becomes "a b"; only space and tab count as blanks.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Splits on '&', skips empty parts, fully encodes each name and value ('/' included), sorts by
// encoded name then value and rejoins. A part without '=' gets an empty value, so "b&a=1" becomes
// "a=1&b=".
std::string canonicalQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> kv;
  size_t start = 0;
  // The empty check makes an empty query give an empty string without entering the loop.
  while (start <= q.size() && !q.empty()) {
    size_t amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      kv.emplace_back(uriEncode(k, false), uriEncode(v, false));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i) out += '&';
    out += kv[i].first + "=" + kv[i].second;
  }
  return out;
}

}  // namespace

SigV4Result SignV4(SigV4Request& req, const AwsCredentials& creds, std::string_view region,
                   std::string_view service, Time now) {
  const std::string amz_date = AmzDate(now);
  const std::string day = amz_date.substr(0, 8);
  // X-Amz-Date, and X-Amz-Security-Token when a token is present, go into req before the canonical
  // headers are built, so both are signed.
  req.headers.emplace_back("X-Amz-Date", amz_date);
  if (!creds.session_token.empty())
    req.headers.emplace_back("X-Amz-Security-Token", creds.session_token);

  // Names repeated in any case merge into one value joined by commas, in the order added; the
  // map's order yields sorted signed headers such as "host;x-amz-date".
  std::map<std::string, std::string> canon;  // lower-case name -> values joined by ","
  for (const auto& [n, v] : req.headers) {
    std::string ln = lower(n);
    std::string tv = trimValue(v);
    auto [it, fresh] = canon.emplace(ln, tv);
    if (!fresh) it->second += "," + tv;
  }
  std::string canon_headers, signed_headers;
  for (const auto& [n, v] : canon) {
    canon_headers += n + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += n;
  }

  SigV4Result r;
  // An empty path is signed as "/", and the body hash is always included, even for an empty body.
  r.canonical_request = req.method + "\n" + uriEncode(req.path.empty() ? "/" : req.path, true) +
                        "\n" + canonicalQuery(req.query) + "\n" + canon_headers + "\n" +
                        signed_headers + "\n" + Sha256Hex(req.body);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  r.string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(r.canonical_request);
  r.signature =
      Hex(HmacSha256(SigningKey(creds.secret_access_key, day, region, service), r.string_to_sign));
  r.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                creds.access_key_id, scope, signed_headers, r.signature);
  // Authorization is appended after signing, so it is never part of the signed headers; calling
  // SignV4 again on the same req would sign it.
  req.headers.emplace_back("Authorization", r.authorization);
  return r;
}

// Reads profile text into section, then key, then value. Lines are trimmed of blanks and CR, so
// CRLF files work. A leading '#' or ';' marks a comment. Keys before any good header, after a
// header without ']', or on lines without '=' are dropped.
AwsProfileFile ParseAwsProfileFile(std::string_view text) {
  AwsProfileFile out;
  std::string section;
  bool in_section = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    auto trim = [](std::string_view s) {
      size_t a = s.find_first_not_of(" \t\r");
      if (a == std::string_view::npos) return std::string_view();
      size_t b = s.find_last_not_of(" \t\r");
      return s.substr(a, b - a + 1);
    };
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without ']' turns sections off, so keys are dropped until the next well-formed
      // header.
      in_section = close != std::string_view::npos;
      if (in_section) {
        section = std::string(trim(line.substr(1, close - 1)));
        // Creates the section even if no key follows, so empty sections still count.
        out[section];
      }
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(line.substr(0, eq)));
    std::string_view val = trim(line.substr(eq + 1));
    // A trailing comment after blanks.
    for (size_t i = 1; i < val.size(); ++i)
      if ((val[i] == '#' || val[i] == ';') && (val[i - 1] == ' ' || val[i - 1] == '\t')) {
        // The search starts at index 1 and needs a blank before the marker, so a value starting
        // with '#' or ';', or one like "a#b", is kept whole.
        val = trim(val.substr(0, i));
        break;
      }
    // Keys are lower-cased but values keep their case; a repeated key in a section keeps its last
    // value.
    out[section][key] = std::string(val);
  }
  return out;
}

}  // namespace qn::config
