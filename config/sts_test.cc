// Credentials through STS: web identity and assumed roles, against a loopback STS (which
// checks each request and the signature of AssumeRole) and the Systems Manager fake, which
// accepts only the keys that STS handed out. The whole chain runs, from the token file or
// the profile to a signed GetParametersByPath.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "config/config.h"
#include "config/config_testing.h"
#include "config/sts_fake.h"

namespace qn::config {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::SsmFake;
using testing::StsFake;
using testing::TempDir;

// Role ARNs are this prefix plus a role name; the fixture's role() and the profiles' role_arn
// lines both build them this way.
constexpr char kArn[] = "arn:aws:iam::123456789012:role/";

// Formats t in UTC to the second, for example "2030-01-02T03:04:05Z", the form the fake puts in
// Expiration. gmtime_r is the POSIX reentrant form.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Every secret the peers and files below hold: none may show in an error text.
const std::vector<std::string> kSecrets = {
    "pod-jwt",      "prof-jwt",      "base-secret",  "env-secret", "env-session", "ecs-secret",
    "ecs-token",    "pod-secret",    "pod-session",  "dev-secret", "dev-session", "top-secret",
    "top-session",  "envr-secret",   "envr-session", "wip-secret", "wip-session", "ecsr-secret",
    "ecsr-session", "expired-token", "sts-url-pw"};

// Each test gets fresh fakes and a fresh directory, so every test starts from the same roles, keys
// and files.
struct Sts : ::testing::Test {
  Sts() {
    ssm.Put("/p/log-level", "String", "3");
    ssm.Put("/q/log-level", "String", "5");
    // Registers the role in STS and its issued key in the SSM fake, so parameters can be read with
    // any key that STS hands out.
    auto role = [&](const std::string& name, StsFake::Role r, const std::string& key,
                    const std::string& secret, const std::string& session) {
      r.issued_key = key;
      r.issued = {secret, session};
      sts.AddRole(kArn + name, r);
      ssm.AddKey(key, {secret, session});
    };
    // pod takes only the pod-jwt web identity token. dev accepts AKIDBASE's signature and top
    // accepts only AKIDDEV's, so reaching top needs the chain base, then dev, then top.
    role("pod", {.web_token = "pod-jwt"}, "AKIDPOD", "pod-secret", "pod-session");
    role("dev", {.sources = {"AKIDBASE"}}, "AKIDDEV", "dev-secret", "dev-session");
    role("top", {.sources = {"AKIDDEV"}}, "AKIDTOP", "top-secret", "top-session");
    // envsrc needs both a signature by the environment's AKIDENV and ExternalId ext-42.
    role("envsrc", {.external_id = "ext-42", .sources = {"AKIDENV"}}, "AKIDENVR", "envr-secret",
         "envr-session");
    role("wiprof", {.web_token = "prof-jwt"}, "AKIDWIP", "wip-secret", "wip-session");
    role("ecs", {.sources = {"AKIDECS"}}, "AKIDECSR", "ecsr-secret", "ecsr-session");
    // These are the keys STS accepts as AssumeRole signers. AKIDDEV is dev's issued key, so the
    // chained call can sign with it. AKIDECS is never given to SSM, so container keys reach
    // parameters only through the ecs role.
    sts.AddKey("AKIDBASE", {"base-secret", ""});
    sts.AddKey("AKIDDEV", {"dev-secret", "dev-session"});
    sts.AddKey("AKIDENV", {"env-secret", "env-session"});
    sts.AddKey("AKIDECS", {"ecs-secret", "ecs-token"});
    ssm.AddKey("AKIDBASE", {"base-secret", ""});
    ssm.AddKey("AKIDENV", {"env-secret", "env-session"});

    // pod-token ends in a newline, yet the form must carry "pod-jwt", so the client is expected to
    // trim it. empty-token holds only a newline and must count as empty.
    std::ofstream(dir.Path("pod-token")) << "pod-jwt\n";
    std::ofstream(dir.Path("prof-token")) << "prof-jwt";
    std::ofstream(dir.Path("empty-token")) << "\n";
    std::ofstream(dir.Path("expired")) << "expired-token";
    std::ofstream(dir.Path("wrong")) << "someone-elses-jwt";
    // default, base and self all hold AKIDBASE static keys. self is also a role profile sourced
    // from itself, and the tests expect these static keys to sign its AssumeRole.
    std::ofstream(dir.Path("credentials"))
        << "[default]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
           "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
           "[self]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n";
    auto arn = [](const char* n) { return std::string("role_arn = ") + kArn + n + "\n"; };
    // Profiles for the cases below. loopa and loopb name each other, lost points at a missing
    // profile, both sets two sources, odd names an unsupported source and bare has none. denied
    // uses base keys on top, which accepts only AKIDDEV.
    std::ofstream(dir.Path("config"))
        << "[profile dev]\n"
        << arn("dev")
        << "source_profile = base\nrole_session_name = dev-run\nduration_seconds = 1800\n"
        << "[profile top]\n"
        << arn("top") << "source_profile = dev\n"
        << "[profile envsrc]\n"
        << arn("envsrc") << "credential_source = Environment\nexternal_id = ext-42\n"
        << "[profile wiprof]\n"
        << arn("wiprof") << "web_identity_token_file = " << dir.Path("prof-token") << "\n"
        << "[profile ecs]\n"
        << arn("ecs") << "credential_source = EcsContainer\n"
        << "[profile self]\n"
        << arn("dev") << "source_profile = self\n"
        << "[profile loopa]\n"
        << arn("dev") << "source_profile = loopb\n"
        << "[profile loopb]\n"
        << arn("dev") << "source_profile = loopa\n"
        << "[profile lost]\n"
        << arn("dev") << "source_profile = nowhere\n"
        << "[profile both]\n"
        << arn("dev") << "source_profile = base\ncredential_source = Environment\n"
        << "[profile denied]\n"
        << arn("top") << "source_profile = base\n"
        << "[profile odd]\n"
        << arn("dev") << "credential_source = Ec2Metadata\n"
        << "[profile bare]\n"
        << arn("dev") << "\n";
  }

  // A complete environment for SetEnviron. HOME points nowhere and EC2 metadata is off, so only
  // these files and fakes give keys. AWS_MAX_ATTEMPTS=2 sets how often a 503 is tried. Entries
  // from more come last, and cases that repeat AWS_ENDPOINT_URL_STS expect the later entry to win.
  std::vector<std::string> env(std::vector<std::string> more) {
    std::vector<std::string> e = {"AWS_REGION=us-east-1",
                                  "AWS_ENDPOINT_URL_SSM=" + ssm.Url(),
                                  "AWS_ENDPOINT_URL_STS=" + sts.Url(),
                                  "AWS_EC2_METADATA_DISABLED=true",
                                  "HOME=/nonexistent",
                                  "AWS_MAX_ATTEMPTS=2",
                                  "AWS_SHARED_CREDENTIALS_FILE=" + dir.Path("credentials"),
                                  "AWS_CONFIG_FILE=" + dir.Path("config")};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  // Keys that both fakes accept; they are also the required signer of the envsrc role.
  const std::vector<std::string> env_keys = {"AWS_ACCESS_KEY_ID=AKIDENV",
                                             "AWS_SECRET_ACCESS_KEY=env-secret",
                                             "AWS_SESSION_TOKEN=env-session"};
  // The token file and role ARN that web identity needs; the role defaults to pod.
  std::vector<std::string> webIdentity(const std::string& file, const std::string& role = "pod") {
    return {"AWS_WEB_IDENTITY_TOKEN_FILE=" + dir.Path(file), "AWS_ROLE_ARN=" + std::string(kArn) + role};
  }
  static std::vector<std::string> join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Parses with no arguments into a new Config, so each call resolves credentials from scratch.
  // log-level is looked up under each prefix, and /p holds 3 while /q holds 5.
  Status parse(const std::vector<std::string>& e, const std::string& prefix = "/p") {
    Config cfg;
    cfg.ParameterStorePrefix = prefix;
    cfg.SetEnviron(e);
    cfg.Add(&level, "log-level", "");
    return cfg.Parse(std::vector<std::string>{});
  }

  TempDir dir;
  SsmFake ssm;
  StsFake sts;
  // Starts at 4, a value neither prefix holds, so reading 3 shows the /p parameter was applied.
  int64_t level = 4;
};

// Which source gives the keys, for each combination of settings; and what went to STS.
TEST_F(Sts, WhichSourceWins) {
  // Stands in for the container credentials endpoint. Only the EcsContainer case points
  // AWS_CONTAINER_CREDENTIALS_FULL_URI at it.
  HttpServer ecs([](const HttpRequest&) {
    return HttpReply{
        200,
        R"({"AccessKeyId":"AKIDECS","SecretAccessKey":"ecs-secret","Token":"ecs-token",)"
        R"("Expiration":"2999-01-01T00:00:00Z"})",
        "application/json"};
  });
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string ssm_key;                      // the key GetParametersByPath was signed with
    std::vector<std::string> sts;             // "action signer" of each STS request, in order
    std::map<std::string, std::string> form;  // fields the last STS request carried
  };
  const std::string pod = std::string(kArn) + "pod";
  // An empty sts list means the case must make no STS call at all.
  const Case cases[] = {
      {"environment keys beat web identity and the profile",
       join(env_keys, webIdentity("pod-token")),
       "AKIDENV",
       {},
       {}},
      {"web identity beats the default profile's static keys",
       join(webIdentity("pod-token"), {"AWS_ROLE_SESSION_NAME=pod-7"}),
       "AKIDPOD",
       {"AssumeRoleWithWebIdentity "},
       {{"RoleArn", pod},
        {"RoleSessionName", "pod-7"},
        {"WebIdentityToken", "pod-jwt"},
        {"Version", "2011-06-15"}}},
      {"the default profile's static keys", {}, "AKIDBASE", {}, {}},
      {"a named profile with static keys does not beat environment keys",
       join(env_keys, {"AWS_PROFILE=base"}),
       "AKIDENV",
       {},
       {}},
      {"role profile with a source profile",
       {"AWS_PROFILE=dev"},
       "AKIDDEV",
       {"AssumeRole AKIDBASE"},
       {{"RoleSessionName", "dev-run"}, {"DurationSeconds", "1800"}}},
      {"a named role profile beats environment keys and web identity",
       join(join(env_keys, webIdentity("pod-token")), {"AWS_PROFILE=dev"}),
       "AKIDDEV",
       {"AssumeRole AKIDBASE"},
       {}},
      {"chained role profiles",
       {"AWS_PROFILE=top"},
       "AKIDTOP",
       {"AssumeRole AKIDBASE", "AssumeRole AKIDDEV"},
       {{"RoleArn", std::string(kArn) + "top"}}},
      {"a profile that is its own source",
       {"AWS_PROFILE=self"},
       "AKIDDEV",
       {"AssumeRole AKIDBASE"},
       {}},
      {"credential_source Environment with an external id",
       join(env_keys, {"AWS_PROFILE=envsrc"}),
       "AKIDENVR",
       {"AssumeRole AKIDENV"},
       {{"ExternalId", "ext-42"}}},
      {"credential_source EcsContainer",
       {"AWS_PROFILE=ecs", "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + ecs.Url() + "/creds"},
       "AKIDECSR",
       {"AssumeRole AKIDECS"},
       {}},
      {"web identity in the profile",
       {"AWS_PROFILE=wiprof"},
       "AKIDWIP",
       {"AssumeRoleWithWebIdentity "},
       {{"WebIdentityToken", "prof-jwt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes keep their logs across cases, so counts are taken first and only the new entries
    // are checked.
    size_t ssm_before = ssm.Requests().size(), sts_before = sts.Requests().size();
    // Reset so that a case reading nothing cannot pass on the previous case's 3.
    level = 4;
    auto st = parse(env(c.env));
    ASSERT_TRUE(st) << ErrText(st);
    EXPECT_EQ(level, 3);
    auto seen = ssm.Requests();
    // Exactly one GetParametersByPath per parse, signed with the expected key.
    ASSERT_EQ(seen.size(), ssm_before + 1);
    EXPECT_EQ(seen.back().access_key, c.ssm_key);
    EXPECT_TRUE(seen.back().signature_ok);
    auto calls = sts.Requests();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(sts_before));
    std::vector<std::string> got;
    for (const auto& s : calls) {
      EXPECT_EQ(s.refused, "") << s.action;
      // Only AssumeRole is signed. An unsigned call has an empty access_key, which gives entries
      // like "AssumeRoleWithWebIdentity " with a trailing space.
      EXPECT_EQ(s.had_authorization, s.action == "AssumeRole") << s.action;
      got.push_back(s.action + " " + s.access_key);
    }
    EXPECT_EQ(got, c.sts);
    // Form fields are checked on the last STS call only; in the chained case that is the
    // AssumeRole for top.
    for (const auto& [k, v] : c.form) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().form[k], v) << k;
    }
    // A session name must be sent even when none is configured, as in the ecs and wiprof cases.
    if (!calls.empty()) {
      EXPECT_FALSE(calls.back().form["RoleSessionName"].empty());
    }
  }
}

// Each a clear error at start-up (the parse fails), with no secret in its text.
TEST_F(Sts, FailuresAreClearAndHoldNoSecret) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
    std::function<void()> before;
  };
  const std::string pod = std::string(kArn) + "pod";
  // Case order matters: a canned reply its own case does not consume would answer the next case.
  // The expired case expects the echoed token shown as ****, and the endpoint case expects the
  // user information gone from the quoted URL.
  const Case cases[] = {
      {"token file missing", webIdentity("no-such-file"),
       "web identity: token file: cannot open " + dir.Path("no-such-file")},
      {"token file empty", webIdentity("empty-token"),
       "web identity: token file " + dir.Path("empty-token") + " is empty"},
      {"token expired (the answer echoes it)", webIdentity("expired"),
       "AssumeRoleWithWebIdentity " + pod +
           ": status 400: ExpiredTokenException: Token expired: the token **** is old"},
      {"token refused", webIdentity("wrong"), "status 400: InvalidIdentityToken"},
      {"token file without a role",
       {"AWS_WEB_IDENTITY_TOKEN_FILE=" + dir.Path("pod-token")},
       "AWS_ROLE_ARN is not"},
      {"role loop",
       {"AWS_PROFILE=loopa"},
       "profile loopa: source profiles form a loop: loopa -> loopb -> loopa"},
      {"missing source profile",
       {"AWS_PROFILE=lost"},
       "profile lost: source profile nowhere not found"},
      {"two sources", {"AWS_PROFILE=both"}, "source_profile and credential_source are both set"},
      {"unknown credential source",
       {"AWS_PROFILE=odd"},
       "unsupported credential_source \"Ec2Metadata\""},
      {"role without a source",
       {"AWS_PROFILE=bare"},
       "role_arn needs source_profile, credential_source or web_identity_token_file"},
      {"role refused to the source",
       {"AWS_PROFILE=denied"},
       "AssumeRole " + std::string(kArn) + "top: status 403: AccessDenied"},
      {"credential_source Environment without keys",
       {"AWS_PROFILE=envsrc"},
       "credential_source Environment: no keys in the environment"},
      {"answer without credentials", webIdentity("pod-token"), "no credentials in the reply",
       [&] { sts.ReplyNext(1, 200, "<AssumeRoleWithWebIdentityResponse/>"); }},
      {"answer without an expiry", webIdentity("pod-token"), "no valid expiration time",
       [&] {
         // The keys are present but the expiration is not, and the reply must still be refused.
         sts.ReplyNext(1, 200,
                       "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
                       "<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>pod-secret"
                       "</SecretAccessKey><SessionToken>pod-session</SessionToken></Credentials>"
                       "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
       }},
      {"server errors, retried then given up", webIdentity("pod-token"),
       "status 503: ServiceUnavailable: busy",
       [&] {
         // Two 503 replies for the two attempts. A third attempt would reach the pod role and
         // succeed, and the case would then fail.
         sts.ReplyNext(2, 503,
                       "<ErrorResponse><Error><Code>ServiceUnavailable</Code><Message>busy"
                       "</Message></Error></ErrorResponse>");
       }},
      {"STS endpoint of another scheme",
       join(webIdentity("pod-token"), {"AWS_ENDPOINT_URL_STS=ftp://127.0.0.1/"}),
       "invalid STS endpoint"},
      {"STS endpoint with user information and no host",
       join(webIdentity("pod-token"), {"AWS_ENDPOINT_URL_STS=https://sts-user:sts-url-pw@/"}),
       "invalid STS endpoint \"https://\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the parse, so the canned replies wait for this case's requests.
    if (c.before) c.before();
    size_t ssm_before = ssm.Requests().size();
    auto st = parse(env(c.env));
    ASSERT_FALSE(st);
    const std::string msg = st.error().message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    for (const auto& s : kSecrets) {
      EXPECT_EQ(msg.find(s), std::string::npos) << s << " in " << msg;
    }
    // A failed credential lookup must stop the parse before any parameter-store call.
    EXPECT_EQ(ssm.Requests().size(), ssm_before) << "no parameter-store request without keys";
  }
  // The two 503 answers were both asked for: AWS_MAX_ATTEMPTS=2.
  int unavailable = 0;
  // Four canned replies in all: one for each of the two malformed 200 answers and two for the
  // 503s. The count of 4 shows every queued reply was consumed.
  for (const auto& s : sts.Requests()) unavailable += s.refused == "canned";
  EXPECT_EQ(unavailable, 4);
}

// Temporary keys are used until a minute before they expire, then fetched again.
TEST_F(Sts, KeysAreFetchedAgainBeforeTheyExpire) {
  // Keys that expire in 30 seconds are inside the one-minute margin, so the second prefix fetches
  // them again, giving 2 calls. Keys good for an hour serve both prefixes from 1 call.
  for (auto [left, calls] : {std::pair{std::chrono::seconds(30), 2}, {std::chrono::hours(1), 1}}) {
    SCOPED_TRACE(left.count());
    // Replaces the fixture's pod role with one that expires left from now.
    StsFake::Role r{.web_token = "pod-jwt",
                    .issued = {"pod-secret", "pod-session"},
                    .issued_key = "AKIDPOD",
                    .expiration = rfc3339(std::chrono::system_clock::now() + left)};
    sts.AddRole(std::string(kArn) + "pod", r);
    size_t before = sts.Requests().size();
    // Two prefixes make two parameter lookups in one parse, which is where cached keys are either
    // reused or fetched again.
    ASSERT_TRUE(parse(env(webIdentity("pod-token")), "/p,/q"));
    EXPECT_EQ(level, 3);  // the earlier prefix wins
    EXPECT_EQ(sts.Requests().size() - before, static_cast<size_t>(calls));
  }
}

}  // namespace
}  // namespace qn::config
