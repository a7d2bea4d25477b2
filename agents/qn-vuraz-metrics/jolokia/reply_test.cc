#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "agents/qn-vuraz-metrics/jolokia/orderedjson.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {
namespace {

std::vector<singleRequest> rows(size_t n) {
  std::vector<singleRequest> r(n);
  for (size_t i = 0; i < n; ++i) {
    r[i].mbean = "d:name=M" + std::to_string(i);
    r[i].attr = "Value";
    r[i].value.Name = "m" + std::to_string(i);
    r[i].value.Type = 'g';
    // Leftovers of an earlier tick that a read must clear.
    r[i].value.Value = 99;
    r[i].err = Error("stale");
  }
  return r;
}

TEST(BulkReadBody, ExactBytes) {
  auto r = rows(2);
  EXPECT_EQ(BulkReadBody(r), R"([{"type":"read","mbean":"d:name=M0","attribute":"Value"},)"
                             R"({"type":"read","mbean":"d:name=M1","attribute":"Value"}])");
  EXPECT_EQ(BulkReadBody({}), "[]");
}

// Every reply shape a bridge (or something posing as one) can send.
TEST(ParseBulkReply, Replies) {
  struct Case {
    std::string name;
    std::string body;
    std::string err;                    // "" = the call succeeds
    std::vector<double> values;         // per row after the call
    std::vector<std::string> row_errs;  // per row ("" = none)
  };
  const std::vector<std::string> none3 = {"", "", ""};
  const std::vector<double> zero3 = {0, 0, 0};
  const Case cases[] = {
      {"all read",
       R"([{"value":1},{"value":2.5},{"value":-3,"status":200}])",
       "",
       {1, 2.5, -3},
       none3},
      {"number, null, missing",
       R"([{"value":7},{"value":null},{"status":404,"error":"x"}])",
       "",
       {7, 0, 0},
       {"", "invalid value type", "missing value attr"}},
      {"texts and containers are no numbers",
       R"([{"value":"12"},{"value":{"a":1}},{"value":[1],"status":200}])",
       "all requests failed",
       zero3,
       {"invalid value type", "invalid value type", "invalid value type"}},
      {"null element",
       R"([{"value":4},null,{"value":true}])",
       "",
       {4, 0, 0},
       {"", "missing value attr", "invalid value type"}},
      {"every element lacks value",
       R"([{"status":404},{"status":404},{}])",
       "all requests failed",
       zero3,
       {"missing value attr", "missing value attr", "missing value attr"}},
      {"short", R"([{"value":1},{"value":2}])", "unexpected EOF", zero3, none3},
      {"long", R"([{"value":1},{"value":2},{"value":3},{"value":4}])", "unexpected EOF", zero3,
       none3},
      {"null", "null", "unexpected EOF", zero3, none3},
      {"whole-request failure as one object",
       R"({"error_type":"java.lang.IllegalArgumentException","error":"bad","status":400})",
       "bulk reply is not a list of objects: object", zero3, none3},
      {"element not an object", R"([{"value":1},2,{"value":3}])",
       "bulk reply element 1 is not an object: number", zero3, none3},
      {"empty body", "", "EOF", zero3, none3},
      {"blank body", " \r\n", "EOF", zero3, none3},
      {"not JSON", "<html>502 Bad Gateway</html>", "*", zero3, none3},
      {"truncated", R"([{"value":1},{"val)", "*", zero3, none3},
      {"large reply",
       R"([{"value":1},{"value":2},)" + std::string(2 << 20, ' ') + R"({"value":3}])",
       "",
       {1, 2, 3},
       none3},
      {"huge integer",
       R"([{"value":18446744073709551615},{"value":1e308},{"value":-0}])",
       "",
       {18446744073709551615.0, 1e308, 0},
       none3},
      // Integers beyond 64 bits read as doubles, as JSON numbers are; the other rules stay.
      {"integers beyond 64 bits",
       R"([{"value":18446744073709551616},{"value":-9223372036854775809,"x":"12345678901234567890123"},{"value":123456789012345678901234567890}])",
       "",
       {18446744073709551616.0, -9223372036854775809.0, 123456789012345678901234567890.0},
       none3},
      {"a big integer among texts",
       R"([{"value":"99999999999999999999"},{"value":99999999999999999999},{"v":1}])",
       "",
       {0, 99999999999999999999.0, 0},
       {"invalid value type", "", "missing value attr"}},
      // A big integer anywhere makes every number of the reply pass through the widening;
      // each is taken whole, so fractions and exponents come out as the bridge wrote them.
      {"long fractions beside a big integer",
       R"([{"value":0.0012345678901234567},{"value":123456789012345678901234567890},)"
       R"({"value":0.0016666666666666668}])",
       "",
       {0.0012345678901234567, 123456789012345678901234567890.0, 0.0016666666666666668},
       none3},
      {"exponents beside a big integer",
       R"([{"value":1.5e-7,"t":1e-400},{"value":-2E+0000000000000000020},)"
       R"({"value":-18446744073709551617}])",
       "",
       {1.5e-7, -2e20, -18446744073709551617.0},
       none3},
      {"negative zero and a big fraction beside a big integer",
       R"([{"value":-0.0},{"value":12345678901234567890123.25e-3},)"
       R"({"value":99999999999999999999,"x":[-0,0.5E1]}])",
       "",
       {-0.0, 12345678901234567890.12325, 99999999999999999999.0},
       none3},
      {"numbers inside texts stay texts",
       R"([{"value":"0.5e1","n":"12345678901234567890123"},)"
       R"({"value":2,"s":"a\"1.0000000000000000000001e999"},{"value":123456789012345678901}])",
       "",
       {0, 2, 123456789012345678901.0},
       {"invalid value type", "", ""}},
      // A number no double holds costs its own row, as any unusable value does.
      {"a double beyond range among large ones",
       R"([{"value":1e308},{"value":1e400},{"value":0.00001e310}])",
       "",
       {1e308, 0, 1e305},
       {"", "invalid value type", ""}},
      {"beyond range beside a big integer",
       R"([{"value":-1.8e308},{"value":)" + std::string(400, '7') +
           R"(},{"value":184467440737095516160}])",
       "",
       {0, 0, 184467440737095516160.0},
       {"invalid value type", "invalid value type", ""}},
      {"beyond range in a member nobody reads",
       R"([{"value":1,"status":-1E+999},{"value":2},{"value":3}])",
       "",
       {1, 2, 3},
       none3},
      {"a number beyond range is still no object", R"([{"value":1},-1e400,{"value":3}])",
       "bulk reply element 1 is not an object: string", zero3, none3},
      {"a malformed number still fails the reply",
       R"([{"value":12345678901234567890123},{"value":01},{"value":3}])", "*", zero3, none3},
  };
  // Each reply is read from a copy and, as DoInto leaves it, in place with padding past its
  // end; the padding holds bytes that would change the reading if they were taken for JSON.
  for (const auto& c : cases)
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? " (in place)" : " (copied)"));
      auto r = rows(3);
      std::string buf(c.body);
      buf.append(xnet::kBodyPadding, ',');
      std::string_view body(buf.data(), c.body.size());
      auto st = in_place ? ParseBulkReply(body, r, buf.size()) : ParseBulkReply(body, r);
      if (c.err.empty()) {
        EXPECT_TRUE(st.has_value()) << ErrText(st);
      } else if (c.err == "*") {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().message().starts_with("invalid JSON in bulk reply: "))
            << st.error().message();
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), c.err);
      }
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].value.Value, c.values[i]) << i;
        EXPECT_EQ(r[i].err ? r[i].err->message() : "", c.row_errs[i]) << i;
        // Name and type are the caller's.
        EXPECT_EQ(r[i].value.Name, "m" + std::to_string(i));
        EXPECT_EQ(r[i].value.Type, 'g');
      }
    }
}

// A reply just under the large size that the number rewrite takes past it is read again with
// a parser of its own, as one past it from the start is: the thread's parser keeps no buffers
// for it.
TEST(ParseBulkReply, ARewriteTakenPastTheLargeSizeLeavesTheThreadsParserAlone) {
  const std::string element = R"({"value":1234567890123456789012},)";
  const size_t n = (kLargeReplyBytes - 2) / element.size();
  std::string body = "[";
  for (size_t i = 0; i < n; ++i) body += element;
  body.back() = ']';
  ASSERT_LE(body.size(), kLargeReplyBytes);
  ASSERT_GT(body.size() + 2 * n, kLargeReplyBytes) << "the rewrite adds \".0\" to each integer";
  size_t capacity = 0;
  // A thread of its own, so that no earlier read has grown its parser.
  std::thread([&] {
    auto r = rows(n);
    auto st = ParseBulkReply(body, r);
    EXPECT_TRUE(st.has_value()) << ErrText(st);
    EXPECT_EQ(r[n - 1].value.Value, 1234567890123456789012.0);
    capacity = ThreadParserCapacity();
  }).join();
  EXPECT_LE(capacity, kLargeReplyBytes);
}

TEST(ParseRequestReply, Checks) {
  struct Case {
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {"", "empty body"},
      {"null", "blank response"},
      {"{}", "blank response"},
      {R"({"value":{"a":1}})", "response lacks status element"},
      {R"({"status":null,"value":{"a":1}})", "response lacks status element"},
      {R"({"status":"200"})", "response status element is not a number"},
      {R"({"status":404,"error":"nope"})", "inner HTTP 404"},
      {R"({"status":500.5})", "inner HTTP 500.5"},
      {R"({"status":200,"value":{"a":1}})", "malformed response [request element missing]"},
      {R"({"status":200,"request":{},"value":{"a":1}})", "malformed response [request element]"},
      {R"({"status":200,"request":"x","value":{"a":1}})", "malformed response [request element]"},
      {R"({"status":200,"request":{"type":"read"}})", "malformed response [value element missing]"},
      {R"({"status":200,"request":{"type":"read"},"value":null})",
       "malformed response [value element missing]"},
      {R"({"status":200,"request":{"type":"read"},"value":{}})",
       "malformed response [empty value element]"},
      {R"({"status":200,"request":{"type":"read"},"value":12})",
       "malformed response [value element]"},
      {R"({"status":200,"request":{"type":"read"},"value":[1]})",
       "malformed response [value element]"},
      {R"({"status":200,"request":{"type":"read"},"value":true})",
       "malformed response [value element]"},
      {"[1,2]", "invalid JSON in reply: not an object"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestReply(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.err) << c.body;
  }
  auto bad = ParseRequestReply("{\"status\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON in reply: parse error"))
      << bad.error().message();

  auto obj = ParseRequestReply(
      R"({"request":{"type":"version"},"value":{"agent":"1.7.1","protocol":"7.2"},"status":200})");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->request["type"], "version");
  EXPECT_EQ(obj->value["agent"], "1.7.1");

  auto txt = ParseRequestReply(
      R"({"request":{"mbean":"org.apache.cassandra.db:type=StorageService","attribute":"ClusterName","type":"read"},"value":"Test Cluster","status":200})");
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(txt->value, text::Json({{"value", "Test Cluster"}}));
}

// The indexed parse gives the library's own value and errors, for small objects and for
// objects past the size at which members are found through an index.
TEST(ParseOrderedJson, SameAsTheLibraryParse) {
  std::string many = "{";
  for (int i = 0; i < 60; ++i) {
    // Every seventh name comes again later, with another value.
    many += fmt::format("{}\"k{}\":{{\"v\":{}}}", i ? "," : "", i % 7 == 6 ? i - 6 : i, i);
  }
  many += R"(,"k0":null,"nested":{"a":[1,{"b":2,"b":3}],"a":"x"}})";
  const std::string same[] = {
      "null",
      "12",
      "-1.5e3",
      "18446744073709551615",
      R"("t\u00e9xt")",
      "[]",
      "{}",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":{"x":[{"y":{}},[],null,true]},"c":[[1],[2,[3]]]})",
      R"([{"a":1,"a":{"z":1}},{"a":2}])",
      many,
      "[" + many + "," + many + "]",
      " \r\n{\"a\" : 1 }\t",
  };
  for (const auto& body : same) {
    SCOPED_TRACE(body.substr(0, 80));
    text::Json want = text::Json::parse(body);
    text::Json got = parseOrderedJson(body);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.dump(), want.dump());
  }
  const std::string bad[] = {
      "",    "{",       R"({"a":1,})", R"({"a" 1})", "[1,2",     "{}{}", "1e999",
      "nul", "\"\\x\"", "[1]x",        R"({"a":1)",  many + ",", "\xff", "{\"a\":\"\x01\"}",
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body.substr(0, 80));
    std::string want;
    try {
      text::Json j = text::Json::parse(body);
      ADD_FAILURE() << "the library parsed " << j.dump();
    } catch (const text::Json::exception& e) {
      want = e.what();
    }
    ASSERT_FALSE(want.empty());
    try {
      (void)parseOrderedJson(body);
      ADD_FAILURE() << "parsed";
    } catch (const text::Json::exception& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

// The work on member names stays proportional to the members: a reply of 100000 objects (ten
// times what the size poller takes) is read with a few name probes per member, where a search
// of the members so far would make billions.
TEST(ParseOrderedJson, NameWorkIsLinear) {
  constexpr size_t kObjects = 100000;
  std::string body = R"({"request":{"type":"read"},"value":{)";
  for (size_t i = 0; i < kObjects; ++i) {
    body += fmt::format(
        R"({}"org.apache.cassandra.metrics:keyspace=k,name=TotalDiskSpaceUsed,scope=t{},)"
        R"(type=ColumnFamily":{{"Count":{}}})",
        i ? "," : "", i, i);
  }
  body += R"(},"status":200})";
  size_t probes = 0;
  text::Json j = parseOrderedJson(body, &probes);
  ASSERT_EQ(j["value"].size(), kObjects);
  // One probe per member of the large object once it is indexed; the small objects and the
  // members before the index add a bounded number each.
  EXPECT_LT(probes, 3 * kObjects);
  EXPECT_GE(probes, kObjects);
  auto r = ParseRequestReply(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value.size(), kObjects);
  EXPECT_EQ(r->value.back(), text::Json({{"Count", kObjects - 1}}));
}

// Replays the reply corpus through both readers: any bytes give a value or an error.
TEST(Replies, Corpus) {
  auto dir = std::filesystem::path(getenv("QN_SOURCE_DIR")) / "testdata/jolokia-reply";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t k : {0, 1, 3, 189}) {
      auto r = rows(k);
      auto st = ParseBulkReply(s, r);
      if (!st) {
        for (auto& row : r) EXPECT_EQ(row.value.Value, 0) << e.path();
      }
    }
    (void)ParseRequestReply(s);
    ++n;
  }
  EXPECT_GT(n, 5);
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::jolokia
