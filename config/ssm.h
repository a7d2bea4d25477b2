// The parameter-store client: GetParametersByPath of AWS Systems Manager over our HTTP client,
// signed with Signature Version 4.
//
// Configuration comes from the usual AWS places, read from the environment the registry
// sees:
//   region       AWS_REGION, AWS_DEFAULT_REGION, else `region` of the profile in the config
//                file
//   profile      AWS_PROFILE (else AWS_DEFAULT_PROFILE, else "default")
//   files        AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials), AWS_CONFIG_FILE
//                (default ~/.aws/config)
//   endpoint     AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL (unless
//                AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true), else https://ssm.REGION.amazonaws.com
//   retries      AWS_MAX_ATTEMPTS (default 3) for connection failures, 5xx and throttling
// Credentials, first that answers:
//   1. a profile named by AWS_PROFILE that assumes a role (naming it asks for the role);
//   2. AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN);
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (AWS_ROLE_SESSION_NAME),
//      the token exchanged with STS AssumeRoleWithWebIdentity (unsigned);
//   4. the profile (credentials file over config file): role_arn with source_profile
//      (chains of at most 5, loops refused) or credential_source (Environment,
//      Ec2InstanceMetadata, EcsContainer), exchanged with a signed STS AssumeRole
//      (external_id, role_session_name, duration_seconds); role_arn with
//      web_identity_token_file; else its static keys;
//   5. the container endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI on https or a loopback/container address, with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE));
//   6. the instance metadata service, version 2 only (AWS_EC2_METADATA_SERVICE_ENDPOINT
//      overrides the address; AWS_EC2_METADATA_DISABLED=true turns it off).
// STS: AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else https://sts.REGION.amazonaws.com;
// temporary keys are fetched again a minute before they expire. credential_process and
// SSO are not supported.
//
// Secrets (keys, session tokens, web identity tokens, metadata tokens, parameter values)
// never appear in error texts. One client is used by one thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace qn::config {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::optional<Time> expires;
};

// One request to sign: the path and query as they go on the request line (percent-encoding
// is applied by the signer), the headers to sign (Host included) and the body.
struct SigV4Request {
  std::string method;
  std::string path = "/";
  std::string query;
  HeaderList headers;
  std::string body;
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header's value
};

// Adds X-Amz-Date (and X-Amz-Security-Token with a session token) to req.headers, signs
// every header of req, and adds the Authorization header.
SigV4Result SignV4(SigV4Request& req, const AwsCredentials& creds, std::string_view region,
                   std::string_view service, Time now);

// "YYYYMMDD'T'HHMMSS'Z'" of t in UTC.
std::string AmzDate(Time t);
// Lower-case hex of SHA-256 / HMAC-SHA-256.
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);
// The SigV4 key for a day ("YYYYMMDD"), region and service.
std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                       std::string_view service);

// One INI-style AWS file: section name -> key -> value.
using AwsProfileFile = std::map<std::string, std::map<std::string, std::string>>;
AwsProfileFile ParseAwsProfileFile(std::string_view text);

struct Parameter {
  std::string Name;
  std::string Value;
};

// Reply decoders of the client (pure; for its tests and fuzzing). `what` names the request
// in error texts.
// A 200 reply's page of GetParametersByPath: its parameters and NextToken ("" at the end).
[[nodiscard]] Result<std::pair<std::vector<Parameter>, std::string>> DecodeParametersPage(
    const std::string& body, const std::string& what);
// A non-200 reply: the error to report (type and message, the message cut at 300 bytes) and
// whether the request is worth retrying (5xx, throttling).
std::pair<Error, bool> DecodeSsmErrorReply(long status, const std::string& body,
                                           const std::string& what);

// An STS reply (Query protocol, XML) to `action` ("AssumeRole", "AssumeRoleWithWebIdentity"):
// the temporary credentials of a 200 reply, all three parts and the expiry present.
[[nodiscard]] Result<AwsCredentials> DecodeStsReply(const std::string& action,
                                                    const std::string& body,
                                                    const std::string& what);
// A non-200 STS reply: the error to report (code and message on one line, each cut at 300
// bytes, every non-empty text of `secrets` masked) and whether it is worth retrying.
std::pair<Error, bool> DecodeStsErrorReply(long status, const std::string& body,
                                           const std::string& what,
                                           const std::vector<std::string>& secrets);

namespace aws {
class HttpClients;
}

// The time limits of one kind of call: to connect, and for the whole exchange (connect,
// send, wait for the reply, read it). The limits run on the monotonic clock of the HTTP
// client, not on the client's injected clock.
struct CallLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds overall;
};

// Settings of a client; tests shorten the limits.
struct SsmOptions {
  // GetParametersByPath, each page and each attempt.
  CallLimits ssm{std::chrono::seconds(10), std::chrono::seconds(60)};
  // AssumeRole and AssumeRoleWithWebIdentity, each attempt.
  CallLimits sts{std::chrono::seconds(10), std::chrono::seconds(30)};
  CallLimits container{std::chrono::seconds(2), std::chrono::seconds(5)};
  // Each of the instance metadata service's three calls.
  CallLimits metadata{std::chrono::seconds(1), std::chrono::seconds(2)};
};

class SsmClient {
 public:
  ~SsmClient();
  // env: "NAME=value" entries.
  [[nodiscard]] static Result<std::unique_ptr<SsmClient>> FromEnvironment(
      const std::vector<std::string>& env, Clock& clock, SsmOptions opts = {});

  // Every parameter directly under path (decrypted), following NextToken page by page.
  [[nodiscard]] Result<std::vector<Parameter>> GetParametersByPath(const std::string& path);
  // Closes the connections kept since the last call (a later call opens new ones): for a
  // caller done with the store for now, whose idle sockets would otherwise stay open.
  void CloseConnections();

  const std::string& Region() const { return region_; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  SsmClient(std::map<std::string, std::string> env, Clock& clock, SsmOptions opts);
  [[nodiscard]] Status credentials();
  // The credential sources (credentials.cc). A source that is not configured gives no
  // value; one that is configured and fails gives its error.
  struct Role {
    std::string arn, session_name, external_id, duration_seconds;
  };
  std::string env(const char* name) const;
  std::map<std::string, std::string> profileSection(const std::string& name) const;
  [[nodiscard]] Result<std::optional<AwsCredentials>> fromProfile(const std::string& name,
                                                                  std::vector<std::string>& chain);
  [[nodiscard]] Result<AwsCredentials> webIdentity(const std::string& token_file, Role role);
  [[nodiscard]] Result<AwsCredentials> assumeRole(const AwsCredentials& source, Role role);
  [[nodiscard]] Result<AwsCredentials> callSts(const std::string& action, const Role& role,
                                               const HeaderList& form, const AwsCredentials* signer,
                                               const std::vector<std::string>& secrets);
  [[nodiscard]] Result<std::optional<AwsCredentials>> container();
  [[nodiscard]] Result<std::optional<AwsCredentials>> instanceMetadata();
  [[nodiscard]] Result<std::pair<std::vector<Parameter>, std::string>> page(
      const std::string& path, const std::string& token);

  std::map<std::string, std::string> env_;
  Clock& clock_;
  const SsmOptions opts_;
  std::string region_;
  std::string endpoint_;  // scheme://host[:port], no trailing path
  std::string host_;      // Host header
  std::string profile_;
  bool explicit_profile_ = false;
  AwsProfileFile cred_file_;
  AwsProfileFile config_file_;
  int max_attempts_ = 3;
  std::optional<AwsCredentials> creds_;
  std::unique_ptr<aws::HttpClients> http_;  // kept across calls, with their connections
};

}  // namespace qn::config
