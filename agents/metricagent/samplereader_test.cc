// Records written by Go's encoding/gob (tests/sniffer) are read as Go's own decoder reads
// them; broken streams end with an error after the records before the fault; a record
// refused for what it holds or for a value is passed over and the stream goes on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/metricagent/metricagent.h"
#include "tests/sniffer/sniffer.h"

namespace qn::agents::metricagent {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The same line as the Go reference prints for a record.
std::string Line(const api_client::QuerySample& s) {
  uint64_t bits;
  std::memcpy(&bits, &s.Latency, sizeof bits);
  std::string b = fmt::format(
      "Q={} DB={} U={} O={} A={} H={} Ts={} L={:016x} T={} Tr={} SE={} SW={}", s.Query,
      Hex(s.Database), Hex(s.User), Hex(s.Origin), Hex(s.ApplicationName), s.Host, s.Ts, bits,
      Hex(s.Text), s.Truncated ? "true" : "false", Hex(s.SampleError), s.SampleWarnings);
  if (s.Plan && s.Plan->is_string())
    b += " P=s:" + Hex(s.Plan->get_ref<const std::string&>());
  else
    b += " P=-";
  if (!s.FailedRules) {
    b += " FR=-";
  } else {
    b += " FR=[";
    for (const auto& r : *s.FailedRules) b += Hex(r.Id) + "," + Hex(r.Message) + ";";
    b += "]";
  }
  if (!s.ExplainError)
    b += " EE=-";
  else
    b += fmt::format(" EE={},{},{}", s.ExplainError->Code, Hex(s.ExplainError->CodeStr),
                     Hex(s.ExplainError->Message));
  b += " C=" + Hex(s.ConnectionId);
  if (s.Internal.empty()) {
    b += " I=-";
  } else {
    b += " I=";
    for (const auto& [k, v] : s.Internal) b += Hex(k) + ":" + Hex(v) + ";";
  }
  b += " R=" + Hex(s.TextEmptyReason);
  return b;
}

struct Decoded {
  // Records ("refused" for one passed over), then "end EOF" or "end error".
  std::vector<std::string> lines;
  std::string error;    // the error that ended the stream
  std::string refused;  // the error of the last record passed over
};

Decoded Decode(const std::string& stream, size_t step = SIZE_MAX) {
  gob::Reader r(gob::MemorySource(stream, step));
  SampleReader sr(r);
  Decoded d;
  for (;;) {
    api_client::QuerySample s;
    Status st = sr.Next(s);
    if (!st && st.error().code() == kRecordRefused) {
      d.refused = st.error().message();
      d.lines.push_back("refused");
      continue;
    }
    if (!st) {
      d.error = st.error().message();
      d.lines.push_back(d.error == "EOF" ? "end EOF" : "end error");
      return d;
    }
    d.lines.push_back(Line(s));
  }
}

std::string MustStream(const std::string& name) {
  auto s = tests::sniffer::Stream(name);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : std::string();
}

TEST(SampleReader, ValidStreamsReadExactlyAsGoReadsThemWholeAndInPieces) {
  const char* cases[] = {"realistic",  "zero",      "extremes", "floats", "utf8",
                         "big",        "newer",     "older",    "second", "mapplan",
                         "structplan", "ruleextra", "manyrules"};
  for (const char* name : cases) {
    const std::string stream = MustStream(name);
    auto want = tests::sniffer::GoDecode(stream);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(want->back(), "end EOF") << name;
    for (size_t step : {SIZE_MAX, size_t{4096}, size_t{7}, size_t{1}}) {
      Decoded got = Decode(stream, step);
      EXPECT_EQ(got.lines, *want) << name << " in pieces of " << step << ": " << got.error;
    }
  }
}

TEST(SampleReader, StreamsCutAnywhereEndAsGoEndsThem) {
  const std::string stream = MustStream("realistic").substr(0, 1500);
  for (size_t cut = 0; cut < stream.size(); cut += 37) {
    const std::string piece = stream.substr(0, cut);
    auto want = tests::sniffer::GoDecode(piece);
    ASSERT_TRUE(want);
    Decoded got = Decode(piece);
    EXPECT_EQ(got.lines, *want) << "cut at " << cut << ": " << got.error;
  }
}

std::string U(uint64_t v) {
  if (v < 0x80) return std::string(1, static_cast<char>(v));
  std::string b;
  while (v) {
    b.insert(b.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  return std::string(1, static_cast<char>(256 - b.size())) + b;
}
std::string I(int64_t v) {
  return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}
std::string S(const std::string& s) { return U(s.size()) + s; }
std::string Msg(const std::string& body) { return U(body.size()) + body; }
std::string StructDef(int id, const std::vector<std::pair<std::string, int>>& fields) {
  std::string f;
  for (const auto& [n, t] : fields) f += U(1) + S(n) + U(1) + I(t) + U(0);
  return Msg(I(-id) + U(3) + U(1) + U(1) + S("QuerySample") + U(1) + I(id) + U(0) + U(1) +
             U(fields.size()) + f + U(0) + U(0));
}
std::string SliceDef(int id, int elem) {
  return Msg(I(-id) + U(2) + U(1) + U(1) + S("") + U(1) + I(id) + U(0) + U(1) + I(elem) + U(0) +
             U(0));
}

TEST(SampleReader, BrokenStreamsGiveTheRecordsBeforeTheFaultAndOneError) {
  const auto msgs = tests::sniffer::Messages(MustStream("realistic"));
  // Go sends the definitions first, then one message per record; the record type is 65.
  size_t defs = 0;
  while (defs < msgs.size() && static_cast<uint8_t>(msgs[defs][1]) & 1) ++defs;
  ASSERT_GE(defs, 4u);
  std::string good;
  for (size_t i = 0; i < defs + 3; ++i) good += msgs[i];
  std::string chain;
  for (int i = 0; i < 20000; ++i) chain += SliceDef(100 + i, i == 19999 ? 2 : 101 + i);
  std::string nested = SliceDef(90, 90) + StructDef(91, {{"Query", 3}, {"X", 90}});
  {
    std::string v = I(91) + U(2);
    for (int i = 0; i < 100000; ++i) v += U(1);
    nested += Msg(v + U(0) + U(0));
  }
  std::string garbage;
  for (uint32_t x = 12345, i = 0; i < 4096; ++i) {
    x = x * 1103515245 + 12345;
    garbage += static_cast<char>(x >> 16);
  }
  struct Case {
    const char* name;
    std::string tail;
    const char* error;
  };
  const Case cases[] = {
      {"length 2^40", U(uint64_t{1} << 40) + std::string(1024, 'x'), "exceeds the limit"},
      {"length 2^64-1", U(~uint64_t{0}) + std::string(1024, 'x'), "exceeds the limit"},
      {"length 64 MiB, 1 KiB behind", U(64u << 20) + std::string(1024, 'x'), "exceeds the limit"},
      {"length 5 MiB, 1 KiB behind", U(5u << 20) + std::string(1024, 'x'), "unexpected EOF"},
      {"count 2^40", Msg(I(65) + U(14) + U(uint64_t{1} << 40) + U(0)), "count 1099511627776"},
      {"text count 2^40", Msg(I(65) + U(9) + U(uint64_t{1} << 40) + U(0)), "byte count"},
      {"bad field delta", Msg(I(65) + U(30) + U(0)), "bad field delta 30"},
      {"undefined type", Msg(I(99) + U(0)), "type ID 99 not defined"},
      {"redefined type", msgs[0], "type ID 65 defined twice"},
      {"wrong wire type", StructDef(80, {{"Ts", 2}}) + Msg(I(80) + U(0)),
       "field QuerySample.Ts of type ID 2 (int) cannot be read as uint"},
      {"no shared field", StructDef(81, {{"Other", 2}}) + Msg(I(81) + U(0)),
       "shares no field with QuerySample"},
      {"types 20000 deep", chain, "more than 1000 type definitions"},
      {"values 100000 deep", nested, "nested deeper than 1000 levels"},
      {"garbage", garbage, "gob: "},
  };
  for (const auto& c : cases) {
    Decoded got = Decode(good + c.tail);
    ASSERT_EQ(got.lines.size(), 4u) << c.name << ": " << got.error;
    EXPECT_EQ(got.lines.back(), "end error") << c.name;
    EXPECT_NE(got.error.find(c.error), std::string::npos) << c.name << ": " << got.error;
    EXPECT_EQ(got.error.find("xxxx"), std::string::npos) << c.name;
  }
}

// The stream's framing is intact around a record refused for what it holds or for a value:
// the records after it are read, on the type definitions read before it.
TEST(SampleReader, ARefusedRecordIsPassedOverAndTheStreamGoesOn) {
  const std::string hold = MustStream("refusedhold");
  // Go keeps every record: its lines for the first and last are the reference.
  auto go = tests::sniffer::GoDecode(hold);
  ASSERT_TRUE(go) << go.error().message();
  ASSERT_EQ(go->size(), 4u);
  const std::vector<std::string> want = {(*go)[0], "refused", (*go)[2], "end EOF"};
  // The same stream with its middle record (the last but one message) replaced by one of
  // Go's own QuerySample type (65) whose Ts is past 32 bits.
  auto msgs = tests::sniffer::Messages(hold);
  ASSERT_GE(msgs.size(), 3u);
  msgs[msgs.size() - 2] = Msg(I(65) + U(7) + U(uint64_t{1} << 32) + U(0));
  std::string wide;
  for (const auto& m : msgs) wide += m;
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  };
  const Case cases[] = {
      {"a record of 20000 empty rules", hold, "holds"},
      {"a Ts of 2^33 in a record type of its own", MustStream("refusedvalue"),
       "QuerySample.Ts out of range"},
      {"a Ts of 2^32", wide, "QuerySample.Ts out of range"},
  };
  for (const auto& c : cases) {
    for (size_t step : {SIZE_MAX, size_t{7}}) {
      Decoded got = Decode(c.stream, step);
      EXPECT_EQ(got.lines, want) << c.name << " in pieces of " << step << ": " << got.error;
      EXPECT_NE(got.refused.find(c.error), std::string::npos) << c.name << ": " << got.refused;
    }
  }
}

// What a record holds (entries and the bytes of their texts) against the stream bytes it took.
size_t Held(const api_client::QuerySample& s) {
  size_t n = s.Text.size() + s.Database.size();
  if (s.FailedRules) {
    n += s.FailedRules->size() * sizeof(api_client::RuleResult);
    for (const auto& r : *s.FailedRules) n += r.Id.size() + r.Message.size();
  }
  return n;
}

// Entries that cost a byte or two on the wire and tens of bytes held: a record may hold a
// small multiple of what it took and no more than the fixed cap, whatever its counts say. A
// record past the bounds is refused and the next one read; one cut short ends the stream.
TEST(SampleReader, ARecordHoldsABoundedMultipleOfItsBytes) {
  // Type 83: map[string][]byte.
  const std::string defs =
      StructDef(80, {{"Query", 3}, {"FailedRules", 81}, {"Text", 5}, {"Internal", 83}}) +
      SliceDef(81, 82) + StructDef(82, {{"Id", 6}, {"Message", 6}, {"Extra", 8}}) +
      Msg(I(-83) + U(4) + U(1) + U(1) + S("") + U(1) + I(83) + U(0) + U(1) + I(6) + U(1) + I(5) +
          U(0) + U(0));
  // Internal entries of distinct three-byte keys and empty values: five bytes each.
  auto internal = [](size_t n) {
    std::string v = I(80) + U(1) + U(7) + U(3) + U(n);
    for (size_t i = 0; i < n; ++i)
      v += S(std::string{static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                         static_cast<char>(i)}) +
           U(0);
    return v + U(0);
  };
  auto rules = [](uint64_t count, size_t n, const std::string& each) {
    std::string v = I(80) + U(1) + U(7) + U(1) + U(count);
    for (size_t i = 0; i < n; ++i) v += each;
    return v + U(0);
  };
  enum Outcome { kRead, kRefused, kStreamError };
  struct Case {
    const char* name;
    std::string value;
    Outcome outcome;
    const char* error = "";
  };
  const Case cases[] = {
      {"a million empty rules", rules(1u << 20, 1u << 20, U(0)), kRefused, "holds"},
      {"a million rules declared, a thousand sent", rules(1u << 20, 1000, U(0)), kStreamError,
       "unexpected end of message"},
      // An interface field makes the list one that may go on in later messages: the bound
      // stops what is kept long before the message runs out.
      {"a million rules with an empty unknown field, 2^40 declared",
       rules(uint64_t{1} << 40, 1u << 20, U(3) + U(0) + U(0)), kStreamError,
       "unexpected end of message"},
      {"a thousand rules of short names", rules(1000, 1000, U(1) + S("r1") + U(0)), kRead},
      // 64 bytes held for each byte, inside the slack; the list has grown room for 8192.
      {"4500 empty rules", rules(4500, 4500, U(0)), kRead},
      {"a million internal entries", internal(1u << 20), kRefused, "holds"},
      {"a thousand internal entries", internal(1000), kRead},
      {"a text of 7 MiB", I(80) + U(1) + U(7) + U(2) + S(std::string(7u << 20, 't')) + U(0), kRead},
  };
  const std::string next = Msg(I(80) + U(1) + U(42) + U(0));  // Query 42
  for (const auto& c : cases) {
    const std::string stream = defs + Msg(c.value) + next;
    gob::Reader r(gob::MemorySource(stream));
    SampleReader sr(r);
    api_client::QuerySample s;
    Status st = sr.Next(s);
    if (c.outcome == kRead) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().code() == kRecordRefused, c.outcome == kRefused)
          << c.name << ": " << st.error().message();
      EXPECT_NE(st.error().message().find(c.error), std::string::npos)
          << c.name << ": " << st.error().message();
    }
    EXPECT_LE(Held(s), kRecordHoldSlack + kRecordHoldPerByte * stream.size()) << c.name;
    EXPECT_LE(Held(s), kMaxRecordHold) << c.name;
    if (c.outcome == kRefused) {
      EXPECT_EQ(Held(s), 0u) << c.name << ": nothing of it kept";
    }
    if (c.outcome == kStreamError) continue;
    api_client::QuerySample after;
    ASSERT_TRUE(sr.Next(after)) << c.name;
    EXPECT_EQ(after.Query, 42u) << c.name;
  }
}

// Random damage to a Go-written stream: every input ends with a result, never a crash (the
// fuzz corpus under testdata/fuzz/samplestream is replayed by its own harness).
TEST(SampleReader, DamagedStreamsNeverCrash) {
  const std::string base = MustStream("newer");
  uint32_t x = 7;
  for (int i = 0; i < 3000; ++i) {
    std::string s = base;
    for (int k = 0; k < 1 + i % 4; ++k) {
      x = x * 1103515245 + 12345;
      s[(x >> 8) % s.size()] = static_cast<char>(x >> 24);
    }
    Decoded got = Decode(s);
    EXPECT_FALSE(got.lines.empty());
  }
}

}  // namespace
}  // namespace qn::agents::metricagent
