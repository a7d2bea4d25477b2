// The recorded driver sessions checked frame by frame against tshark's CQL dissector, and
// recorded again with the real driver to show the committed fixtures still match what it
// sends. Both start outside programs (label peer).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/proto/vuraz/sessionutil.h"
#include "base/testing/testing.h"

namespace qn::agents::proto::vuraz {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// tshark (4.0) does not know the v4 warning flag: it reads the warning list as the body. For
// tshark the frames go without that list and its flag; the number of warnings each list held,
// by frame, is given back.
std::map<std::size_t, std::uint32_t> dropWarnings(std::vector<recorded>& recs) {
  std::map<std::size_t, std::uint32_t> counts;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string& b = recs[i].bytes;
    const auto version = static_cast<std::uint8_t>(b.at(0));
    const auto flags = static_cast<std::uint8_t>(b.at(1));
    if ((version & 0x80) == 0 || (version & 0x7F) < 4 || (flags & 0x08) == 0) continue;
    bodyReader r(std::string_view(b).substr(9));
    if (flags & 0x02) {
      EXPECT_TRUE(r.skip(16));  // tracing id
    }
    const std::size_t from = r.pos();
    auto n = r.readShort();
    bool whole = n.has_value();
    for (std::uint32_t k = 0; whole && k < *n; ++k) whole = r.readString().has_value();
    if (!whole) {
      ADD_FAILURE() << "frame " << i + 1 << ": malformed warning list";
      continue;
    }
    b.erase(9 + from, r.pos() - from);
    b[1] = static_cast<char>(flags & ~0x08);
    const auto len = static_cast<std::uint32_t>(b.size() - 9);
    for (int k = 0; k < 4; ++k) b[5 + k] = static_cast<char>(len >> (24 - 8 * k));
    counts[i] = *n;
  }
  return counts;
}

// tshark's CQL fields equal the decoder's view, frame by frame.
TEST_P(Session, TsharkAgreesFrameByFrame) {
  auto tshark = base::testing::RequireProgram("tshark", "tshark");
  ASSERT_TRUE(tshark) << tshark.error().message();
  const auto recs = loadSession(fixture(GetParam()));
  auto d = decode(recs);
  ASSERT_EQ(d.frames.size(), recs.size());
  auto forTshark = recs;
  const auto warnings = dropWarnings(forTshark);
  if (GetParam() >= 4) {
    EXPECT_FALSE(warnings.empty());  // the fixture has some to compare
  }
  base::testing::TempDir dir;
  {
    std::ofstream f(dir.File("s.pcap"), std::ios::binary);
    f << writePcap(forTshark);
  }
  const char* fields[] = {"cql.opcode",     "cql.stream",      "cql.string",
                          "cql.query_id",   "cql.result.kind", "cql.result.rows.row_count",
                          "cql.error_code", "cql.data_type",   "cql.response_time"};
  std::vector<std::string> argv = {"sh", "-c", ""};
  std::string cmd = *tshark + " -n -r " + dir.File("s.pcap") +
                    " -d tcp.port==9042,cql -T fields -E separator=/t -E occurrence=a"
                    " -E aggregator=~ -e frame.number";
  for (auto* f : fields) cmd += std::string(" -e ") + f;
  argv[2] = cmd + " 2>/dev/null";
  auto outText = base::testing::RunProgram(argv);
  ASSERT_TRUE(outText) << outText.error().message();
  auto rows = split(*outText, '\n');
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_EQ(rows.size(), recs.size());
  std::map<std::uint16_t, Time> sentAt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto col = split(rows[i], '\t');
    col.resize(10);
    const frameView& v = d.frames[i];
    SCOPED_TRACE(fmt::format("frame {}: {}", i + 1, rows[i]));
    EXPECT_EQ(col[1], std::to_string(static_cast<int>(v.op)));
    EXPECT_EQ(col[2], std::to_string(v.stream));
    if (v.client) sentAt[v.stream] = v.ts;
    if (!v.text.empty()) {
      EXPECT_EQ(split(col[3], '~').at(0), v.text);
    }
    if (auto* r = std::get_if<dtResult>(&v.rsp)) {
      EXPECT_EQ(col[5], std::to_string(static_cast<int>(r->kind)));
      auto w = warnings.find(i);
      EXPECT_EQ(r->warnings, w == warnings.end() ? 0u : w->second);
      if (r->kind == resultType::kRows) {
        EXPECT_EQ(col[6], std::to_string(r->rowCount));
      }
      auto types = split(col[8], '~');
      if (r->kind == resultType::kRows) {
        // tshark lists the element types of collections as well, and then, wrongly, the byte
        // length of every row cell under the same field name; the column types the decoder
        // reads appear in order within that list.
        auto it = types.begin();
        for (auto f : v.rowTypes) {
          it = std::find(it, types.end(), std::to_string(f));
          EXPECT_NE(it, types.end()) << "column type " << f;
          if (it != types.end()) ++it;  // each entry stands for one column at most
        }
      }
      if (r->kind == resultType::kPrepared) {
        EXPECT_EQ(col[4], hex(r->prepareID));
        // tshark (4.0) does not decode the bound columns of a Prepared result: no type ids to
        // compare there.
        EXPECT_EQ(col[8], "");
      }
    }
    if (auto* e = std::get_if<dtError>(&v.rsp)) {
      EXPECT_EQ(col[7], std::to_string(e->code));
    }
    if (!v.client && !col[9].empty() && sentAt.count(v.stream)) {
      // The response time tshark computes is the span the decoder's events carry.
      double tsharkSec = std::stod(col[9]);
      double ours = std::chrono::duration<double>(v.ts - sentAt[v.stream]).count();
      EXPECT_NEAR(tsharkSec, ours, 1e-6);
    }
  }
}

// The real driver against the fake server again: the committed fixtures still match.
TEST_P(Session, RecordedAgainWithTheDriver) {
  auto node = base::testing::RequireProgram("node", "nodejs");
  ASSERT_TRUE(node) << node.error().message();
  base::testing::TempDir dir;
  auto out = base::testing::RunProgram({*node, "cqltest/peer/record.js", dir.path()});
  ASSERT_TRUE(out) << out.error().message();
  auto fresh = decode(loadSession(dir.File(fmt::format("session-v{}.jsonl", GetParam()))));
  preparedStatements().clear();
  auto committed = decode(loadSession(fixture(GetParam())));
  std::vector<std::string> a, b;
  for (auto& e : fresh.events) a.push_back(summary(*e));
  for (auto& e : committed.events) b.push_back(summary(*e));
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Versions, Session, ::testing::Values(3, 4),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
}  // namespace qn::agents::proto::vuraz
