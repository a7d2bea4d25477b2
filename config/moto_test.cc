// The web-identity chain against moto (a Python mock of the AWS services) on loopback: the
// token file exchanged with moto's STS, then GetParametersByPath with the keys it handed
// out. It checks the wire forms (form encoding, the XML answer) against a peer written by
// others; moto checks no signature, which the loopback fakes of the other tests do.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/testing.h"
#include "config/config.h"

namespace qn::config {
namespace {

TEST(Moto, WebIdentityChainToTheParameterStore) {
  base::testing::TempDir dir;
  const int port = base::testing::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto server = base::testing::Process::Start(
      {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(base::testing::WaitForPort(port, std::chrono::seconds(60)))
      << "moto did not start on " << url;

  // Seeded through boto3, moto's own client.
  auto seeded = base::testing::RunProgram(
      {"python3", "-c",
       "import boto3, sys\n"
       "c = boto3.client('ssm', endpoint_url=sys.argv[1], region_name='us-east-1',"
       " aws_access_key_id='seed', aws_secret_access_key='seed')\n"
       "c.put_parameter(Name='/agent/log-level', Value='6', Type='String')\n"
       "c.put_parameter(Name='/agent/secret-x', Value='s3cr3t', Type='SecureString')\n",
       url});
  ASSERT_TRUE(seeded) << seeded.error().message();

  std::ofstream(dir.File("token")) << "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJwb2QifQ.c2ln\n";
  Config cfg;
  int64_t level = 4;
  std::string secret;
  cfg.ParameterStorePrefix = "/agent";
  cfg.SetEnviron({"AWS_REGION=us-east-1", "AWS_ENDPOINT_URL=" + url,
                  "AWS_WEB_IDENTITY_TOKEN_FILE=" + dir.File("token"),
                  "AWS_ROLE_ARN=arn:aws:iam::123456789012:role/agent",
                  "AWS_ROLE_SESSION_NAME=moto-check", "AWS_EC2_METADATA_DISABLED=true",
                  "HOME=/nonexistent"});
  cfg.Add(&level, "log-level", "");
  cfg.Add(&secret, "secret-x", "");
  auto st = cfg.Parse(std::vector<std::string>{});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(level, 6);
  EXPECT_EQ(secret, "s3cr3t");
  EXPECT_EQ(cfg.CurrentConfig()["log-level"].Source, "awsps");
}

}  // namespace
}  // namespace qn::config
