// Signature Version 4 against the published test suite (credentials AKIDEXAMPLE, region
// us-east-1, service "service", 2015-08-30T12:36:00Z), and the AWS profile-file reader.
#include <gtest/gtest.h>

#include "config/ssm.h"

namespace qn::config {
namespace {

// The secret and access key id are shared by all cases; the session token starts empty and is set
// per case below.
const AwsCredentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
const Time kSuiteTime = Time(std::chrono::seconds(1440938160));  // 20150830T123600Z

// Each request has Host first and its extra headers after. The test checks the signature, the
// whole Authorization text and that SignV4 appended Authorization as the last header.
TEST(SigV4, PublishedSuite) {
  struct Case {
    std::string name, method, path, query;
    HeaderList headers;  // besides Host
    std::string body, token, signed_headers, signature;
  };
  const Case cases[] = {
      {"get-vanilla",
       "GET",
       "/",
       "",
       {},
       "",
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       "Param2=value2&Param1=value1",
       {},
       "",
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "/",
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789ABCDEFGHIJ"
       "KLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       "",
       "",
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-utf8",
       "GET",
       "/\xe1\x88\xb4",
       "",
       {},
       "",
       "",
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-value-trim",
       "GET",
       "/",
       "",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-vanilla-with-session-token",
       "GET",
       "/",
       "",
       {},
       "",
       "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
       "host;x-amz-date;x-amz-security-token",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
      {"post-vanilla",
       "POST",
       "/",
       "",
       {},
       "",
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query",
       "POST",
       "/",
       "Param1=value1",
       {},
       "",
       "",
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort",
       "POST",
       "/",
       "",
       {{"My-Header1", "value1"}},
       "",
       "",
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case",
       "POST",
       "/",
       "",
       {{"My-Header1", "VALUE1"}},
       "",
       "",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", "13"},
        {"x-amz-content-sha256",
         "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e"}},
       "Param1=value1",
       "",
       "content-length;content-type;host;x-amz-content-sha256;x-amz-date",
       "d3875051da38690788ef43de4db0d8f280229d82040bfac253562e56c3f20e0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host is always present, so every signed list includes host.
    SigV4Request req{c.method, c.path, c.query, {{"Host", "example.amazonaws.com"}}, c.body};
    for (const auto& h : c.headers) req.headers.push_back(h);
    AwsCredentials creds = kSuite;
    // A non-empty token makes SignV4 add x-amz-security-token, which is why the token case lists
    // it among the signed headers.
    creds.session_token = c.token;
    SigV4Result r = SignV4(req, creds, "us-east-1", "service", kSuiteTime);
    // The canonical request is printed on failure, since a mismatched signature alone does not
    // show which part differed.
    EXPECT_EQ(r.signature, c.signature) << r.canonical_request;
    EXPECT_EQ(r.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
    EXPECT_EQ(req.headers.back(),
              (std::pair<std::string, std::string>{"Authorization", r.authorization}));
  }
}

TEST(SigV4, IntermediateTextsOfGetVanilla) {
  SigV4Request req{"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""};
  SigV4Result r = SignV4(req, kSuite, "us-east-1", "service", kSuiteTime);
  // The canonical request has an empty query line, then the headers, then a blank line from the
  // last header's newline plus the separator, then the signed list and the hash of the empty body.
  EXPECT_EQ(r.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The last line of the string to sign is the hash of the canonical request checked above.
  EXPECT_EQ(r.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  // The signing-key example of the signing guide.
  EXPECT_EQ(Hex(SigningKey(kSuite.secret_access_key, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_EQ(AmzDate(kSuiteTime), "20150830T123600Z");
}

TEST(AwsProfileFile, Sections) {
  // The input has a comment, a key before any section (dropped), a CRLF line, a mixed-case key, a
  // trailing ';' comment, a header with trailing blanks, a line without '=' and an unclosed header
  // whose key is dropped.
  auto f = ParseAwsProfileFile(
      "# comment\n"
      "top = ignored\n"
      "[default]\n"
      "aws_access_key_id = AK1\r\n"
      "AWS_Secret_Access_Key=SK1 ; trailing comment\n"
      "\n"
      "[profile other]  \n"
      "  region = eu-west-1\n"
      "junk line\n"
      "[broken\n"
      "key = v\n");
  // The size is checked before the lookups below, because map operator[] inserts any missing
  // section.
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f["default"]["aws_access_key_id"], "AK1");
  EXPECT_EQ(f["default"]["aws_secret_access_key"], "SK1");
  EXPECT_EQ(f["profile other"]["region"], "eu-west-1");
  // count is used instead of [] so the check does not insert "key".
  EXPECT_EQ(f["profile other"].count("key"), 0u);
}

}  // namespace
}  // namespace qn::config
