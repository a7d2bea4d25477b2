// Readers, opcode table, request and response handlers of the CQL decoder.
#include "agents/proto/vuraz/cql.h"

#include <gtest/gtest.h>

#include "agents/proto/vuraz/testutil.h"
#include "core/ident/ident.h"

namespace qn::agents::proto::vuraz {
namespace {

using cqltest::fromHex;
using testutil::Body;
using testutil::DebugLog;
using testutil::frame;

TEST(Opcode, NamesFromTable) {
  struct {
    int op;
    const char* name;
  } cases[] = {{0, "ERROR"},     {1, "STARTUP"},  {4, "unknown"},        {7, "QUERY"},
               {11, "REGISTER"}, {12, "EVENT"},   {15, "AUTH_RESPONSE"}, {16, "AUTH_SUCCESS"},
               {17, "unknown"},  {200, "unknown"}};
  // Names come from a per-opcode table. The ids with no entry (4, 17 and 200) all render as
  // "unknown", so a name lookup never fails on an arbitrary opcode.
  for (auto& c : cases) EXPECT_EQ(String(static_cast<opcodeType>(c.op)), c.name) << c.op;
  // REGISTER has no request handler and EVENT has no response handler, so a dispatcher must check
  // the table entry for null before calling through it.
  EXPECT_EQ(opcodeTable(opcodeType::kRegister).procReq, nullptr);
  EXPECT_EQ(opcodeTable(opcodeType::kEvent).procRsp, nullptr);
  EXPECT_TRUE(opcodeTable(opcodeType::kBatch).isRequest);
  EXPECT_FALSE(opcodeTable(opcodeType::kResult).isRequest);
}

// A [bytes] value has a signed 4-byte length. -1 gives a null and -2 gives a not-set, each
// consuming only the 4 length bytes; any other negative length is an invalid payload. A positive
// length past the data is EOF, even the largest, 0x7fffffff.
TEST(Readers, ValueKindsAndLengths) {
  struct {
    const char* hex;
    valueType kind;
    std::size_t consumed;
    const char* bytes;
    const char* err;
  } cases[] = {
      {"00000003 616263 ff", valueType::kBytes, 7, "abc", nullptr},
      {"00000000", valueType::kBytes, 4, "", nullptr},
      {"ffffffff 0102", valueType::kNull, 4, "", nullptr},
      {"fffffffe", valueType::kNotSet, 4, "", nullptr},
      {"fffffffd", valueType::kNone, 0, "", "invalid payload"},
      {"80000000", valueType::kNone, 0, "", "invalid payload"},
      {"00000005 6162", valueType::kNone, 0, "", "EOF"},
      {"7fffffff 00", valueType::kNone, 0, "", "EOF"},
      {"000000", valueType::kNone, 0, "", "EOF"},
  };
  // Error cases check only the message. The other cases check kind, bytes consumed and the bytes
  // returned. For example, "00000003 616263 ff" consumes 4+3=7 bytes and leaves the trailing ff
  // unread.
  for (auto& c : cases) {
    const std::string body = fromHex(c.hex);
    auto r = readValue(body);
    if (c.err) {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().message(), c.err) << c.hex;
      continue;
    }
    ASSERT_TRUE(r) << c.hex << ": " << r.error().message();
    EXPECT_EQ(r->kind, c.kind) << c.hex;
    EXPECT_EQ(r->consumed, c.consumed) << c.hex;
    EXPECT_EQ(r->bytes, c.bytes) << c.hex;
  }
}

// Each reader fails with EOF on a single byte, and the position stays at 0 after every failure. A
// caller can therefore try another reading at the same place without rewinding.
TEST(Readers, FailuresConsumeNothing) {
  std::string one = fromHex("05");
  bodyReader r(one);
  EXPECT_EQ(r.readShort().error().message(), "EOF");
  EXPECT_EQ(r.readString().error().message(), "EOF");
  EXPECT_EQ(r.readShortBytes().error().message(), "EOF");
  EXPECT_EQ(r.readConsistency().error().message(), "EOF");
  EXPECT_EQ(r.readInt().error().message(), "EOF");
  EXPECT_EQ(r.pos(), 0u);

  // A negative [long string] fails, a negative [bytes] is a null of 4 bytes.
  std::string neg = fromHex("ffffffff 41");
  // The same four bytes ffffffff mean different things: as a [long string] length they fail, as a
  // [bytes] length they are a null that consumes 4.
  bodyReader ls(neg);
  EXPECT_EQ(ls.readLongString().error().message(), "EOF");
  EXPECT_EQ(ls.pos(), 0u);
  auto b = ls.readBytes();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  EXPECT_EQ(ls.pos(), 4u);

  // A declared length past the end, even the largest, consumes nothing.
  for (const char* hex : {"7fffffff 41", "00000002 41"}) {
    std::string s = fromHex(hex);
    bodyReader x(s);
    EXPECT_FALSE(x.readLongString()) << hex;
    EXPECT_FALSE(x.readBytes()) << hex;
    EXPECT_EQ(x.pos(), 0u) << hex;
  }
  // A [string] length is unsigned, so ffff means 65535 bytes rather than -1. With one byte present
  // the read fails.
  std::string shortLen = fromHex("ffff 41");
  bodyReader y(shortLen);
  EXPECT_FALSE(y.readString());
  EXPECT_EQ(y.pos(), 0u);

  // Consistency: 10 LOCAL_ONE is the last one accepted.
  std::string c10 = fromHex("000a"), c11 = fromHex("000b");
  bodyReader a(c10), z(c11);
  EXPECT_EQ(*a.readConsistency(), 10);
  EXPECT_EQ(z.readConsistency().error().message(), "invalid payload");
  EXPECT_EQ(z.pos(), 0u);
}

// The 2-byte length is read as unsigned across its full range. 65535 x's come back whole, and only
// the "!" after them is left.
TEST(Readers, StringOfAnyLengthIsReadWhole) {
  for (std::size_t n : {0u, 1u, 65534u, 65535u}) {
    std::string body = Body().string(std::string(n, 'x')).raw("!");
    bodyReader r(body);
    auto s = r.readString();
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(s->size(), n);
    EXPECT_EQ(r.rest(), "!");
  }
}

// A duplicate key keeps its later value ("a" ends as "3"). The consumed count is 2 for the pair
// count plus 3 pairs of two 3-byte strings: 2 + 3*6 = 20, leaving "xx" unread.
TEST(Readers, StringMap) {
  auto ok = readStringMap(Body().stringMap({{"a", "1"}, {"b", "2"}, {"a", "3"}}).raw("xx"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->map, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(ok->consumed, 2u + 3 * 6);
  // A count beyond the pairs present: an error and no partial map.
  auto bad = readStringMap(Body().short_(3).string("a").string("1").string("b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "EOF");
  // One byte cannot hold the 2-byte count, while "0000" is a valid empty map.
  EXPECT_FALSE(readStringMap(fromHex("00")));
  auto empty = readStringMap(fromHex("0000"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->map.empty());
}

// ---------------------------------------------------------------- requests

class Requests : public ::testing::Test {
 protected:
  // Sampling, the digest flags and the prepared-statement cache are process-wide, so every test
  // starts from the same known state.
  void SetUp() override {
    setSamplingEnabled(false);
    setDigestFlags(0);
    preparedStatements().clear();
  }
  // Resetting on exit keeps a test that enables sampling or fills the cache from changing the
  // tests that run after it.
  void TearDown() override {
    setSamplingEnabled(false);
    preparedStatements().clear();
  }
  // Captures the decoder's log lines. Take returns them with their level prefix and TakeDebug
  // returns debug lines without it. Each call sees only lines logged since the previous one.
  DebugLog log_;
};

// STARTUP always succeeds and always yields a record, even when the map is unreadable. Count 1
// with a key length of 3 but one byte gives an empty map and EOF in the debug line.
TEST_F(Requests, StartupAlwaysAccepted) {
  auto f = frame(opcodeType::kStartup, Body().stringMap({{"CQL_VERSION", "3.0.0"}}), 3);
  auto [ok, rec] = procStartup(f);
  EXPECT_TRUE(ok);
  EXPECT_NE(dynamic_cast<dtStartup*>(rec.get()), nullptr);
  auto bad = frame(opcodeType::kStartup, fromHex("0001 0003 41"), 4);
  auto [ok2, rec2] = procStartup(bad);
  EXPECT_TRUE(ok2);
  EXPECT_NE(rec2, nullptr);
  // A newline inside a map value is printed as \x0a, so a value cannot start a forged log line
  // such as "[FATAL] y".
  auto ctl = frame(opcodeType::kStartup, Body().stringMap({{"DRIVER_NAME", "x\n[FATAL] y"}}), 5);
  (void)procStartup(ctl);
  EXPECT_EQ(
      log_.TakeDebug(),
      (std::vector<std::string>{"!!!!! STARTUP stream=3 map[CQL_VERSION:3.0.0] <nil>",
                                "!!!!! STARTUP stream=4 map[] EOF",
                                "!!!!! STARTUP stream=5 map[DRIVER_NAME:x\\x0a[FATAL] y] <nil>"}));
}

// OPTIONS is accepted only with an empty body. One extra byte refuses it with no record and
// without logging.
TEST_F(Requests, OptionsOnlyEmpty) {
  auto f = frame(opcodeType::kOptions, "");
  EXPECT_TRUE(procOptions(f).first);
  auto g = frame(opcodeType::kOptions, "x");
  auto [ok, rec] = procOptions(g);
  EXPECT_FALSE(ok);
  EXPECT_EQ(rec, nullptr);
  EXPECT_TRUE(log_.Take().empty());
}

// The QUERY body read here is a [long string] text, a consistency short and a flags byte.
TEST_F(Requests, Query) {
  auto f = frame(opcodeType::kQuery, Body().longString("SELECT 1").short_(1).byte(0));
  auto [ok, rec] = procQuery(f);
  ASSERT_TRUE(ok);
  auto* q = dynamic_cast<dtQuery*>(rec.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->text(), "SELECT 1");
  // procQuery moves the frame body into the record, so text() views bytes the record owns.
  EXPECT_TRUE(f.body.empty());  // the record owns the body now
  EXPECT_EQ(q->req.ts, testutil::at(0));

  auto e = frame(opcodeType::kQuery, Body().longString("").short_(0));
  auto [ok2, rec2] = procQuery(e);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(dynamic_cast<dtQuery*>(rec2.get())->text(), "");
  EXPECT_TRUE(log_.Take().empty());

  // Consistency 11 and a missing consistency (only the flags byte follows) are refused with a
  // debug line each, in that order.
  auto badCons = frame(opcodeType::kQuery, Body().longString("SELECT 1").short_(11));
  EXPECT_FALSE(procQuery(badCons).first);
  auto noCons = frame(opcodeType::kQuery, Body().longString("SELECT 1").byte(0));
  EXPECT_FALSE(procQuery(noCons).first);
  EXPECT_EQ(log_.TakeDebug(), (std::vector<std::string>{"consistency error invalid payload",
                                                        "consistency error EOF"}));
  // A text length of 20 with 6 bytes present is refused without any log line, unlike the
  // consistency errors above.
  auto shortText = frame(opcodeType::kQuery, Body().int_(20).raw("SELECT"));
  EXPECT_FALSE(procQuery(shortText).first);
  EXPECT_TRUE(log_.Take().empty());
}

// The digest lowercases the text, drops the spaces around "=" and replaces the literal 'x' with ?.
// The query id is derived from that digest string.
TEST_F(Requests, Prepare) {
  const std::string text = "SELECT a FROM t WHERE k = ? AND c = 'x'";
  auto f = frame(opcodeType::kPrepare, Body().longString(text));
  auto [ok, rec] = procPrepare(f);
  ASSERT_TRUE(ok);
  auto* p = dynamic_cast<dtPrepare*>(rec.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->digest, "select a from t where k=? and c=?");
  EXPECT_EQ(p->verb, "select");
  EXPECT_EQ(p->queryID, core::ident::IDFromString(p->digest));
  // With sampling off the text is not kept: it stays empty, is marked invalid and carries the
  // reason "sampling-disabled".
  EXPECT_EQ(p->text, "");
  EXPECT_FALSE(p->validText);
  EXPECT_EQ(p->textEmptyReason, "sampling-disabled");

  setSamplingEnabled(true);
  auto g = frame(opcodeType::kPrepare, Body().longString(text));
  auto [ok2, rec2] = procPrepare(g);
  ASSERT_TRUE(ok2);
  auto* p2 = dynamic_cast<dtPrepare*>(rec2.get());
  EXPECT_EQ(p2->text, text);
  EXPECT_TRUE(p2->validText);
  EXPECT_EQ(p2->textEmptyReason, "");

  // Refused without a line: a byte after the text, a short text, an empty digest.
  for (std::string body : {Body().longString(text).byte(0).str(), Body().int_(100).raw("SEL").str(),
                           Body().longString("").str(), Body().longString("/* only */").str()}) {
    auto h = frame(opcodeType::kPrepare, body);
    auto [ok3, rec3] = procPrepare(h);
    EXPECT_FALSE(ok3);
    EXPECT_EQ(rec3, nullptr);
  }
  EXPECT_TRUE(log_.Take().empty());
}

// A cached entry with valid text, so that EXECUTE reads its values.
void cacheEntry(std::string_view id, bool validText, std::vector<fieldType> fields = {}) {
  auto st = std::make_shared<prepStmt>();
  st->queryID = 7;
  st->verb = "select";
  st->validText = validText;
  st->text = validText ? "SELECT ?" : "";
  st->fields = std::move(fields);
  preparedStatements().store(id, std::move(st));
}

// Returns null when the record is not an EXECUTE record.
dtExecute* asExecute(procReqResult& r) { return dynamic_cast<dtExecute*>(r.second.get()); }

TEST_F(Requests, ExecuteLooksUpTheCacheBeforeReadingValues) {
  // Consistency 1, flags 1 (values present), one value of length 2 holding "hi".
  auto params = Body().short_(1).byte(1).short_(1).int_(2).raw("hi").str();
  // An id not in the cache is still accepted and keeps the id, but its values are skipped and
  // "prep stmt not found" is logged.
  auto none = frame(opcodeType::kExecute, Body().shortBytes("id-none").raw(params), 9);
  auto r1 = procExecute(none);
  ASSERT_TRUE(r1.first);
  EXPECT_EQ(asExecute(r1)->prepareID, "id-none");
  EXPECT_TRUE(asExecute(r1)->values.empty());

  cacheEntry("id-nt", false);
  auto nt = frame(opcodeType::kExecute, Body().shortBytes("id-nt").raw(params), 9);
  auto r2 = procExecute(nt);
  ASSERT_TRUE(r2.first);
  EXPECT_TRUE(asExecute(r2)->values.empty());

  cacheEntry("id-ok", true);
  auto ok = frame(opcodeType::kExecute, Body().shortBytes("id-ok").raw(params), 9);
  auto r3 = procExecute(ok);
  ASSERT_TRUE(r3.first);
  ASSERT_EQ(asExecute(r3)->values.size(), 1u);
  EXPECT_EQ(asExecute(r3)->values[0].bytes, "hi");
  EXPECT_EQ(asExecute(r3)->reqTs, testutil::at(0));

  // A single byte cannot hold the [short bytes] id. This is the only refusal here, and it is
  // logged as EOF.
  auto empty = frame(opcodeType::kExecute, fromHex("00"), 9);
  EXPECT_FALSE(procExecute(empty).first);
  EXPECT_EQ(log_.TakeDebug(),
            (std::vector<std::string>{"!!!! procExecute stream=9 prep stmt not found",
                                      "!!!! procExecute stream=9 text not avail",
                                      "!!!! procExecute stream=9 ERR:EOF"}));
}

// EXECUTE is accepted in every case below. A parameter error only drops all values, never a
// partial list, and logs where reading stopped. Value indexes in the line are zero-based out of
// the total, so "1/2" is the second value.
TEST_F(Requests, ExecuteParameters) {
  cacheEntry("p", true);
  struct {
    const char* name;
    std::string params;
    std::vector<valueType> kinds;
    const char* line;
  } cases[] = {
      {"no values flag", Body().short_(1).byte(0).int_(2).str(), {}, nullptr},
      {"null, unset, bytes",
       Body().short_(1).byte(0x05).short_(3).int_(-1).int_(-2).int_(1).raw("z").int_(100).str(),
       {valueType::kNull, valueType::kNotSet, valueType::kBytes},
       nullptr},
      {"length -3",
       Body().short_(1).byte(1).short_(2).int_(0).int_(-3).str(),
       {},
       "!!!! readQueryParameters stream=1 1 val 1/2 ERR:invalid payload"},
      {"cut value",
       Body().short_(1).byte(1).short_(2).int_(1).raw("a").int_(4).raw("ab").str(),
       {},
       "!!!! readQueryParameters stream=1 1 val 1/2 ERR:EOF"},
      {"no count",
       Body().short_(1).byte(1).byte(0).str(),
       {},
       "!!!! readQueryParameters stream=1 1 nvars ERR:EOF"},
      {"named values",
       Body().short_(1).byte(0x41).short_(1).string("k").int_(1).raw("a").str(),
       {},
       "!!!! readQueryParameters stream=1 65 named values not read"},
      {"bad consistency",
       Body().short_(12).byte(1).str(),
       {},
       "!!!! readQueryParameters stream=1 ERR:invalid payload"},
      {"no flags", Body().short_(1).str(), {}, "!!!! readQueryParameters stream=1 flags ERR:EOF"},
  };
  for (auto& c : cases) {
    auto f = frame(opcodeType::kExecute, Body().shortBytes("p").raw(c.params));
    auto r = procExecute(f);
    ASSERT_TRUE(r.first) << c.name;
    std::vector<valueType> kinds;
    for (auto& v : asExecute(r)->values) kinds.push_back(v.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
    auto lines = log_.TakeDebug();
    if (c.line)
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    else
      EXPECT_TRUE(lines.empty()) << c.name;
  }
}

// A BATCH body is read as: type byte, member count, then per member a kind byte, a long-string
// text (kind 0) or a short-bytes id (kind 1), and its values; then consistency, flags, and an
// optional serial consistency and timestamp.
TEST_F(Requests, Batch) {
  auto tail = Body().short_(1).byte(0).str();
  struct {
    const char* name;
    std::string body;
    bool ok;
    const char* line;
  } cases[] = {
      {"two texts and an id",
       Body()
           .byte(0)
           .short_(3)
           .byte(0)
           .longString("INSERT INTO t (a) VALUES (1)")
           .short_(0)
           .byte(1)
           .shortBytes("pid")
           .short_(2)
           .int_(1)
           .raw("x")
           .int_(-2)
           .byte(0)
           .longString("")
           .short_(0)
           .raw(tail)
           .str(),
       true, nullptr},
      {"serial consistency and timestamp",
       Body()
           .byte(1)
           .short_(1)
           .byte(0)
           .longString("x")
           .short_(0)
           .short_(1)
           .byte(0x30)
           .short_(9)
           .long_(5)
           .str(),
       true, nullptr},
      {"extra byte",
       Body().byte(2).short_(1).byte(0).longString("x").short_(0).raw(tail).byte(7).str(), true,
       "!!!! procBatch stream=1 nQueries=1 flags=0 extra bytes: [7]"},
      {"type 3", Body().byte(3).short_(1).str(), false,
       "!!!! procBatch stream=1 batchType=3 ERR:<nil>"},
      {"no type", "", false, "!!!! procBatch stream=1 batchType=0 ERR:EOF"},
      {"no members", Body().byte(0).short_(0).str(), false,
       "!!!! procBatch stream=1 nQueries=0 ERR:<nil>"},
      {"65535 members", Body().byte(0).short_(65535).str(), false,
       "!!!! procBatch stream=1 nQueries=65535 ERR:<nil>"},
      {"kind 2", Body().byte(0).short_(1).byte(2).str(), false,
       "!!!! procBatch stream=1 query 1/1 kind=2 ERR:<nil>"},
      {"empty id", Body().byte(0).short_(1).byte(1).shortBytes("").short_(0).raw(tail).str(), false,
       "!!!! procBatch stream=1 query 1/1 kind=1 prep ERR:<nil>"},
      {"cut text", Body().byte(0).short_(1).byte(0).int_(5).raw("ab").str(), false,
       "!!!! procBatch stream=1 query 1/1 kind=0 query ERR:EOF"},
      {"65535 values", Body().byte(0).short_(1).byte(0).longString("x").short_(65535).str(), false,
       "!!!! procBatch stream=1 query 1/1 kind=0 nValues ERR:<nil>"},
      {"bad value",
       Body().byte(0).short_(1).byte(0).longString("x").short_(2).int_(0).int_(-7).str(), false,
       "!!!! procBatch stream=1 query 1/1 kind=0 value 1/2 ERR:invalid payload"},
      {"no consistency", Body().byte(0).short_(1).byte(0).longString("x").short_(0).str(), false,
       "!!!! procBatch stream=1 consistency ERR:EOF"},
      {"no flags", Body().byte(0).short_(1).byte(0).longString("x").short_(0).short_(1).str(),
       false, "!!!! procBatch stream=1 flags ERR:EOF"},
      {"bad serial",
       Body()
           .byte(0)
           .short_(1)
           .byte(0)
           .longString("x")
           .short_(0)
           .short_(1)
           .byte(0x10)
           .short_(11)
           .str(),
       false, "!!!! procBatch stream=1 serialConsistency ERR:invalid payload"},
      {"short timestamp",
       Body()
           .byte(0)
           .short_(1)
           .byte(0)
           .longString("x")
           .short_(0)
           .short_(1)
           .byte(0x20)
           .int_(1)
           .str(),
       false, "!!!! procBatch stream=1 timestamp ERR:EOF"},
  };
  // A record is returned exactly when the batch is accepted.
  for (auto& c : cases) {
    auto f = frame(opcodeType::kBatch, c.body);
    auto [ok, rec] = procBatch(f);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(rec != nullptr, c.ok) << c.name;
    auto lines = log_.TakeDebug();
    if (c.line)
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    else
      EXPECT_TRUE(lines.empty()) << c.name;
  }
  // Texts are kept as offset and length pairs into the record's own body copy, while ids go to
  // prepareIDs. The two texts make two entries, the second of length 0.
  auto f = frame(opcodeType::kBatch, cases[0].body);
  auto [ok, rec] = procBatch(f);
  auto* b = dynamic_cast<dtBatch*>(rec.get());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->queries.size(), 2u);
  EXPECT_EQ(std::string_view(b->req.body).substr(b->queries[0].first, b->queries[0].second),
            "INSERT INTO t (a) VALUES (1)");
  EXPECT_EQ(b->queries[1].second, 0u);
  EXPECT_EQ(b->prepareIDs, std::vector<std::string_view>{"pid"});
}

// The token is read as an empty first field, a zero, the user, a zero, then the password. Only a
// non-empty user with both zeros present yields a record holding just the user.
TEST_F(Requests, AuthResponseKeepsOnlyTheUser) {
  struct {
    std::string token;
    const char* user;
  } cases[] = {
      {std::string("\0u\0secret-pw", 11), "u"},
      {std::string("\0cassandra\0cassandra", 20), "cassandra"},
      {std::string("\0\0secret-pw", 11), nullptr},    // empty user
      {std::string("a\0u\0secret-pw", 12), nullptr},  // authorisation identity
      {std::string("\0usersecret-pw", 14), nullptr},  // no second zero
      {std::string("\0u", 2), nullptr},               // too short
  };
  // The handler accepts every token, so the refusal is seen only through the null record. Each
  // call logs exactly one line, and no line contains the password.
  for (auto& c : cases) {
    auto f = frame(opcodeType::kAuthResponse, Body().bytes(c.token), 2);
    auto [ok, rec] = procAuthResponse(f);
    EXPECT_TRUE(ok);
    auto lines = log_.TakeDebug();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    if (c.user) {
      auto* a = dynamic_cast<dtAuthResponse*>(rec.get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->user, c.user);
      EXPECT_EQ(lines[0], fmt::format("!!!!! procAuthResponse stream=2 user=[{}]", c.user));
    } else {
      EXPECT_EQ(rec, nullptr);
      EXPECT_EQ(lines[0],
                fmt::format("!!!!! procAuthResponse stream=2 unreadable token, body len={}",
                            c.token.size() + 4));
    }
  }
  // A token that is not the whole body, or a null token.
  for (std::string body :
       {Body().bytes(std::string("\0u\0p", 4)).byte(0).str(), Body().bytes(std::nullopt).str()}) {
    auto f = frame(opcodeType::kAuthResponse, body, 2);
    EXPECT_EQ(procAuthResponse(f).second, nullptr);
  }
}

// ---------------------------------------------------------------- responses

class Responses : public ::testing::Test {
 protected:
  DebugLog log_;
};

// ERROR reads a 4-byte code then a string. The code 0x2200 is kept as 8704, and the timestamp is
// taken from the frame.
TEST_F(Responses, Error) {
  auto r = procError(
      frame(opcodeType::kError, Body().int_(0x2200).string("no such table"), 1, testutil::at(5)));
  auto* e = std::get_if<dtError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 8704u);
  EXPECT_EQ(e->ts, testutil::at(5));
  // A negative code is refused without a read error. A message length of 9 with 2 bytes present
  // fails with EOF. A 2-byte body cannot hold the code and is logged with code 0.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      procError(frame(opcodeType::kError, Body().int_(-5).string("x"), 3))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      procError(frame(opcodeType::kError, Body().int_(10).short_(9).raw("ab"), 3))));
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(procError(frame(opcodeType::kError, "ab", 3))));
  EXPECT_EQ(log_.TakeDebug(), (std::vector<std::string>{"!!!!! procError 3 -5 ERR:<nil>",
                                                        "!!!!! procError 3 10 0/4 ERR:EOF",
                                                        "!!!!! procError 3 0 ERR:EOF"}));
}

// READY, SUPPORTED and AUTH_CHALLENGE produce no result, and only AUTH_SUCCESS does. SUPPORTED
// writes no debug line, and the challenge bytes are printed in decimal.
TEST_F(Responses, SmallOnes) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(procReady(frame(opcodeType::kReady, "", 4))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      procSupported(frame(opcodeType::kSupported, "zz", 4))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      procAuthChallenge(frame(opcodeType::kAuthChallenge, "\x01\x02", 4))));
  auto s = procAuthSuccess(frame(opcodeType::kAuthSuccess, "", 4));
  ASSERT_TRUE(std::holds_alternative<dtAuthSuccess>(s));
  EXPECT_TRUE(std::get<dtAuthSuccess>(s).ok);
  EXPECT_EQ(log_.TakeDebug(), (std::vector<std::string>{"!!!!! procReady stream=4",
                                                        "!!!!! procAuthChallenge stream=4 [1 2]",
                                                        "!!!!! procAuthSuccess stream=4 []"}));
}

// An authenticator class is logged at INFO the first time it is seen and at DEBUG after that. The
// password authenticator named first is logged at DEBUG even on its first appearance. The escape
// byte is printed as \x1b.
TEST_F(Responses, AuthenticatorPrintedOnceAtInfo) {
  (void)procAuthenticate(frame(opcodeType::kAuthenticate,
                               Body().string("org.apache.cassandra.auth.PasswordAuthenticator"),
                               1));
  (void)procAuthenticate(
      frame(opcodeType::kAuthenticate, Body().string("com.example.Auth\x1b[2J"), 2));
  (void)procAuthenticate(
      frame(opcodeType::kAuthenticate, Body().string("com.example.Auth\x1b[2J"), 3));
  (void)procAuthenticate(frame(opcodeType::kAuthenticate, "\x00", 4));
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "[DEBUG] !!!!! procAuthenticate stream=1 "
                "class=[org.apache.cassandra.auth.PasswordAuthenticator] extra []",
                "[INFO] !!!!! procAuthenticate stream=2 class=[com.example.Auth\\x1b[2J] extra []",
                "[DEBUG] !!!!! procAuthenticate stream=3 class=[com.example.Auth\\x1b[2J] extra []",
                "[DEBUG] !!!!! procAuthenticate stream=4 malformed"}));
  // Seen classes are remembered process-wide, so later tests in the same process see this class as
  // known.
  EXPECT_TRUE(isKnownAuthenticator("com.example.Auth\x1b[2J"));
}

// The bytes after the class can be the rest of a 256 MiB body: each line shows their head and
// their number, at INFO and at debug level alike.
TEST_F(Responses, AuthenticatorTailShownByItsHead) {
  // 1<<20 bytes cycling 0 to 6. Only the first 16 are printed, followed by "..." and the total
  // count.
  std::string tail;
  for (int i = 0; i < 1 << 20; ++i) tail.push_back(static_cast<char>(i % 7));
  const std::string head = "[0 1 2 3 4 5 6 0 1 2 3 4 5 6 0 1 ...] (1048576 bytes)";
  struct {
    std::string extra;
    std::string shown;
  } cases[] = {
      {tail, head},
      {tail.substr(0, 16), "[0 1 2 3 4 5 6 0 1 2 3 4 5 6 0 1]"},
      {tail.substr(0, 17), "[0 1 2 3 4 5 6 0 1 2 3 4 5 6 0 1 ...] (17 bytes)"},
  };
  int n = 0;
  for (auto& c : cases) {
    // A new class name per case makes every first call log at INFO, despite the process-wide
    // memory of seen classes.
    const std::string cls = "com.example.Tail" + std::to_string(n++);
    auto body = Body().string(cls).raw(c.extra);
    (void)procAuthenticate(frame(opcodeType::kAuthenticate, body, 5));
    (void)procAuthenticate(frame(opcodeType::kAuthenticate, body, 6));
    auto lines = log_.Take();
    // Cuts only the failure output so that a long line does not flood the test report; the
    // comparison below is unaffected.
    for (auto& l : lines)  // a failure shows no more than the head of a long line
      if (l.size() > 300) l = l.substr(0, 300) + fmt::format("... ({} bytes in all)", l.size());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[INFO] !!!!! procAuthenticate stream=5 class=[" + cls + "] extra " + c.shown,
                  "[DEBUG] !!!!! procAuthenticate stream=6 class=[" + cls + "] extra " + c.shown}));
  }
}

// Metadata of n columns of a global table spec "ks"."t".
Body rowsMetadata(std::int32_t flags, std::vector<std::string> types) {
  // Flag 2 writes a paging state, flag 4 stops right after it, and flag 1 writes "ks"."t" once.
  // Without flag 1, each column repeats "ks"."t" before its name and raw type bytes.
  Body b;
  b.int_(flags).int_(static_cast<std::int32_t>(types.size()));
  if (flags & 2) b.bytes("page");
  if (flags & 4) return b;
  if (flags & 1) b.string("ks").string("t");
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!(flags & 1)) b.string("ks").string("t");
    b.string("c" + std::to_string(i)).raw(types[i]);
  }
  return b;
}

TEST_F(Responses, ResultKinds) {
  // Kind 2 is ROWS: the global spec sets db to "ks", the row count 100 follows the metadata, and
  // the bytes after it are not read.
  auto rows = procResult(frame(opcodeType::kResult,
                               Body()
                                   .int_(2)
                                   .raw(rowsMetadata(1, {fromHex("000d"), fromHex("0009")}))
                                   .int_(100)
                                   .raw("rows…"),
                               1, testutil::at(3)));
  auto* res = std::get_if<dtResult>(&rows);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->kind, resultType::kRows);
  EXPECT_EQ(res->rowCount, 100u);
  EXPECT_EQ(res->db, "ks");
  // Column types are not kept for ROWS; only a prepared result fills the fields.
  EXPECT_TRUE(res->fields.empty());
  EXPECT_EQ(res->ts, testutil::at(3));

  // With a per-column table spec the db stays empty; it is taken only from a global spec.
  auto perCol = std::get<dtResult>(procResult(
      frame(opcodeType::kResult, Body().int_(2).raw(rowsMetadata(2, {fromHex("0001")})).int_(0))));
  EXPECT_EQ(perCol.db, "");

  auto voidR = procResult(frame(opcodeType::kResult, Body().int_(1)));
  EXPECT_EQ(std::get<dtResult>(voidR).kind, resultType::kVoid);
  auto use = procResult(frame(opcodeType::kResult, Body().int_(3).string("shop")));
  EXPECT_EQ(std::get<dtResult>(use).db, "shop");
  EXPECT_EQ(log_.TakeDebug(), std::vector<std::string>{"!!!!! USE keyspace shop"});

  // Result kinds 0, 6 and -1 are refused. So are a keyspace followed by an extra byte and a row
  // count of -1.
  for (std::int32_t k : {0, 6, -1})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        procResult(frame(opcodeType::kResult, Body().int_(k), 5))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      procResult(frame(opcodeType::kResult, Body().int_(3).string("shop").byte(0), 5))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(procResult(frame(
      opcodeType::kResult, Body().int_(2).raw(rowsMetadata(4, {fromHex("0001")})).int_(-1), 5))));
  EXPECT_EQ(log_.TakeDebug(),
            (std::vector<std::string>{
                "!!!!! procResult stream=5 0 ERR:<nil>", "!!!!! procResult stream=5 6 ERR:<nil>",
                "!!!!! procResult stream=5 -1 ERR:<nil>", "!!!!! procResult stream=5 USE ERR:<nil>",
                "!!!!! procResultRows stream=5 ROWS rowsCount=-1 ERR:<nil>"}));
}

TEST_F(Responses, Prepared) {
  // v4: pk_count and its indexes, never a paging state.
  Body v4;
  // The v4 layout is: id, flags 1 (global spec), 2 columns, pk count 1 with index 0, then the
  // columns. The second column's list type includes its element type 0x09 but is recorded as 0x20.
  v4.int_(4)
      .shortBytes("\x01\x02")
      .int_(1)
      .int_(2)
      .int_(1)
      .short_(0)
      .string("ks")
      .string("t")
      .string("a")
      .short_(0x0d)
      .string("b")
      .short_(0x0020)
      .short_(0x0009)
      .raw("result metadata");
  auto r4 = procResult(frame(opcodeType::kResult, v4, 1, testutil::at(0), 4));
  auto* p = std::get_if<dtResult>(&r4);
  ASSERT_NE(p, nullptr) << testing::PrintToString(log_.Take());
  EXPECT_EQ(p->prepareID, "\x01\x02");
  EXPECT_EQ(p->fields, (std::vector<fieldType>{0x0d, 0x20}));
  EXPECT_EQ(p->db, "ks");

  // v3 with has-more-pages: the paging state is read, no pk_count.
  Body v3;
  // Flags 3 add a paging state, read here as a null [bytes]. Version 3 reads no pk count.
  v3.int_(4)
      .shortBytes("id")
      .int_(3)
      .int_(1)
      .bytes(std::nullopt)
      .string("ks")
      .string("t")
      .string("a")
      .short_(0x0002);
  auto r3 = std::get<dtResult>(procResult(frame(opcodeType::kResult, v3, 1, testutil::at(0), 3)));
  EXPECT_EQ(r3.fields, std::vector<fieldType>{0x0002});

  // No columns is fine for a prepared statement.
  auto none =
      procResult(frame(opcodeType::kResult, Body().int_(4).shortBytes("id").int_(0).int_(0).int_(0),
                       1, testutil::at(0), 4));
  EXPECT_TRUE(std::get<dtResult>(none).fields.empty());

  // An empty prepared id refuses the result.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      procResult(frame(opcodeType::kResult, Body().int_(4).shortBytes("").int_(0).int_(0), 6))));
  EXPECT_EQ(log_.TakeDebug(),
            std::vector<std::string>{"!!!!! procResultPrepared stream=6 PREPARE ERR:<nil>"});
}

// Every case stops reading, leaves rest empty and logs one line naming the step. Column indexes in
// the step names are zero-based, so "ksname1" is the second column.
TEST_F(Responses, MetadataLines) {
  const std::string ksT = Body().string("ks").string("t");
  struct {
    const char* name;
    std::string md;
    bool prepared;
    const char* line;
  } cases[] = {
      {"a flags 8", Body().int_(8).int_(1).str(), false,
       "!!!!! readMetadata stream=7 ROWS 8 ERR:<nil>"},
      {"a short", "\x00", false, "!!!!! readMetadata stream=7 ROWS 0 ERR:EOF"},
      {"b zero columns", Body().int_(0).int_(0).str(), false,
       "!!!!! readMetadata stream=7 ROWS 0 0 ERR:<nil>"},
      {"b negative", Body().int_(0).int_(-2).str(), true,
       "!!!!! readMetadata stream=7 ROWS 0 -2 ERR:<nil>"},
      {"c pk count", Body().int_(0).int_(1).short_(0).str(), true,
       "!!!!! readMetadata stream=7 ROWS 0 1 pkCount ERR:EOF"},
      {"d pk index", Body().int_(0).int_(1).int_(2).short_(0).str(), true,
       "!!!!! readMetadata stream=7 ROWS 0 1 pk_index_1/2 ERR:EOF"},
      {"e paging", Body().int_(2).int_(1).int_(9).str(), false,
       "!!!!! readMetadata stream=7 ROWS 2 1 hasMorePages ERR:EOF"},
      {"f keyspace", Body().int_(1).int_(1).short_(3).str(), false,
       "!!!!! readMetadata stream=7 ROWS 1 1 globalTableSpec1 ERR:EOF"},
      {"g table", Body().int_(1).int_(1).string("ks").str(), false,
       "!!!!! readMetadata stream=7 ROWS 1 1 globalTableSpec2 ERR:EOF"},
      {"h ksname", Body().int_(0).int_(2).raw(ksT).string("a").short_(1).str(), false,
       "!!!!! readMetadata stream=7 ROWS 0 2 ksname1 ERR:EOF"},
      {"i tablename", Body().int_(0).int_(1).string("ks").str(), false,
       "!!!!! readMetadata stream=7 ROWS 0 1 tablename0 ERR:EOF"},
      {"j name", Body().int_(1).int_(1).raw(ksT).str(), false,
       "!!!!! readMetadata stream=7 ROWS 1 1 name0 ERR:EOF"},
      {"k type text", Body().int_(1).int_(1).raw(ksT).string("a").short_(0x000A).str(), false,
       "!!!!! readMetadata stream=7 ROWS 1 1 type0 ERR:unsupported colType a"},
      {"k type cut", Body().int_(1).int_(1).raw(ksT).string("a").short_(0x0020).str(), false,
       "!!!!! readMetadata stream=7 ROWS 1 1 type0 ERR:EOF"},
  };
  for (auto& c : cases) {
    dtResult res;
    // The stream is 7 and the version is 4. The prepared argument decides whether a pk count is
    // read after the column count.
    auto md = readMetadata(res, c.md, 7, c.prepared, 4, true);
    EXPECT_FALSE(md.rest.has_value()) << c.name;
    EXPECT_EQ(log_.TakeDebug(), std::vector<std::string>{c.line}) << c.name;
  }
  // No-metadata flag: stops after the paging state, no table spec or types read.
  dtResult res;
  // Flags 5 combine the global spec with no-metadata. Reading stops after the column count,
  // returns "tail" as the rest and reads no table spec, so db stays empty.
  const std::string noMd = Body().int_(5).int_(3).raw("tail");
  auto md = readMetadata(res, noMd, 7, false, 4, true);
  ASSERT_TRUE(md.rest);
  EXPECT_EQ(*md.rest, "tail");
  EXPECT_TRUE(md.fields.empty());
  EXPECT_EQ(res.db, "");
  EXPECT_TRUE(log_.Take().empty());
}

// The consumed count covers nested options. For the user-defined type it is 2+4+3+2+(3+2)+(3+2+2)
// = 23. Unsupported ids are printed in hex without leading zeros, and any failure reports id
// 0xFFFF.
TEST_F(Responses, TypeOptions) {
  struct {
    const char* hex;
    fieldType id;
    std::size_t consumed;
    const char* err;
  } cases[] = {
      {"0009 ff", 0x0009, 2, nullptr},
      {"0021 000d 0020 0009", 0x0021, 8, nullptr},        // map<text, list<int>>
      {"0000 0003 61 62 63", 0x0000, 7, nullptr},         // custom
      {"0031 0002 0001 0022 0010", 0x0031, 10, nullptr},  // tuple<ascii, set<inet>>
      {"0030 0002 6b73 0001 75 0002 0001 61 0009 0001 62 0020 000d", 0x0030, 23, nullptr},  // udt
      {"0020 0030 0000 0000 0000", 0x0020, 10, nullptr},  // list of an empty udt
      {"000a", 0xFFFF, 2, "unsupported colType a"},
      {"0015", 0xFFFF, 2, "unsupported colType 15"},
      {"0021 000d 0040", 0xFFFF, 6, "unsupported colType 40"},
      {"0031 0003 0001", 0xFFFF, 6, "EOF"},
      {"00", 0xFFFF, 0, "EOF"},
  };
  for (auto& c : cases) {
    const std::string body = fromHex(c.hex);
    auto t = readRowValueTypeOption(body);
    EXPECT_EQ(t.id, c.id) << c.hex;
    EXPECT_EQ(t.err ? t.err->message() : "", c.err ? c.err : "") << c.hex;
    if (!c.err) {
      EXPECT_EQ(t.consumed, c.consumed) << c.hex;
    }
  }
}

// A million list levels consume 2,000,002 bytes and report the outer list id. Cutting off the
// innermost 0009 gives EOF.
TEST_F(Responses, DeepNestingNeedsNoStack) {
  // list<list<…<int>…>> a million deep, and a map chain, walk without recursion.
  std::string deep;
  for (int i = 0; i < 1'000'000; ++i) deep += fromHex("0020");
  deep += fromHex("0009");
  auto t = readRowValueTypeOption(deep);
  EXPECT_FALSE(t.err);
  EXPECT_EQ(t.id, 0x0020);
  EXPECT_EQ(t.consumed, deep.size());
  // Cut before the innermost type: EOF.
  auto cut = readRowValueTypeOption(std::string_view(deep).substr(0, deep.size() - 2));
  EXPECT_EQ(cut.err->message(), "EOF");
  // A user-defined type whose last field is another one closes its level first, so such a
  // chain walks flat; one whose first field nests keeps a level open per type and is
  // refused past the limit.
  std::string tail, head;
  // Each tail level has one field, itself the next type, so the level closes before descending.
  // Each head level has two fields with the nested one first, so 10,000 levels stay open.
  for (int i = 0; i < 10'000; ++i) {
    tail += Body().short_(0x30).string("k").string("u").short_(1).string("f").str();
    head += Body().short_(0x30).string("k").string("u").short_(2).string("f").str();
  }
  tail += fromHex("0009");
  head += fromHex("0009");
  for (int i = 0; i < 10'000; ++i) head += Body().string("g").short_(0x09).str();
  auto t2 = readRowValueTypeOption(tail);
  EXPECT_FALSE(t2.err);
  EXPECT_EQ(t2.consumed, tail.size());
  auto u = readRowValueTypeOption(head);
  ASSERT_TRUE(u.err);
  // The head chain is refused with the nesting error and id 0xFFFF, while the equally long tail
  // chain is read whole.
  EXPECT_EQ(u.err->message(), "unsupported colType 30: nested too deep");
  EXPECT_EQ(u.id, 0xFFFF);
}

}  // namespace
}  // namespace qn::agents::proto::vuraz
