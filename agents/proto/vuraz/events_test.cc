// Query events of whole sessions, driven through the test frame reader in both protocol
// versions: pairing, durations, keyspaces, prepared statements, batches, bounds and secrets.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "agents/common/util.h"
#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/testutil.h"
#include "agents/queryagent/queryagent.h"
#include "core/ident/ident.h"

namespace qn::agents::proto::vuraz {
namespace {

using cqltest::Body;
using cqltest::Dispatcher;
using cqltest::frameBytes;
using testutil::at;
using testutil::DebugLog;

// One client connection of the given version.
class Session {
 public:
  // Takes the protocol version every frame of this session is built with. The events count is
  // handed as is to the connection state's constructor: 1024 by default, and the Bounds tests pass
  // 4096.
  explicit Session(std::uint8_t version, std::size_t events = 1024)
      : version(version), conn(events), d(conn) {
    // Every event of the session reports this origin, as the first test checks.
    conn.origin = "10.1.2.3:40000";
  }
  // Feeds one whole request frame from the client side at once, stamped at(ms); the version byte
  // keeps its direction bit clear.
  void req(std::uint16_t stream, opcodeType op, std::string_view body, std::int64_t ms,
           std::uint8_t flags = 0) {
    d.Feed(true, at(ms), frameBytes(version, false, flags, stream, op, body));
  }
  // The same for a response: frameBytes sets the direction bit in the version, and the bytes go to
  // the server side.
  void rsp(std::uint16_t stream, opcodeType op, std::string_view body, std::int64_t ms,
           std::uint8_t flags = 0) {
    d.Feed(false, at(ms), frameBytes(version, true, flags, stream, op, body));
  }
  // Drains the events queued so far without blocking; TryRecv yields an empty optional once the
  // queue is empty, so a later call sees only newer events.
  std::vector<EventPtr> events() {
    std::vector<EventPtr> out;
    while (auto e = conn.Events.TryRecv()) out.push_back(*e);
    return out;
  }
  // STARTUP, AUTHENTICATE, the SASL PLAIN response and AUTH_SUCCESS.
  void login(std::string_view user, std::string_view password) {
    // All four login frames use stream 0, one ms apart, so each response meets the record its
    // request left under that stream.
    req(0, opcodeType::kStartup, Body().stringMap({{"CQL_VERSION", "3.0.0"}}), 0);
    rsp(0, opcodeType::kAuthenticate,
        Body().string("org.apache.cassandra.auth.PasswordAuthenticator"), 1);
    // The SASL PLAIN token is an empty authorization id, a zero byte, the user, a zero byte and
    // the password; std::string(1, '\0') is needed because a literal "\0" would read as empty. For
    // alice and pw-1 it is 1 + 5 + 1 + 4 = 11 bytes.
    std::string token = std::string(1, '\0') + std::string(user) + '\0' + std::string(password);
    req(0, opcodeType::kAuthResponse, Body().bytes(token), 2);
    // AUTH_SUCCESS carries null [bytes], length -1, which is what bytes(nullopt) writes.
    rsp(0, opcodeType::kAuthSuccess, Body().bytes(std::nullopt), 3);
  }

  // Members are built in declaration order, so conn exists before d takes a reference to it;
  // declaring d above conn would hand the dispatcher an unbuilt state.
  std::uint8_t version;
  CassaConnectionState conn;
  Dispatcher d;
};

// A QUERY body: the text as [long string], consistency 1 and a flags byte of 0, so no values,
// paging or other options follow.
std::string query(std::string_view text) { return Body().longString(text).short_(1).byte(0); }
std::string prepare(std::string_view text) { return Body().longString(text); }

// A Rows result (kind 2) with flags 1, one column, the keyspace and table t, column c of type
// 0x0d, then the row count n with no row contents after it. An empty ks leaves the connection's
// keyspace in force, as the first test shows.
std::string rows(std::string_view ks, std::int32_t n) {
  return Body().int_(2).int_(1).int_(1).string(ks).string("t").string("c").short_(0x0d).int_(n);
}
// Kind 1 is a Void result: no rows and no keyspace.
std::string voidResult() { return Body().int_(1); }
// An ERROR body is its code as [int] and a message; the tests read only the code.
std::string errorBody(std::int32_t code) { return Body().int_(code).string("message"); }

// A Prepared result (kind 4): the id as [short bytes], flags 1, the column count, then one column
// named c0, c1, and so on per type, in the order of the markers.
std::string prepared(std::uint8_t version, std::string_view id, std::string_view ks,
                     std::vector<fieldType> types) {
  Body b;
  b.int_(4).shortBytes(id).int_(1).int_(static_cast<std::int32_t>(types.size()));
  // Only version 4 carries the partition key count, here 0 keys; a v3 body with it would shift
  // every later field by 4 bytes.
  if (version >= 4) b.int_(0);
  b.string(ks).string("t");
  for (std::size_t i = 0; i < types.size(); ++i) {
    b.string("c" + std::to_string(i)).short_(types[i]);
    // Element types of collections and tuples.
    if (types[i] == kTypeList || types[i] == kTypeSet) b.short_(kTypeInt);
    // A map column is followed by its key and value types, varchar then int.
    if (types[i] == kTypeMap) b.short_(kTypeVarchar).short_(kTypeInt);
    // A tuple column is followed by its element count, 1, and that one element's type.
    if (types[i] == kTypeTuple) b.short_(1).short_(kTypeInt);
  }
  return b.int_(4).int_(0);  // result metadata: none
}

// An EXECUTE body: the id, consistency 1, and a flags byte that is 1 (values follow) only when
// values is non-empty; with no values the body ends after that byte.
std::string execute(std::string_view id, std::vector<std::optional<std::string>> values) {
  Body b;
  b.shortBytes(id).short_(1).byte(values.empty() ? 0 : 1);
  if (!values.empty()) {
    // The value count is a [short], so at most 65,535 values fit; the Bounds test uses exactly
    // that many.
    b.short_(static_cast<std::uint16_t>(values.size()));
    // An absent value is written as null [bytes], length -1; an empty string is a present value of
    // length 0.
    for (auto& v : values) b.bytes(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }
  return b;
}

// The four bytes of v as an [int], the form an int column's bound value takes.
std::string intBytes(std::int32_t v) { return Body().int_(v); }

// Parameterized on the protocol version, 3 or 4 per the instantiation below. SetUp and TearDown
// reset process-wide settings and the shared prepared-statement cache, since an entry or flag left
// by one test would change the events of the next.
class Events : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    setSamplingEnabled(true);
    setDigestFlags(0);
    preparedStatements().clear();
  }
  void TearDown() override {
    setSamplingEnabled(false);
    setDigestFlags(0);
    preparedStatements().clear();
    queryagent::SetCommentRestriction(false, nullptr);
  }
  std::uint8_t version() const { return static_cast<std::uint8_t>(GetParam()); }
};

TEST_P(Events, QueryFieldsUserAndKeyspace) {
  Session s(version());
  s.login("alice", "pw-1");
  EXPECT_EQ(s.conn.user, "alice");
  s.req(1, opcodeType::kQuery, query("USE shop"), 10);
  // A SetKeyspace result (kind 3) switches conn.db to the keyspace it names once it arrives.
  s.rsp(1, opcodeType::kResult, Body().int_(3).string("shop"), 11);
  EXPECT_EQ(s.conn.db, "shop");
  s.req(2, opcodeType::kQuery, query("SELECT * FROM carts WHERE id = 'abc' /* app=web */"), 20);
  // The duration runs from the request at 20 to this response at 170; the 50 ms of stream 3 below
  // stays under the slow mark.
  s.rsp(2, opcodeType::kResult, rows("", 3), 170);  // 150 ms: slow
  s.req(3, opcodeType::kQuery, query("SELECT x FROM other.t"), 200);
  s.rsp(3, opcodeType::kResult, rows("other", 7), 250);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 3u);

  EXPECT_EQ(ev[0]->Verb(), "use");
  EXPECT_EQ(ev[0]->Database(), "shop");  // events are made once the result switched it

  const auto& e = *ev[1];
  EXPECT_EQ(e.Action(), "query");
  // The digest lowercases, turns the literal 'abc' into ?, drops the blanks around = and leaves
  // out the comment, whose app=web becomes the tag checked below; QueryID is the id of that digest
  // text.
  EXPECT_EQ(e.Digest(), "select * from carts where id=?");
  EXPECT_EQ(e.QueryID(), core::ident::IDFromString(e.Digest()));
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Text(), "SELECT * FROM carts WHERE id = 'abc' /* app=web */");
  EXPECT_EQ(e.Tags(), (std::vector<core::digest::Tag>{{"app", "web"}}));
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.User(), "alice");
  EXPECT_EQ(e.Origin(), "10.1.2.3:40000");
  EXPECT_EQ(e.AffectedRows(), 3u);
  // Timestamp is the request's capture time, not the response's.
  EXPECT_EQ(e.Timestamp(), at(20));
  EXPECT_EQ(e.Duration(), std::chrono::milliseconds(150));
  EXPECT_TRUE(e.SlowQueryFlag());
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(e.ApplicationName(), "");
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_FALSE(e.IsBlacklisted());

  EXPECT_EQ(ev[2]->Database(), "other");  // a Rows result names its own keyspace
  EXPECT_FALSE(ev[2]->SlowQueryFlag());
}

TEST_P(Events, DurationsAndErrors) {
  Session s(version());
  s.req(1, opcodeType::kQuery, query("SELECT 1 FROM a"), 0);
  s.rsp(1, opcodeType::kResult, voidResult(), 2000);  // 2 s: kept, slow
  s.req(2, opcodeType::kQuery, query("SELECT 2 FROM a"), 3000);
  // Error codes show as four upper-case hex digits: 0x2200 gives "2200", and 0xA below gives
  // "000A".
  s.rsp(2, opcodeType::kError, errorBody(0x2200), 3001);
  s.req(3, opcodeType::kQuery, query("SELECT 3 FROM a"), 4000);
  s.rsp(3, opcodeType::kError, errorBody(0xA), 3999);  // answered "before" it was sent
  s.req(4, opcodeType::kQuery, query("SELECT 4 FROM a"), 5000);
  s.d.Close();  // never answered
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]->Duration(), std::chrono::seconds(2));
  EXPECT_TRUE(ev[0]->SlowQueryFlag());
  EXPECT_EQ(ev[1]->Error(), "2200");
  EXPECT_EQ(ev[1]->Digest(), "select ? from a");
  EXPECT_EQ(ev[1]->Text(), "SELECT 2 FROM a");
  EXPECT_EQ(ev[2]->Error(), "000A");
  // A response stamped 1 ms before its request gets the floor of 1 µs rather than a negative
  // duration, and so does a record closed unanswered.
  EXPECT_EQ(ev[2]->Duration(), std::chrono::microseconds(1));
  EXPECT_EQ(ev[3]->Duration(), std::chrono::microseconds(1));
  EXPECT_FALSE(ev[3]->SlowQueryFlag());
  // calcDuration floors at 1000: 999 ns gives 1000, and a zero start time also gives 1000.
  EXPECT_EQ(calcDuration(at(0), at(0) + std::chrono::nanoseconds(999)), 1000);
  EXPECT_EQ(calcDuration(Time{}, at(5)), 1000);
}

TEST_P(Events, PreparedStatementRebuiltFromValues) {
  Session s(version());
  s.req(1, opcodeType::kPrepare, prepare("UPDATE t SET v = ? WHERE k = ? AND note = 'why?'"), 0);
  s.rsp(1, opcodeType::kResult, prepared(version(), "P1", "ks", {kTypeVarchar, kTypeInt}), 1);
  auto st = preparedStatements().lookup("P1");
  ASSERT_NE(st, nullptr);
  // The text splits at its two markers into "UPDATE t SET v = " (17 bytes), " WHERE k = " (11) and
  // " AND note = 'why?'" (18); the ? inside the literal is not a marker.
  EXPECT_EQ(st->partsLen, (std::vector<std::int64_t>{17, 11, 18}));
  // The entry takes its keyspace from the Prepared result, not from the connection.
  EXPECT_EQ(st->db, "ks");

  s.req(2, opcodeType::kExecute, execute("P1", {"it's", intBytes(-7)}), 10);
  s.rsp(2, opcodeType::kResult, voidResult(), 12);
  // One value for two markers: the text is given back unfilled, markers and all.
  s.req(3, opcodeType::kExecute, execute("P1", {"one"}), 20);
  s.rsp(3, opcodeType::kResult, voidResult(), 21);
  // A null value is written as null in the text.
  s.req(4, opcodeType::kExecute, execute("P1", {std::nullopt, intBytes(1)}), 30);
  s.rsp(4, opcodeType::kResult, voidResult(), 31);
  // An id that was never prepared still gives an event, with the unknown-statement id and digest
  // and no text.
  s.req(5, opcodeType::kExecute, execute("never", {"x"}), 40);
  s.rsp(5, opcodeType::kResult, voidResult(), 41);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0]->Action(), "prepare");
  EXPECT_EQ(ev[0]->Digest(), "update t set v=? where k=? and note=?");
  EXPECT_EQ(ev[0]->QueryID(), core::ident::IDFromString(ev[0]->Digest()));
  EXPECT_EQ(ev[1]->Action(), "execute");
  // Values go between the pieces by column type: the varchar becomes 'it\'s' with its quote
  // escaped, and the int becomes -7. The execute event has no digest of its own but shares the
  // prepare's QueryID.
  EXPECT_EQ(ev[1]->Text(), "UPDATE t SET v = 'it\\'s' WHERE k = -7 AND note = 'why?'");
  EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[1]->Database(), "ks");
  EXPECT_EQ(ev[1]->Digest(), "");
  EXPECT_EQ(ev[1]->Duration(), std::chrono::milliseconds(2));
  EXPECT_EQ(ev[2]->Text(), "UPDATE t SET v = ? WHERE k = ? AND note = 'why?'");
  EXPECT_EQ(ev[3]->Text(), "UPDATE t SET v = null WHERE k = 1 AND note = 'why?'");
  EXPECT_EQ(ev[4]->QueryID(), common::UnknownPreparedQueryID);
  EXPECT_EQ(ev[4]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[4]->Verb(), "unknown");
  EXPECT_TRUE(ev[4]->TextIsEmpty());
}

TEST(Placeholders, SplitOnlyOutsideLiteralsAndComments) {
  struct {
    const char* text;
    std::vector<std::int64_t> parts;
  } cases[] = {
      {"a ? b ?", {2, 3, 0}},
      {"no markers", {10}},
      {"x = '?' AND y = ?", {16, 0}},
      {"x = 'it''s ?' AND y = ?", {22, 0}},
      {"x = $$ ? $$ AND \"q?\" = ? -- ?\n AND z = ?", {23, 15, 0}},
      {"x = ? /* ? */ // ?\n", {4, 14}},
      {"x = :name AND y = ?", {}},
      {"x = ':notaname' AND y = ?", {24, 0}},
      {"{'a': 1} = ?", {11, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(splitPlaceholders(c.text), c.parts) << c.text;
}

TEST_P(Events, PiecesKeptOnlyWhenTheyMatchTheColumns) {
  Session s(version());
  // Named marker: no pieces, the cached text stays.
  s.req(1, opcodeType::kPrepare, prepare("SELECT * FROM t WHERE k = :k"), 0);
  s.rsp(1, opcodeType::kResult, prepared(version(), "N", "ks", {kTypeInt}), 1);
  // As many pieces as columns (a miscount): dropped.
  s.req(2, opcodeType::kPrepare, prepare("SELECT * FROM t WHERE a = ? AND b = 1"), 2);
  // One marker gives two lengths, but a statement of two columns needs three. The lengths are
  // therefore dropped, while the text itself stays valid.
  s.rsp(2, opcodeType::kResult, prepared(version(), "M", "ks", {kTypeInt, kTypeInt}), 3);
  for (const char* id : {"N", "M"}) {
    auto st = preparedStatements().lookup(id);
    ASSERT_NE(st, nullptr) << id;
    EXPECT_TRUE(st->partsLen.empty()) << id;
    EXPECT_TRUE(st->validText) << id;
  }
  s.req(3, opcodeType::kExecute, execute("M", {intBytes(1), intBytes(2)}), 4);
  s.rsp(3, opcodeType::kResult, voidResult(), 5);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 3u);
  // With no lengths, the execute event shows the prepared text unchanged, markers included, even
  // though both values were sent.
  EXPECT_EQ(ev[2]->Text(), "SELECT * FROM t WHERE a = ? AND b = 1");
}

TEST_P(Events, ExecuteValuesEveryBoundType) {
  Session s(version());
  // Renderings worked from the bytes: decimal scale 2 with unscaled 0x3039 = 12345 gives 123.45.
  // Timestamp 1500 ms gives 1.5 s after the epoch. Date 0x80000001 is one day past the 2^31
  // midpoint of the date range, 1970-01-02. Varint ff and tinyint fe are two's complement -1 and
  // -2, and smallint 0x0102 is 258. Empty collections and tuples show list<!>, map<!,!>, set<!>
  // and tuple<!>.
  struct {
    fieldType t;
    std::string bytes;
    const char* want;
  } cols[] = {
      {kTypeAscii, "abc", "'abc'"},
      {kTypeBigint, Body().long_(-5), "-5"},
      {kTypeBlob, "\x01\x02", "0x0102"},
      {kTypeBoolean, std::string(1, '\1'), "true"},
      {kTypeCounter, Body().long_(9), "9"},
      {kTypeDecimal, Body().int_(2).raw("\x30\x39"), "123.45"},
      {kTypeDouble, cqltest::fromHex("3ff8000000000000"), "1.5"},
      {kTypeFloat, cqltest::fromHex("3fc00000"), "1.5"},
      {kTypeInt, Body().int_(42), "42"},
      {kTypeTimestamp, Body().long_(1500), "'1970-01-01T00:00:01.5Z'"},
      {kTypeUuid, cqltest::fromHex("00112233445566778899aabbccddeeff"),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {kTypeVarchar, "v", "'v'"},
      {kTypeVarint, cqltest::fromHex("ff"), "-1"},
      {kTypeTimeuuid, cqltest::fromHex("00112233445566778899aabbccddeeff"),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {kTypeInet, cqltest::fromHex("7f000001"), "'127.0.0.1'"},
      {kTypeDate, cqltest::fromHex("80000001"), "'1970-01-02'"},
      {kTypeTime, Body().long_(1000), "1000"},
      {kTypeSmallint, cqltest::fromHex("0102"), "258"},
      {kTypeTinyint, cqltest::fromHex("fe"), "-2"},
      {kTypeList, Body().int_(0), "list<!>"},
      {kTypeMap, Body().int_(0), "map<!,!>"},
      {kTypeSet, Body().int_(0), "set<!>"},
      {kTypeTuple, Body().int_(0), "tuple<!>"},
  };
  // One marker per column, in order, so value i lands in marker i and the expected text joins each
  // column's rendering with ", ".
  std::string text = "INSERT INTO t VALUES (";
  std::string want = text;
  std::vector<fieldType> types;
  std::vector<std::optional<std::string>> values;
  for (std::size_t i = 0; i < std::size(cols); ++i) {
    text += i ? ", ?" : "?";
    want += (i ? ", " : "") + std::string(cols[i].want);
    types.push_back(cols[i].t);
    values.emplace_back(cols[i].bytes);
  }
  text += ")";
  want += ")";
  s.req(1, opcodeType::kPrepare, prepare(text), 0);
  s.rsp(1, opcodeType::kResult, prepared(version(), "ALL", "ks", types), 1);
  s.req(2, opcodeType::kExecute, execute("ALL", values), 2);
  s.rsp(2, opcodeType::kResult, voidResult(), 3);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]->Text(), want);
}

TEST_P(Events, BatchOrder) {
  Session s(version());
  // The connection's keyspace, which the batch's text statements report; the prepared statement
  // reports the keyspace of its Prepared result instead.
  s.conn.db = "ks0";
  s.req(1, opcodeType::kPrepare, prepare("INSERT INTO t (a) VALUES (?)"), 0);
  s.rsp(1, opcodeType::kResult, prepared(version(), "B1", "ks", {kTypeInt}), 1);
  Body b;
  // Batch type 0 and a count of 4 statements.
  b.byte(0).short_(4);
  b.byte(0).longString("INSERT INTO t (a) VALUES (1)").short_(0);
  // Kind 1 runs prepared B1 with one value: length 4, then the int 5.
  b.byte(1).shortBytes("B1").short_(1).int_(4).int_(5);
  // An id that was never prepared gives no event, so the batch's four statements give three.
  b.byte(1).shortBytes("missing").short_(0);
  b.byte(0).longString("DELETE FROM t WHERE a = 2").short_(0);
  // Consistency 1 and a flags byte of 0 close the batch.
  b.short_(1).byte(0);
  s.req(2, opcodeType::kBatch, b, 10);
  s.rsp(2, opcodeType::kResult, voidResult(), 15);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1]->Action(), "execute");
  EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[1]->Database(), "ks");
  EXPECT_TRUE(ev[1]->TextIsEmpty());
  EXPECT_EQ(ev[2]->Digest(), "insert into t (a) values (?)");
  EXPECT_EQ(ev[2]->Database(), "ks0");
  EXPECT_EQ(ev[3]->Verb(), "delete");
  // Every statement of the batch shares the batch request's time and its 5 ms round trip.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(ev[i]->Timestamp(), at(10));
    EXPECT_EQ(ev[i]->Duration(), std::chrono::milliseconds(5));
  }
}

TEST_P(Events, SamplingOffKeepsNoText) {
  // Sampling is off before the session starts, so no texts are kept at all, the prepared entry's
  // included.
  setSamplingEnabled(false);
  Session s(version());
  s.req(1, opcodeType::kQuery, query("SELECT a FROM t WHERE k = 1"), 0);
  s.rsp(1, opcodeType::kResult, voidResult(), 1);
  s.req(2, opcodeType::kPrepare, prepare("SELECT a FROM t WHERE k = ?"), 2);
  s.rsp(2, opcodeType::kResult, prepared(version(), "S", "ks", {kTypeInt}), 3);
  {
    DebugLog log;
    s.req(3, opcodeType::kExecute, execute("S", {intBytes(1)}), 4);
    // Without a cached text, the execute logs this one debug line, and its event gives no reason
    // for its empty text, unlike the other three events.
    EXPECT_EQ(log.TakeDebug(),
              std::vector<std::string>{"!!!! procExecute stream=3 text not avail"});
  }
  s.rsp(3, opcodeType::kResult, voidResult(), 5);
  Body b;
  // A batch of one text statement: type 0, count 1, kind 0, the text, no values, consistency 1 and
  // flags 0.
  b.byte(0).short_(1).byte(0).longString("DELETE FROM t WHERE k = 1").short_(0).short_(1).byte(0);
  s.req(4, opcodeType::kBatch, b, 6);
  s.rsp(4, opcodeType::kResult, voidResult(), 7);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 4u);
  const char* reasons[] = {"sampling-disabled", "sampling-disabled", "", "sampling-disabled"};
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_TRUE(ev[i]->TextIsEmpty()) << i;
    EXPECT_EQ(ev[i]->TextEmptyReason(), reasons[i]) << i;
    // Every event but the execute still has a digest.
    EXPECT_FALSE(ev[i]->Digest().empty() && i != 2) << i;
  }
}

TEST_P(Events, CommentRuleOnPreparedText) {
  setDigestFlags(core::digest::kCollectComments);
  // Comments are collected and restricted: the prepared text that has a comment is cached as not
  // valid. The prepare event's text keeps the comment but not the statement, and the execute gets
  // no text.
  queryagent::SetCommentRestriction(true, nullptr);
  Session s(version());
  s.req(1, opcodeType::kPrepare, prepare("SELECT a FROM t /* job=x */ WHERE k = ?"), 0);
  s.rsp(1, opcodeType::kResult, prepared(version(), "C", "ks", {kTypeInt}), 1);
  auto st = preparedStatements().lookup("C");
  ASSERT_NE(st, nullptr);
  EXPECT_FALSE(st->validText);
  s.req(2, opcodeType::kExecute, execute("C", {intBytes(1)}), 2);
  s.rsp(2, opcodeType::kResult, voidResult(), 3);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0]->Text().find("job=x"), std::string_view::npos);
  EXPECT_EQ(ev[0]->Text().find("SELECT"), std::string_view::npos);
  EXPECT_TRUE(ev[1]->TextIsEmpty());
}

TEST_P(Events, PasswordReachesNoLineRecordOrEvent) {
  DebugLog log;
  Session s(version());
  std::vector<std::string> seen;
  // A no-op observer, so frames also pass through the onFrame hook while the checks below run.
  s.d.onFrame = [&](bool, const cassaFrame&) {};
  s.login("bob", "S3cr3t-Pa55");
  s.req(1, opcodeType::kQuery, query("SELECT 1 FROM t"), 10);
  s.rsp(1, opcodeType::kResult, voidResult(), 11);
  // A malformed token (no second zero) carries the password too.
  s.req(2, opcodeType::kAuthResponse, Body().bytes(std::string("\0bobS3cr3t-Pa55", 15)), 12);
  s.rsp(2, opcodeType::kError, errorBody(0x100), 13);
  // Every line logged so far, debug ones included, is searched for a part of the password.
  for (auto& l : log.Take()) EXPECT_EQ(l.find("S3cr3t"), std::string::npos) << l;
  for (auto& e : s.events()) {
    EXPECT_EQ(e->Text().find("S3cr3t"), std::string::npos);
    EXPECT_EQ(e->User(), "bob");
  }
  // The refused second login leaves the user of the first one in place.
  EXPECT_EQ(s.conn.user, "bob");
}

TEST_P(Events, AuthFailureKeepsUser) {
  DebugLog log;
  Session s(version());
  // The 7-byte token is zero, eve, zero, pw; the explicit length keeps the leading zero.
  s.req(0, opcodeType::kAuthResponse, Body().bytes(std::string("\0eve\0pw", 7)), 0);
  s.rsp(0, opcodeType::kError, errorBody(0x100), 1);
  // An error answer leaves the user unset, and its failure line is the last debug line logged.
  EXPECT_EQ(s.conn.user, "");
  auto lines = log.TakeDebug();
  EXPECT_EQ(lines.back(), "!!!!! procAuthResponse failure");
}

TEST_P(Events, ReusedStreamAndByteBoundGiveUnansweredEvents) {
  Session s(version());
  s.req(5, opcodeType::kQuery, query("SELECT 1 FROM first"), 0);
  // A second request on a busy stream completes the first record at once as unanswered, with the 1
  // µs floor; the response then belongs to the second request.
  s.req(5, opcodeType::kQuery, query("SELECT 1 FROM second"), 10);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "select ? from first");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::microseconds(1));
  s.rsp(5, opcodeType::kResult, voidResult(), 20);
  ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "select ? from second");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(10));

  // 5 MiB bodies on 8 streams: the oldest ones are completed once 32 MiB are held.
  const std::string big = "SELECT '" + std::string(5 << 20, 'x') + "' FROM t";
  // Streams 100 to 107, each sent at its own stream number in ms, so the records completed early
  // can be told apart by timestamp.
  for (std::uint16_t st = 100; st < 108; ++st) s.req(st, opcodeType::kQuery, query(big), st);
  EXPECT_LE(s.conn.heldBytes(), CassaConnectionState::kMaxHeldBytes);
  ev = s.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Timestamp(), at(100));
  EXPECT_EQ(ev[1]->Timestamp(), at(101));
  EXPECT_EQ(ev[0]->Duration(), std::chrono::microseconds(1));
  // Two records were completed early and six wait; answering 107 leaves five, which Close
  // completes unanswered, releasing every held byte.
  EXPECT_EQ(s.conn.pendingEvents.size(), 6u);
  s.rsp(107, opcodeType::kResult, voidResult(), 200);
  ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Timestamp(), at(107));
  s.d.Close();
  EXPECT_EQ(s.events().size(), 5u);
  EXPECT_EQ(s.conn.heldBytes(), 0u);
}

TEST_P(Events, EntryInUseSurvivesManyOneOffPrepares) {
  // With sampling off the entries hold no texts, so the cache fills by entry count alone.
  setSamplingEnabled(false);
  Session s(version());
  s.req(1, opcodeType::kPrepare, prepare("SELECT hot FROM t WHERE k = ?"), 0);
  s.rsp(1, opcodeType::kResult, prepared(version(), "HOT", "ks", {kTypeInt}), 1);
  for (int i = 0; i < 20'000; ++i) {
    std::string id = "one-off-" + std::to_string(i);
    s.req(2, opcodeType::kPrepare, prepare("SELECT c" + std::to_string(i) + " FROM t"), 2);
    s.rsp(2, opcodeType::kResult, prepared(version(), id, "ks", {}), 3);
    // HOT is executed once every 1000 prepares, so it stays cached while the one-off entries keep
    // arriving.
    if (i % 1000 == 0) {
      s.req(3, opcodeType::kExecute, execute("HOT", {}), 4);
      s.rsp(3, opcodeType::kResult, voidResult(), 5);
    }
    (void)s.events();
  }
  EXPECT_LE(preparedStatements().size(), preparedCache::kMaxEntries);
  EXPECT_NE(preparedStatements().lookup("HOT"), nullptr);
  // A text over 1 MiB is cached without it.
  setSamplingEnabled(true);
  // The text is 2 MiB of y: the entry is still created, but without its text, and it is marked not
  // valid.
  s.req(4, opcodeType::kPrepare, prepare("SELECT '" + std::string(2 << 20, 'y') + "' FROM t"), 6);
  s.rsp(4, opcodeType::kResult, prepared(version(), "LONG", "ks", {}), 7);
  auto st = preparedStatements().lookup("LONG");
  ASSERT_NE(st, nullptr);
  EXPECT_FALSE(st->validText);
  EXPECT_TRUE(st->text.empty());
}

// The bounds of what pending records and cached statements hold. They do not depend on the
// protocol version: one version is enough.
class Bounds : public ::testing::Test {
 protected:
  void SetUp() override { preparedStatements().clear(); }
  void TearDown() override {
    setSamplingEnabled(false);
    preparedStatements().clear();
  }
  static constexpr std::uint8_t version() { return 4; }
};

// Records that hold far more than their request body: however they are made up, the records
// still waiting never hold more than the connection's bound, and each one still gives its
// event (as unanswered when the bound completed it early).
TEST_F(Bounds, PendingRecordsCountEverythingTheyHold) {
  const std::string name(1 << 20, 'n');  // a name: the digest keeps it whole
  const std::string longPrepare = prepare("SELECT " + name + " FROM t");
  // 65,535 values, the most a [short] count can give; the batch below has 65,534 statements.
  std::vector<std::optional<std::string>> empties(65535, std::string());
  Body batch;
  batch.byte(0).short_(65534);
  // Each batch statement is kind 0 with an empty text and no values; such a batch gives no event,
  // as the final count expects.
  for (int i = 0; i < 65534; ++i) batch.byte(0).longString("").short_(0);
  batch.short_(1).byte(0);
  // Its id E matches the statement prepared at the start of each case, so the execute finds its
  // entry.
  const std::string executeBody = execute("E", empties);
  struct {
    const char* name;
    bool sampling;
    opcodeType op;
    std::string body;
    std::size_t atLeast;  // bytes one record surely holds
  } cases[] = {
      {"PREPARE, texts off: the digest", false, opcodeType::kPrepare, longPrepare, name.size()},
      {"PREPARE, texts on: text and digest", true, opcodeType::kPrepare, longPrepare,
       2 * name.size()},
      {"EXECUTE of 65,535 empty values", true, opcodeType::kExecute, executeBody,
       executeBody.size() + 65535 * sizeof(boundValue)},
      {"BATCH of 65,534 empty texts", true, opcodeType::kBatch, batch,
       batch.str().size() + 65534 * 2 * sizeof(std::size_t)},
  };
  // records is the count whose sure bytes reach 5/4 of the bound, plus one. With a 32 MiB bound
  // and 1 MiB per record, that is 40 MiB / 1 MiB + 1 = 41 records, so the bound must complete some
  // of them early.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A quarter more than the bound lets through.
    const auto records =
        static_cast<std::uint16_t>(CassaConnectionState::kMaxHeldBytes / 4 * 5 / c.atLeast + 1);
    setSamplingEnabled(true);
    preparedStatements().clear();
    Session s(version(), 4096);
    // E is prepared with sampling on, so its entry has text and markers; sampling is then set to
    // the case's value for the records under test.
    s.req(1, opcodeType::kPrepare, prepare("SELECT a FROM t WHERE k = ?"), 0);
    s.rsp(1, opcodeType::kResult, prepared(version(), "E", "ks", {kTypeInt}), 1);
    (void)s.events();
    setSamplingEnabled(c.sampling);
    std::size_t events = 0, mostHeld = 0, mostSure = 0, leastCounted = SIZE_MAX;
    for (std::uint16_t st = 100; st < 100 + records; ++st) {
      s.req(st, c.op, c.body, st);
      // sure is the least the waiting records hold. heldBytes divided by it must stay at 1 or
      // more, so the connection never counts less than that.
      const std::size_t sure = s.conn.pendingEvents.size() * c.atLeast;
      mostSure = std::max(mostSure, sure);
      mostHeld = std::max(mostHeld, s.conn.heldBytes());
      if (sure > 0) leastCounted = std::min(leastCounted, s.conn.heldBytes() / sure);
      events += s.events().size();
    }
    EXPECT_LE(mostSure, CassaConnectionState::kMaxHeldBytes);
    EXPECT_LE(mostHeld, CassaConnectionState::kMaxHeldBytes);
    EXPECT_GE(leastCounted, 1u);  // the count is never below what the records surely hold
    EXPECT_LT(s.conn.pendingEvents.size(), records);  // the bound completed the oldest ones
    s.d.Close();
    events += s.events().size();
    EXPECT_EQ(s.conn.heldBytes(), 0u);
    // Each request gives one event, early or at Close, except the batch of empty texts, which
    // gives none.
    EXPECT_EQ(events, c.op == opcodeType::kBatch ? 0u : std::size_t{records});
  }
}

// Entries that hold far more than their text: long ids, long keyspaces, many markers. The
// entries still cached never hold more than the cache's bound, and the newest one is kept.
TEST_F(Bounds, PreparedCacheCountsEverythingEntriesHold) {
  // 65,535 markers, so the entry holds 65,536 lengths, as its atLeast counts.
  std::string markers = "INSERT INTO t (v) VALUES (?";
  for (int i = 1; i < 65535; ++i) markers += ",?";
  markers += ")";
  const std::vector<fieldType> manyInts(65535, kTypeInt);
  // The text is 8 + (2^20 - 16) + 1 = 2^20 - 7 bytes, just under 1 MiB, so it is still cached with
  // its text.
  const std::string longText = "SELECT '" + std::string((1 << 20) - 16, 'x') + "'";
  struct {
    const char* name;
    bool sampling;
    std::size_t idLen;  // padded with '#' to this length
    std::string ks;
    std::string text;
    std::vector<fieldType> types;
    std::size_t atLeast;  // bytes one entry surely holds
  } cases[] = {
      {"1 MiB texts", true, 8, "ks", longText, {}, longText.size()},
      {"64 KiB ids", false, 65535, "ks", "SELECT a FROM t", {}, 65535},
      {"64 KiB keyspaces", false, 8, std::string(65535, 'k'), "SELECT a FROM t", {}, 65535},
      {"65,535 markers", true, 8, "ks", markers, manyInts,
       markers.size() + 65536 * sizeof(std::int64_t) + 65535 * sizeof(fieldType)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A quarter more than the bound lets through.
    const auto entries = static_cast<int>(preparedCache::kMaxHeldBytes / 4 * 5 / c.atLeast + 1);
    preparedStatements().clear();
    setSamplingEnabled(c.sampling);
    Session s(version());
    // The Prepared result after its id: the same for every entry.
    const std::string after = prepared(version(), "", c.ks, c.types).substr(6);
    std::vector<std::string> ids;
    std::size_t mostHeld = 0;
    for (int i = 0; i < entries; ++i) {
      std::string id = std::to_string(i);
      // Each id starts with its index, so no two are the same, and is padded with '#' to the
      // case's length.
      id.resize(c.idLen, '#');
      // All prepares reuse stream 1, each answered before the next request, at times 2i and 2i+1.
      s.req(1, opcodeType::kPrepare, prepare(c.text), 2 * i);
      s.rsp(1, opcodeType::kResult, Body().int_(4).shortBytes(id).raw(after), 2 * i + 1);
      (void)s.events();
      ids.push_back(std::move(id));
      mostHeld = std::max(mostHeld, preparedStatements().heldBytes());
    }
    EXPECT_LE(mostHeld, preparedCache::kMaxHeldBytes);
    std::size_t held = 0;
    for (auto& id : ids) {
      // held sums the visible sizes of the entries still cached. That sum must stay within the
      // bound, and heldBytes must be at least that sum.
      if (auto st = preparedStatements().lookup(id))
        held += id.size() + st->text.size() + st->db.size() + st->verb.size() +
                st->fields.size() * sizeof(fieldType) + st->partsLen.size() * sizeof(std::int64_t);
    }
    EXPECT_LE(held, preparedCache::kMaxHeldBytes);
    EXPECT_GE(preparedStatements().heldBytes(), held);
    auto last = preparedStatements().lookup(ids.back());
    ASSERT_NE(last, nullptr);
    // The newest entry survives, with n + 1 lengths for n markers, or none when there are no
    // columns.
    EXPECT_EQ(last->partsLen.size(), c.types.empty() ? 0u : c.types.size() + 1);
  }
}

TEST_P(Events, FramePrefixesAndDrops) {
  Session s(version());
  // Tracing id on the response; v4 warnings and a custom payload.
  s.req(1, opcodeType::kQuery, query("SELECT 1 FROM t"), 0, 0x02);
  Body r;
  // A response with the tracing flag starts with its 16-byte tracing id.
  r.raw(std::string(16, '\x7f'));
  std::uint8_t flags = 0x02;
  if (version() >= 4) {
    // The v4 prefixes are the warnings as a [string list] (flag 0x08) and then the custom payload
    // as a [bytes map] of one entry (flag 0x04). Both are stripped, and the event counts 2
    // warnings.
    r.stringList({"w1", "w2"}).short_(1).string("k").bytes("v");
    flags |= 0x08 | 0x04;
  }
  r.raw(rows("ks", 1));
  s.rsp(1, opcodeType::kResult, r, 1, flags);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Warnings(), version() >= 4 ? 2u : 0u);
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);

  DebugLog log;
  // Version 5 is dropped for its version.
  std::string v5 = frameBytes(5, false, 0, 2, opcodeType::kQuery, query("SELECT 5 FROM t"));
  s.d.Feed(true, at(2), v5);
  // Flag 0x01 marks a compressed body; the frame is counted as compressed, whatever its two body
  // bytes are.
  s.d.Feed(true, at(3), frameBytes(version(), false, 0x01, 3, opcodeType::kQuery, "zz"));
  // A client frame with the response bit, and a server frame carrying the QUERY opcode, each count
  // as a direction drop.
  s.d.Feed(true, at(4), frameBytes(version(), true, 0, 4, opcodeType::kQuery, query("x")));
  s.d.Feed(false, at(5), frameBytes(version(), true, 0, 9, opcodeType::kQuery, query("x")));
  // A declared length over 256 MiB is skipped without being buffered.
  std::string huge = frameBytes(version(), false, 0, 6, opcodeType::kQuery, "");
  // Byte 5 is the top byte of the 4-byte length after version, flags, the 2-byte stream and the
  // opcode. Setting it to 0x7f makes the length at least 0x7f000000, over 256 MiB.
  huge[5] = 0x7f;
  s.d.Feed(true, at(6), huge);
  EXPECT_EQ(s.d.counters().version, 1u);
  EXPECT_EQ(s.d.counters().compressed, 1u);
  EXPECT_EQ(s.d.counters().direction, 2u);
  EXPECT_EQ(s.d.counters().tooLarge, 1u);
  // One debug line per dropped frame, five in all.
  EXPECT_EQ(log.Take().size(), 5u);
  // No frame was kept as a request, so no record waits.
  EXPECT_EQ(s.conn.pendingEvents.size(), 0u);
}

// Runs every Events test once per version, named v3 and v4.
INSTANTIATE_TEST_SUITE_P(Versions, Events, ::testing::Values(3, 4),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Every cut of a session's frames, and every 4-byte field of their bodies replaced by hostile
// values, gives debug lines only (the decoder's and the frame reader's), keeps the records
// and the cache within their bounds, and gives all records back at the end. A frame cut short
// gives no event that the whole session, or the session without that frame, would not give.
TEST(Hostile, CutFramesAndLengthFields) {
  setSamplingEnabled(true);
  // A version 4 session on streams 0 to 4: a login, a prepare of two markers typed int and map,
  // its execute, and a Rows answer. Then comes a batch of a text and of H with a null value
  // (length -1), with consistency 1 and flags 0x30 carrying serial consistency 9 and default
  // timestamp 1, answered by an error.
  std::vector<std::pair<bool, std::string>> frames = {
      {true, frameBytes(4, false, 0, 0, opcodeType::kStartup,
                        Body().stringMap({{"CQL_VERSION", "3.0.0"}}))},
      {true, frameBytes(4, false, 0, 1, opcodeType::kAuthResponse,
                        Body().bytes(std::string("\0u\0p", 4)))},
      {false, frameBytes(4, true, 0, 1, opcodeType::kAuthSuccess, Body().bytes(std::nullopt))},
      {true, frameBytes(4, false, 0, 2, opcodeType::kPrepare,
                        prepare("SELECT a FROM t WHERE k = ? AND j = ?"))},
      {false, frameBytes(4, true, 0, 2, opcodeType::kResult,
                         prepared(4, "H", "ks", {kTypeInt, kTypeMap}))},
      {true, frameBytes(4, false, 0, 3, opcodeType::kExecute, execute("H", {intBytes(1), "m"}))},
      {false, frameBytes(4, true, 0, 3, opcodeType::kResult, rows("ks", 5))},
      {true, frameBytes(4, false, 0, 4, opcodeType::kBatch,
                        Body()
                            .byte(0)
                            .short_(2)
                            .byte(0)
                            .longString("INSERT INTO t (a) VALUES (1)")
                            .short_(0)
                            .byte(1)
                            .shortBytes("H")
                            .short_(1)
                            .int_(-1)
                            .short_(1)
                            .byte(0x30)
                            .short_(9)
                            .long_(1))},
      {false, frameBytes(4, true, 0, 4, opcodeType::kError, errorBody(0x2200))},
  };
  using frameList = std::vector<std::pair<bool, std::string>>;
  // What an event says of the session, whatever the frames' times.
  auto key = [](const query::QueryEvent& e) {
    // Every field but the times, so runs with different cuts compare by what their events report.
    return fmt::format("{}|{:x}|{}|{}|{}|{}|{}|{}", e.Action(), e.QueryID(), e.Verb(), e.Database(),
                       e.User(), e.Error(), e.AffectedRows(), e.Warnings());
  };
  // Only the first fault's text is kept for the assertion message; faults counts them all.
  std::size_t faults = 0;
  std::string firstFault;
  auto fault = [&](const std::string& what) {
    if (faults++ == 0) firstFault = what;
  };
  DebugLog log;
  // One fresh connection and dispatcher per run, with the shared cache cleared first; every frame
  // is fed at time 0.
  auto runAll = [&](const frameList& fs, const std::string& what) {
    preparedStatements().clear();
    std::set<std::string> keys;
    {
      CassaConnectionState conn(1024);
      Dispatcher d(conn);
      auto drain = [&] {
        while (auto e = conn.Events.TryRecv()) keys.insert(key(**e));
      };
      for (auto& [client, bytes] : fs) {
        d.Feed(client, at(0), bytes);
        // The held bytes are checked after every frame, not just at the end.
        if (conn.heldBytes() > CassaConnectionState::kMaxHeldBytes)
          fault(what + ": records hold " + std::to_string(conn.heldBytes()));
        drain();
      }
      d.Close();
      drain();
      if (conn.heldBytes() != 0 || conn.pendingEvents.size() != 0)
        fault(what + ": records left after the end");
      // Only H is ever prepared, so more than one cached entry means some frame made an entry of
      // its own.
      if (preparedStatements().size() > 1 ||
          preparedStatements().heldBytes() > preparedCache::kMaxHeldBytes)
        fault(what + ": cache holds " + std::to_string(preparedStatements().heldBytes()));
    }
    // The lines logged in this run are taken at its end. Each must be a debug line with one of the
    // decoder's or frame reader's prefixes, and any other line counts as a fault.
    for (auto& l : log.Take()) {
      const bool debug = l.starts_with("[DEBUG] ");
      const std::string_view m = debug ? std::string_view(l).substr(8) : std::string_view(l);
      if (!debug || !(m.starts_with("!!!! ") || m.starts_with("!!!!! ") ||
                      m.starts_with("consistency error") || m.starts_with("cqltest: ")))
        fault(what + ": line " + l.substr(0, 200));
    }
    return keys;
  };
  // The events the whole session gives, and those it gives without each one frame.
  std::set<std::string> allowed = runAll(frames, "whole");
  // The whole session must run with no fault before its events serve as the allowed set.
  ASSERT_EQ(faults, 0u) << firstFault;
  ASSERT_GE(allowed.size(), 4u);  // prepare, execute and the batch's two
  // The events of the session with any one frame left out are merged into the allowed set.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto fs = frames;
    fs.erase(fs.begin() + static_cast<std::ptrdiff_t>(i));
    allowed.merge(runAll(fs, "without frame " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string& f = frames[i].second;
    // cut runs from 9, the header alone with an empty body, to one byte short of the whole frame.
    for (std::size_t cut = 9; cut < f.size(); ++cut) {
      // The frame's body cut at every length, the header's length fitted to it.
      std::string g = f.substr(0, cut);
      // The new length goes big-endian into bytes 5 to 8, so the reader sees a complete, shorter
      // frame rather than waiting for more bytes.
      auto len = static_cast<std::uint32_t>(cut - 9);
      g[5] = static_cast<char>(len >> 24);
      g[6] = static_cast<char>(len >> 16);
      g[7] = static_cast<char>(len >> 8);
      g[8] = static_cast<char>(len);
      auto fs = frames;
      fs[i].second = g;
      const std::string what = fmt::format("frame {} cut to {} body bytes", i, cut - 9);
      for (auto& k : runAll(fs, what))
        if (!allowed.count(k)) fault(what + ": event " + k);
      // Every 4-byte window of the body set to 0, -1, -3 and 2^31-1.
      if (cut + 4 <= f.size()) {
        // The window starts at offset cut of the uncut frame and must fit inside it. These runs
        // are checked for bounds and lines only; their events are not compared.
        for (std::uint32_t v : {0u, 0xffffffffu, 0xfffffffdu, 0x7fffffffu}) {
          std::string h = f;
          // Written big-endian, like the protocol's [int].
          for (int k = 0; k < 4; ++k) h[cut + k] = static_cast<char>(v >> (24 - 8 * k));
          auto hs = frames;
          hs[i].second = h;
          (void)runAll(hs, fmt::format("frame {} with {:x} at {}", i, v, cut - 9));
        }
      }
    }
  }
  EXPECT_EQ(faults, 0u) << firstFault;
  // Leaves sampling off and the cache empty for later tests.
  setSamplingEnabled(false);
  preparedStatements().clear();
}

}  // namespace
}  // namespace qn::agents::proto::vuraz
