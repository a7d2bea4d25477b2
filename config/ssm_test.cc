// The parameter store as a configuration source, against the loopback Systems Manager fake
// (which checks every request's signature), and the credential chain against loopback
// container and instance-metadata peers. No test reaches an address off this host: every
// environment below disables the metadata service or points it at loopback.
#include "config/ssm.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "base/testing/testing.h"
#include "config/config.h"
#include "config/config_testing.h"
#include "config/ssm_fake.h"

namespace qn::config {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::SsmFake;
using testing::TempDir;

// The fake in the Store fixture accepts only this pair. The secret holds '/' and '+', and
// FailuresFailParse checks that no error text ever contains it.
constexpr char kAk[] = "AKIDTEST";
constexpr char kSk[] = "secret/key+for+tests";

// Environment of a client that finds keys in the environment and talks to `url`.
std::vector<std::string> baseEnv(const std::string& url) {
  // FailuresFailParse swaps entries by index (0 region, 1 key id, 2 secret), so this order must
  // stay. AWS_MAX_ATTEMPTS=2 allows exactly one retry, which the retry and back-off counts below
  // rely on. HOME points nowhere and the metadata service is disabled, so the keys above are the
  // only credentials in reach.
  return {"AWS_REGION=us-east-1",
          "AWS_ACCESS_KEY_ID=" + std::string(kAk),
          "AWS_SECRET_ACCESS_KEY=" + std::string(kSk),
          "AWS_ENDPOINT_URL_SSM=" + url,
          "AWS_EC2_METADATA_DISABLED=true",
          "HOME=/nonexistent",
          "AWS_MAX_ATTEMPTS=2"};
}

// The real clock, whose sleeps (the back-off between tries) are counted instead of slept.
struct SleepCounter final : Clock {
  Time Now() override { return RealClock().Now(); }
  MonoTime Mono() override { return RealClock().Mono(); }
  std::shared_ptr<Signal> After(Duration d) override { return RealClock().After(d); }
  // Counts each back-off and returns at once, so retried cases cost no real waiting.
  // FailuresFailParse compares the count with each case's expected back-offs.
  bool Sleep(Duration, const Signal*) override {
    ++sleeps;
    return true;
  }
  int sleeps = 0;
};

// Seeds the fake with one accepted key and a layout that tests the path rules: a deeper child, a
// sibling with a shared name prefix, and separate /x and /y trees for prefix order.
struct Store : ::testing::Test {
  Store() {
    fake.AddKey(kAk, {kSk, ""});
    fake.Put("/a/b/log-level", "String", "6");
    fake.Put("/a/b/secret-token", "SecureString", "s3cr3t");
    fake.Put("/a/b/c/log-level", "String", "1");  // deeper: not listed
    fake.Put("/a/bb/log-level", "String", "2");   // a sibling path, not under /a/b/
    // Together with log-level and secret-token, p00 to p11 make 14 direct children of /a/b/. That
    // is more than one page, so the listing must send a second request with NextToken.
    for (int i = 0; i < 12; ++i) fake.Put(fmt::format("/a/b/p{:02}", i), "String", "x");
    fake.Put("/x/log-level", "String", "2");
    fake.Put("/y/log-level", "String", "3");
  }
  // A registry reading the store under `prefix`.
  void make(const std::string& prefix, std::vector<std::string> env) {
    // Name, prefixes and environment are set before Init, and flags are added after it. The store
    // is read only when a test calls Parse.
    cfg.Name = "qn-test";
    cfg.EnvPrefix = "QN";
    cfg.ParameterStorePrefix = prefix;
    cfg.SetEnviron(std::move(env));
    cfg.Init();
    cfg.Add(&log_level, "log-level", "");
    cfg.Add(&secret_token, "secret-token", "");
  }
  SsmFake fake;
  Config cfg;
  // The default 4 is what a flag keeps when no source sets it; the "/nothing/here" case in
  // EarlierPrefixWinsAndStrongerSourcesStillWin expects it.
  int64_t log_level = 4;
  std::string secret_token;
};

TEST_F(Store, ValuesDecryptedPagedAndNonRecursive) {
  // The prefix is given without a trailing slash; the request checks below expect "/a/b/", so the
  // client appends one.
  make("/a/b", baseEnv(fake.Url()));
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(log_level, 6);
  EXPECT_EQ(secret_token, "s3cr3t");
  auto cur = cfg.CurrentConfig();
  EXPECT_EQ(cur["log-level"].Source, "awsps");
  EXPECT_EQ(cur["secret-token"].Source, "awsps");

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u) << "14 parameters directly under /a/b/ take two pages of ten";
  for (const auto& s : seen) {
    EXPECT_TRUE(s.signature_ok);
    EXPECT_EQ(s.body["Path"], "/a/b/");
    EXPECT_EQ(s.body["WithDecryption"], true);
    // With no Recursive field the listing covers only direct children, which keeps
    // /a/b/c/log-level out. With no MaxResults field the fake chooses the page size.
    EXPECT_FALSE(s.body.contains("Recursive"));
    EXPECT_FALSE(s.body.contains("MaxResults"));
  }
  EXPECT_FALSE(seen[0].body.contains("NextToken"));
  // The fake's token after ten items; only the second request carries it.
  EXPECT_EQ(seen[1].body["NextToken"], "tok-10");
}

TEST_F(Store, EarlierPrefixWinsAndStrongerSourcesStillWin) {
  struct Case {
    std::string prefix;
    std::vector<std::string> extra_env;
    int64_t level;
    std::string source;
  };
  // Cases in order. With "/x,/y" both prefixes hold log-level and the first gives 2. "/y/,/x"
  // reverses the order and shows that a trailing slash is accepted. An environment value of 5
  // beats the store. A prefix with nothing under it leaves the default 4 with an empty source.
  const Case cases[] = {
      {"/x,/y", {}, 2, "awsps"},
      {"/y/,/x", {}, 3, "awsps"},
      {"/x", {"QN_LOG_LEVEL=5"}, 5, "environ"},
      {"/nothing/here", {}, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Config fresh;
    int64_t level = 4;
    fresh.EnvPrefix = "QN";
    fresh.ParameterStorePrefix = c.prefix;
    auto env = baseEnv(fake.Url());
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    fresh.SetEnviron(env);
    fresh.Add(&level, "log-level", "");
    ASSERT_TRUE(fresh.Parse(std::vector<std::string>{}));
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(fresh.CurrentConfig()["log-level"].Source, c.source);
  }
}

TEST_F(Store, PrefixFromTheCommandLine) {
  make("", baseEnv(fake.Url()));
  // The field is empty, so the prefix comes only from this flag; /y holds 3.
  ASSERT_TRUE(cfg.Parse({"-parameter-store-prefix=/y"}));
  EXPECT_EQ(log_level, 3);
}

TEST_F(Store, TransientServerErrorsAreRetried) {
  make("/x", baseEnv(fake.Url()));
  // One failed reply, then normal ones. The second of the two allowed attempts succeeds, so
  // exactly two requests reach the fake.
  fake.FailNext(1);
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(log_level, 2);
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(Store, FailuresFailParse) {
  // A port that nothing listens on.
  std::string down;
  {
    // The server is destroyed when this scope ends, so its port is left with no listener; down
    // keeps its URL.
    HttpServer s([](const HttpRequest&) { return HttpReply{}; });
    down = s.Url();
  }
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
    int backoffs;  // sleeps between tries: AWS_MAX_ATTEMPTS=2 allows one
  };
  auto wrong_secret = baseEnv(fake.Url());
  // Index 2 is the secret, so the fake sees a valid key id with a bad signature.
  wrong_secret[2] = "AWS_SECRET_ACCESS_KEY=not-the-secret";
  auto unknown_key = baseEnv(fake.Url());
  unknown_key[1] = "AWS_ACCESS_KEY_ID=AKIDOTHER";
  auto no_region = baseEnv(fake.Url());
  no_region[0] = "AWS_REGION=";
  // No keys, no readable shared files and the metadata service disabled, so the chain has nothing
  // to find.
  auto no_creds =
      std::vector<std::string>{"AWS_REGION=us-east-1", "AWS_ENDPOINT_URL_SSM=" + fake.Url(),
                               "AWS_EC2_METADATA_DISABLED=true", "HOME=/nonexistent"};
  auto no_profile = baseEnv(fake.Url());
  no_profile.push_back("AWS_PROFILE=missing");
  const Case cases[] = {
      {"server down", baseEnv(down),
       "GetParametersByPath /a/b/: POST " + down + "/: dial tcp " + down.substr(7) +
           ": connect: connection refused",
       1},
      {"endpoint with user information", baseEnv("http://user:pw-in-url@" + down.substr(7)),
       "GetParametersByPath /a/b/: POST " + down + "/: dial tcp " + down.substr(7) +
           ": connect: connection refused",
       1},
      // A '#', '?' or '/' in a password leaves a host the HTTP client refuses ("user:pw...").
      {"password holding a '#'", baseEnv("http://user:pw-in-url#1@" + down.substr(7)),
       "GetParametersByPath /a/b/: POST " + down + "/: invalid URL", 0},
      {"password holding a '?'", baseEnv("http://user:pw-in-url?1@" + down.substr(7)),
       "GetParametersByPath /a/b/: POST " + down + "/: invalid URL", 0},
      {"password holding a '/', an '@' in the query",
       baseEnv("http://user:pw-in-url/1@" + down.substr(7) + "/p?x@y"),
       "GetParametersByPath /a/b/: POST " + down + "/p?x@y/: invalid URL", 0},
      {"endpoint with user information and no host", baseEnv("https://user:pw-in-url@/"),
       "Failed to create ssm client: invalid endpoint \"https://\"", 0},
      {"endpoint with user information and no scheme", baseEnv("user:pw-in-url@ssm.test"),
       "Failed to create ssm client: invalid endpoint \"ssm.test\"", 0},
      {"endpoint the HTTP client refuses", baseEnv("http://127.0.0.1:99999"),
       "GetParametersByPath /a/b/: POST http://127.0.0.1:99999/: invalid URL: invalid port", 0},
      {"wrong secret", wrong_secret, "status 400: InvalidSignatureException: signature mismatch",
       0},
      {"unknown key", unknown_key, "status 400: UnrecognizedClientException", 0},
      {"no region", no_region, "Failed to create ssm client: no region configured", 0},
      {"no profile", no_profile,
       "Failed to create ssm client: failed to get shared config profile, missing", 0},
      {"no credentials", no_creds, "GetParametersByPath /a/b/: no credentials found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config fresh;
    SleepCounter clock;
    fresh.SetClock(clock);
    fresh.ParameterStorePrefix = "/a/b";
    fresh.SetEnviron(c.env);
    auto st = fresh.Parse(std::vector<std::string>{});
    ASSERT_FALSE(st);
    EXPECT_EQ(clock.sleeps, c.backoffs);
    // A substring match, since the full message wraps the case's text in further context.
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    // Neither the wrong secret, the real one nor a URL password may leak into an error text.
    EXPECT_EQ(st.error().message().find("not-the-secret"), std::string::npos);
    EXPECT_EQ(st.error().message().find(kSk), std::string::npos);
    EXPECT_EQ(st.error().message().find("pw-in-url"), std::string::npos);
  }
}

// The pages of a listing go over one kept connection: the client's HTTP client is made
// once, not for every call.
TEST(Ssm, PagesReuseOneConnection) {
  std::atomic<int> pages{0};
  auto srv = base::testing::LoopbackServer::Start({.handler = [&](const base::testing::
                                                                      HttpRequestSeen&) {
    // pages++ returns the old value, so the replies are numbered 0, 1, 2.
    const int n = pages++;
    nlohmann::json reply = {{"Parameters", {{{"Name", fmt::format("/p/k{}", n)}, {"Value", "v"}}}}};
    // Only pages 0 and 1 carry a token, so the listing ends after three requests.
    if (n < 2) reply["NextToken"] = fmt::format("t{}", n);
    return base::testing::HttpReply{.body = reply.dump()};
  }});
  ASSERT_TRUE(srv) << srv.error().message();
  auto client = SsmClient::FromEnvironment(baseEnv((*srv)->URL()), RealClock());
  ASSERT_TRUE(client) << client.error().message();
  auto ps = (*client)->GetParametersByPath("/p/");
  ASSERT_TRUE(ps) << ps.error().message();
  ASSERT_EQ(ps->size(), 3u);
  EXPECT_EQ((*ps)[2].Name, "/p/k2");
  EXPECT_EQ((*srv)->Requests(), 3);
  // Three requests over one accepted connection show that the HTTP client is kept between pages.
  EXPECT_EQ((*srv)->Accepted(), 1);
}

// A client kept across calls is made anew when the environment it was made under has
// changed: trust roots named by SSL_CERT_FILE after the first call count for the next.
TEST(Ssm, ClientMadeAnewWhenTheTrustRootsChange) {
  base::testing::TempDir dir;
  auto ca = base::testing::MakeTestCA(dir.path(), {}, {"127.0.0.1"});
  ASSERT_TRUE(ca) << ca.error().message();
  auto srv = base::testing::LoopbackServer::Start(
      {.cert_file = ca->cert_file,
       .key_file = ca->key_file,
       .handler = [](const base::testing::HttpRequestSeen&) {
         nlohmann::json reply = {{"Parameters", {{{"Name", "/p/k"}, {"Value", "v"}}}}};
         return base::testing::HttpReply{.body = reply.dump()};
       }});
  ASSERT_TRUE(srv) << srv.error().message();
  // OpenSSL's name for the environment variable that selects the default trust file.
  const char* name = X509_get_default_cert_file_env();
  const char* was = std::getenv(name);
  // Saved so that the process environment can be put back for the tests that follow.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // Unset so that the first call uses the default trust roots, which do not hold the test CA and
  // so fail verification.
  unsetenv(name);
  auto client = SsmClient::FromEnvironment(baseEnv((*srv)->URL()), RealClock());
  ASSERT_TRUE(client) << client.error().message();
  auto before = (*client)->GetParametersByPath("/p/");
  setenv(name, ca->ca_cert_file.c_str(), 1);
  auto after = (*client)->GetParametersByPath("/p/");
  // Restored before any ASSERT, because a failing ASSERT returns early and would leave the
  // variable changed.
  if (saved)
    setenv(name, saved->c_str(), 1);
  else
    unsetenv(name);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << before.error().message();
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].Value, "v");
}

// The registry's read of the store leaves no connection open behind it.
TEST_F(Store, ReadLeavesNoConnectionOpen) {
  auto srv =
      base::testing::LoopbackServer::Start({.handler = [](const base::testing::HttpRequestSeen&) {
        nlohmann::json reply = {{"Parameters", {{{"Name", "/p/log-level"}, {"Value", "5"}}}}};
        return base::testing::HttpReply{.body = reply.dump()};
      }});
  ASSERT_TRUE(srv) << srv.error().message();
  make("/p", baseEnv((*srv)->URL()));
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(log_level, 5);
  EXPECT_EQ((*srv)->Accepted(), 1);
  // Waits up to five seconds for that one connection to close, so a connection left open by the
  // client fails the test.
  EXPECT_TRUE((*srv)->WaitEnded(1, std::chrono::seconds(5)));
}

TEST(StoreOff, NoPrefixMakesNoClient) {
  Config cfg;
  // Parse still succeeds because an empty ParameterStorePrefix never leads to a client being
  // built.
  cfg.SetEnviron({});  // no region, no credentials: a client could not be made
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
}

// Each credential source in turn, the fake accepting only the key that source hands out.
TEST(Credentials, Chain) {
  TempDir dir;
  SsmFake fake;
  fake.Put("/p/log-level", "String", "3");
  // The file key has no session token; the other three sources must present the token registered
  // with theirs.
  fake.AddKey("AKIDFILE", {"file-secret", ""});
  fake.AddKey("AKIDCONF", {"conf-secret", "conf-token"});
  fake.AddKey("AKIDECS", {"ecs-secret", "ecs-token"});
  fake.AddKey("AKIDIMDS", {"imds-secret", "imds-token"});

  std::string creds_file = dir.Path("credentials");
  // The default profile holds a key the fake does not know, so only reading the named profile
  // "ops" gives AKIDFILE. Spaces around '=' here and none in the config file test both spellings.
  std::ofstream(creds_file)
      << "[default]\naws_access_key_id=AKIDWRONG\naws_secret_access_key=x\n"
         "[ops]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n";
  std::string config_file = dir.Path("config");
  // The first case sets no AWS_REGION, so its region can come only from "profile ops" here.
  std::ofstream(config_file) << "[profile ops]\nregion = eu-west-1\n"
                                "[profile conf]\nregion=us-east-2\naws_access_key_id=AKIDCONF\n"
                                "aws_secret_access_key=conf-secret\naws_session_token=conf-token\n";
  std::string token_file = dir.Path("ecs-token");
  // The peer demands exactly "Bearer ecs-auth", so the trailing newline must be trimmed.
  std::ofstream(token_file) << "Bearer ecs-auth\n";

  const std::string creds_doc =
      R"({"Code":"Success","AccessKeyId":"AKID%s","SecretAccessKey":"%s-secret","Token":"%s-token","Expiration":"2999-01-01T00:00:00Z"})";
  // The first %s takes `upper` and the other two take `who`. For example, doc("ecs", "ECS") gives
  // AccessKeyId AKIDECS, SecretAccessKey ecs-secret and Token ecs-token. The far expiration keeps
  // the credentials current.
  auto doc = [&](const std::string& who, const std::string& upper) {
    std::string s = creds_doc;
    s.replace(s.find("%s"), 2, upper);
    s.replace(s.find("%s"), 2, who);
    s.replace(s.find("%s"), 2, who);
    return s;
  };
  std::atomic<int> ecs_hits{0};
  HttpServer ecs([&](const HttpRequest& r) {
    ++ecs_hits;
    // A wrong path or a missing or different header gets a 403, which fails the container case.
    if (r.target != "/creds" || r.Header("Authorization") != "Bearer ecs-auth")
      return HttpReply{403, "{}", "application/json"};
    return HttpReply{200, doc("ecs", "ECS"), "application/json"};
  });
  std::string imds_token = "imds-session-token";
  HttpServer imds([&](const HttpRequest& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      // The session-token step: a PUT without a TTL header is refused. Every later request must
      // carry the token it returned.
      if (r.Header("X-aws-ec2-metadata-token-ttl-seconds").empty())
        return HttpReply{400, "", "text/plain"};
      return HttpReply{200, imds_token, "text/plain"};
    }
    if (r.Header("X-aws-ec2-metadata-token") != imds_token) return HttpReply{401, "", "text/plain"};
    // The role list names one role, and the next request fetches that role's credential document.
    if (r.target == "/latest/meta-data/iam/security-credentials/")
      return HttpReply{200, "agent-role", "text/plain"};
    if (r.target == "/latest/meta-data/iam/security-credentials/agent-role")
      return HttpReply{200, doc("imds", "IMDS"), "application/json"};
    return HttpReply{404, "", "text/plain"};
  });

  // The general endpoint variable rather than the per-service one, so the fake is reached through
  // it.
  const std::string ep = "AWS_ENDPOINT_URL=" + fake.Url();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string access_key;
  };
  const Case cases[] = {
      {"shared credentials file, named profile, region from config",
       {ep, "AWS_PROFILE=ops", "AWS_SHARED_CREDENTIALS_FILE=" + creds_file,
        "AWS_CONFIG_FILE=" + config_file, "AWS_EC2_METADATA_DISABLED=true"},
       "AKIDFILE"},
      {"config file keys with a session token",
       {ep, "AWS_PROFILE=conf", "AWS_SHARED_CREDENTIALS_FILE=" + creds_file,
        "AWS_CONFIG_FILE=" + config_file, "AWS_EC2_METADATA_DISABLED=true"},
       "AKIDCONF"},
      {"files under HOME",
       {ep, "AWS_REGION=us-east-1", "AWS_PROFILE=ops", "HOME=" + dir.Root() + "/home",
        "AWS_EC2_METADATA_DISABLED=true"},
       "AKIDFILE"},
      {"container endpoint with a token file",
       {ep, "AWS_REGION=us-east-1", "HOME=/nonexistent", "AWS_EC2_METADATA_DISABLED=true",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + ecs.Url() + "/creds",
        "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=" + token_file},
       "AKIDECS"},
      {"instance metadata v2",
       {ep, "AWS_REGION=us-east-1", "HOME=/nonexistent",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + imds.Url() + "/"},
       "AKIDIMDS"},
  };
  std::filesystem::create_directories(dir.Root() + "/home/.aws");
  // The "files under HOME" case finds the credentials file only at HOME/.aws/credentials.
  std::filesystem::copy_file(creds_file, dir.Root() + "/home/.aws/credentials");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's request log grows across cases, so each case checks only what it added.
    size_t before = fake.Requests().size();
    Config cfg;
    int64_t level = 4;
    cfg.ParameterStorePrefix = "/p";
    cfg.SetEnviron(c.env);
    cfg.Add(&level, "log-level", "");
    auto st = cfg.Parse(std::vector<std::string>{});
    ASSERT_TRUE(st) << ErrText(st);
    EXPECT_EQ(level, 3);
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().access_key, c.access_key);
    EXPECT_TRUE(seen.back().signature_ok);
  }
  // Only the container case reaches that peer, and it asks once.
  EXPECT_EQ(ecs_hits.load(), 1);

  // A plain-http container address off this host is refused before any request is made.
  for (std::string uri : {"http://192.0.2.1/creds", "http://127.0.0.1.example.com/creds",
                          "http://localhost.example.com:80/creds"}) {
    // The two host names only begin like loopback addresses. All three must be refused from the
    // URL alone, and the error must say https is required.
    SCOPED_TRACE(uri);
    Config off;
    off.ParameterStorePrefix = "/p";
    off.SetEnviron({ep, "AWS_REGION=us-east-1", "HOME=/nonexistent",
                    "AWS_EC2_METADATA_DISABLED=true", "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + uri});
    auto st = off.Parse(std::vector<std::string>{});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("must be https"), std::string::npos);
  }
}

// A peer's error text cannot start a log line of its own.
TEST(Ssm, ErrorReplyStaysOnOneLine) {
  // The type keeps only the part after '#'. The newline in it becomes a space, and CR, LF and tab
  // in the message each become one space, which gives "Bad Type" and "first  ERROR forged line
  // end". A 400 is not retried.
  auto [err, retry] = DecodeSsmErrorReply(
      400, R"({"__type":"a#Bad\nType","message":"first\r\nERROR forged line\tend"})",
      "GetParametersByPath /x");
  EXPECT_FALSE(retry);
  EXPECT_EQ(err.message(),
            "GetParametersByPath /x: status 400: Bad Type: first  ERROR forged line end");
}

}  // namespace
}  // namespace qn::config
