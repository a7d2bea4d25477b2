// Digest throughput on realistic 100-300 byte CQL and SQL texts, and heap allocations per call
// (counted through bench/allocs).
//
//   build-rel/bench/digest/bench_digest   (items_per_second = digests per second)
//
// BM_Corpus* digest the generated corpus (bench/digest/corpus.txt, from make_corpus.py), each
// line with its own flags; BM_Crafted/kind/flags/KiB are the texts the pass handles specially.
// After the benchmarks, the corpus is digested side by side with Percona's pt-fingerprint
// (interleaved, the same statements) and the ratio of the two rates is printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/allocs/allocs.h"
#include "bench/digest/corpus.h"
#include "core/digest/digest.h"
#include "core/digest/vuraz/vuraz.h"

namespace {

using qn::core::digest::Digest;
using qn::core::digest::DigestResult;
using qn::core::digest::kCollectComments;
using qn::core::digest::vuraz::CustomDigest;

// The eight CQL texts are built once, on the first call, and returned by reference, so every
// benchmark iteration reads the same strings without copying them.
const std::vector<std::string>& CqlCorpus() {
  static const std::vector<std::string> c = {
      "SELECT user_id, email, created_at, last_login FROM accounts.users WHERE user_id = "
      "3f2504e0-4f89-11d3-9a0c-0305e82c3301 AND tenant = 'acme-prod' LIMIT 1",
      "INSERT INTO metrics.samples (host, metric, ts, value) VALUES ('db-17.eu-west', "
      "'cpu.user', 1734567890123, 0.4375) USING TTL 604800",
      "UPDATE shop.carts USING TTL 86400 SET items = items + ['sku-88231'], updated = "
      "toTimestamp(now()) WHERE cart_id = 9b2f6c1e-8a34-4d7e-b1f2-0c9e5d7a6b43",
      "SELECT * FROM events.by_day WHERE day = '2024-12-01' AND bucket IN (0, 1, 2, 3, 4, 5, 6, "
      "7) AND ts > 1733011200000 ORDER BY ts DESC LIMIT 500",
      "DELETE FROM sessions.active WHERE session_id = a81bc81b-dead-4e5d-abff-90865d1e13b1 IF "
      "EXISTS",
      "SELECT name, value FROM system.local WHERE key = 'local' /* app=scheduler */",
      "INSERT INTO audit.log (id, actor, action, payload) VALUES (uuid(), 'svc-billing', "
      "'charge', $$ {\"amount\": 1299, \"currency\": \"EUR\"} $$) IF NOT EXISTS",
      "SELECT count(*) FROM inventory.stock WHERE warehouse_id = 42 AND sku IN ('A-1001', "
      "'A-1002', 'B-2001') ALLOW FILTERING",
  };
  return c;
}

// Eight SQL texts, built once like the CQL set; two of them carry a comment, one of them a line
// comment closed by a newline.
const std::vector<std::string>& SqlCorpus() {
  static const std::vector<std::string> c = {
      "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
      "WHERE o.created_at >= '2024-11-01' AND o.status IN ('paid', 'shipped') ORDER BY o.id "
      "LIMIT 50",
      "INSERT INTO page_views (session_id, url, referrer, viewed_at) VALUES (918273, "
      "'/products/42?ref=mail', 'https://example.com/', '2024-12-03 10:15:00'), (918273, "
      "'/cart', NULL, '2024-12-03 10:16:12')",
      "UPDATE accounts SET balance = balance - 125.50, updated_at = now() WHERE id = 77123 AND "
      "balance >= 125.50",
      "SELECT * FROM t1 WHERE a = (SELECT max(b) FROM t2 WHERE t2.c = t1.c AND t2.d > -3) AND e "
      "<> 'x' -- report\n",
      "DELETE FROM cache_entries WHERE expires_at < 1733200000 AND shard_id IN (3, 7, 11, 19) "
      "/* job=cleanup */",
      "SELECT u.id, count(p.id) AS posts FROM users u LEFT JOIN posts p ON p.user_id = u.id "
      "WHERE u.country = 'DE' GROUP BY u.id HAVING count(p.id) > 10",
      "select id, payload from queue_items where queue = 'emails' and locked_by is null and "
      "run_at <= '2024-12-03T10:00:00Z' order by priority desc, id limit 25 for update",
      "SELECT sum(amount) FROM ledger WHERE account_id = 5512 AND entry_date BETWEEN "
      "'2024-01-01' AND '2024-12-31' AND kind = 'credit'",
  };
  return c;
}

// One parsed corpus line: flags is the hex field before the tab, and text is the statement with
// its escapes undone.
struct Line {
  std::uint32_t flags;
  std::string text;
};

// Loaded once per process from the path that QN_DIGEST_CORPUS names; a line with no tab is
// skipped, and a field before the tab that is not hex makes std::stoul throw.
const std::vector<Line>& GeneratedCorpus() {
  static const std::vector<Line> c = [] {
    std::vector<Line> out;
    std::ifstream f(QN_DIGEST_CORPUS);
    for (std::string l; std::getline(f, l);) {
      const std::size_t tab = l.find('\t');
      if (tab == std::string::npos) continue;
      out.push_back({static_cast<std::uint32_t>(std::stoul(l.substr(0, tab), nullptr, 16)),
                     qn::bench::digest::UnescapeCorpusText(std::string_view(l).substr(tab + 1))});
    }
    // An empty corpus, from a missing file or a file with no tabbed line, ends the process with
    // status 1 instead of letting the benchmarks report rates over zero statements.
    if (out.empty()) {
      std::fprintf(stderr, "bench_digest: no statements in %s\n", QN_DIGEST_CORPUS);
      std::exit(1);
    }
    return out;
  }();
  return c;
}

bool HasComment(const std::string& q) {
  return q.find("/*") != std::string::npos || q.find("--") != std::string::npos ||
         q.find("//") != std::string::npos || q.find('#') != std::string::npos;
}

// Total statement bytes of one pass over the corpus, used for bytes_per_second.
std::size_t Bytes(const std::vector<std::string>& c) {
  std::size_t n = 0;
  for (const auto& s : c) n += s.size();
  return n;
}

// Digests every text of corpus once per benchmark iteration through digest; items are calls, bytes
// are iterations times the corpus size, and allocs_per_call divides the allocations counted across
// the whole loop by the number of calls.
template <typename F>
void Run(benchmark::State& state, const std::vector<std::string>& corpus, F digest) {
  // One 4096-byte scratch buffer is reused for every call; each text is copied to its front, and
  // the span covers only that text's length.
  std::vector<char> buf(4096);
  std::uint64_t calls = 0;
  const std::uint64_t allocs_before = qn::bench::Allocs();
  for (auto _ : state) {
    for (const std::string& q : corpus) {
      // The span handed to digest is writable, so the text is copied in again before each call and
      // every call starts from the original bytes.
      std::memcpy(buf.data(), q.data(), q.size());
      DigestResult r = digest(std::span<char>(buf.data(), q.size()));
      // DoNotOptimize on both outputs keeps the compiler from dropping the call as unused.
      benchmark::DoNotOptimize(r.digest.data());
      benchmark::DoNotOptimize(r.verb.data());
      ++calls;
    }
  }
  const std::uint64_t allocs = qn::bench::Allocs() - allocs_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(corpus)));
  // With zero calls the counter is 0 instead of a division by zero.
  state.counters["allocs_per_call"] =
      calls ? static_cast<double>(allocs) / static_cast<double>(calls) : 0.0;
}

// The CQL decoder's entry (tags collected, no comment text).
void BM_CustomDigestCql(benchmark::State& state) {
  Run(state, CqlCorpus(), [](std::span<char> q) { return CustomDigest(q, 0); });
}
BENCHMARK(BM_CustomDigestCql);

void BM_DigestSql(benchmark::State& state) {
  Run(state, SqlCorpus(), [](std::span<char> q) { return Digest(q, 0); });
}
BENCHMARK(BM_DigestSql);

// The sample path's call: comment text collected (allocates only for texts with comments).
void BM_DigestSqlCollectComments(benchmark::State& state) {
  Run(state, SqlCorpus(), [](std::span<char> q) { return Digest(q, kCollectComments); });
}
BENCHMARK(BM_DigestSqlCollectComments);

// Texts without tags or comments: the no-allocation path.
void BM_DigestNoComments(benchmark::State& state) {
  static const std::vector<std::string> plain = [] {
    std::vector<std::string> out;
    for (const auto* c : {&CqlCorpus(), &SqlCorpus()}) {
      for (const auto& q : *c) {
        if (q.find("/*") == std::string::npos && q.find("--") == std::string::npos)
          out.push_back(q);
      }
    }
    return out;
  }();
  // All of them, the SQL texts included, go through CustomDigest.
  Run(state, plain, [](std::span<char> q) { return CustomDigest(q, 0); });
}
BENCHMARK(BM_DigestNoComments);

// The generated corpus, each line with its own flags; extra flags are or-ed in.
void RunCorpus(benchmark::State& state, const std::vector<Line>& corpus, std::uint32_t extra) {
  std::vector<char> buf(4096);
  std::uint64_t calls = 0;
  std::size_t bytes = 0;
  // The corpus size in bytes is summed once, outside the timed loop.
  for (const Line& l : corpus) bytes += l.text.size();
  const std::uint64_t allocs_before = qn::bench::Allocs();
  for (auto _ : state) {
    for (const Line& l : corpus) {
      std::memcpy(buf.data(), l.text.data(), l.text.size());
      // Each line's own flags are or-ed with extra, so extra can add a flag but never clear one.
      DigestResult r = Digest(std::span<char>(buf.data(), l.text.size()), l.flags | extra);
      benchmark::DoNotOptimize(r.digest.data());
      benchmark::DoNotOptimize(r.verb.data());
      ++calls;
    }
  }
  const std::uint64_t allocs = qn::bench::Allocs() - allocs_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["allocs_per_call"] =
      calls ? static_cast<double>(allocs) / static_cast<double>(calls) : 0.0;
}

// No extra flags, so each line is digested exactly as its corpus flags say.
void BM_Corpus(benchmark::State& state) { RunCorpus(state, GeneratedCorpus(), 0); }
BENCHMARK(BM_Corpus);

void BM_CorpusCollectComments(benchmark::State& state) {
  RunCorpus(state, GeneratedCorpus(), kCollectComments);
}
BENCHMARK(BM_CorpusCollectComments);

// Lines without tags or comments, and without comment collection: allocs_per_call must be 0.
void BM_CorpusNoComments(benchmark::State& state) {
  static const std::vector<Line> plain = [] {
    std::vector<Line> out;
    for (const Line& l : GeneratedCorpus()) {
      // kCollectComments is cleared from each kept line's flags, so no line in this set asks for
      // comment text even if its corpus line did.
      if (!HasComment(l.text)) out.push_back({l.flags & ~kCollectComments, l.text});
    }
    return out;
  }();
  RunCorpus(state, plain, 0);
}
BENCHMARK(BM_CorpusNoComments);

// Appends whole copies of piece until the length reaches bytes, so the result can run up to one
// piece longer: Repeat("ab", 3) gives "abab".
std::string Repeat(std::string_view piece, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

// Crafted texts of a given size, digested without a length limit: each must run at a small
// constant times the per-byte cost of ordinary statements.
constexpr int kCraftedKinds = 12;

// Returns a label and the text for kind; size is the byte length the repeated part reaches, and
// any kind outside 0 to 10 falls through to the numbers text.
std::pair<const char*, std::string> MakeCrafted(int kind, std::size_t size) {
  switch (kind) {
    case 0: {
      std::string distinct = "select ";
      // Each group is f(name) with a five-letter name whose letters are the base-20 digits of i,
      // lowest first, mapped onto 'g' to 'z': i = 21 gives "hhggg". Names stay distinct below 20^5
      // groups, and each group adds 9 bytes.
      for (int i = 0; distinct.size() < size; ++i) {
        std::string name;
        for (int j = 0, k = i; j < 5; ++j, k /= 20) name += static_cast<char>('g' + k % 20);
        distinct += "f(" + name + "),";
      }
      return {"distinct_groups", distinct};
    }
    case 1:
      return {"repeated_groups", "select a from t where " + Repeat("(x = 1) and ", size)};
    case 2:
      return {"in_list", "select * from t where a in (" + Repeat("12345, 'abc', ", size) + "1)"};
    case 3:
      return {"values_rows", "insert into t (a, b) values " + Repeat("(1, 'abc'), ", size)};
    case 4:
      // size/2 opening parentheses, one name, then as many closing ones: 64 KiB gives 32768
      // levels.
      return {"deep_nesting", "select " + Repeat("(", size / 2) + "a" + Repeat(")", size / 2)};
    case 5:
      // The "(select " pieces are never closed, so the text ends while still nested.
      return {"nested_subqueries", "select " + Repeat("(select ", size / 2)};
    case 6:
      // The doubled quotes stay inside the literal, which runs to the final quote at the end of
      // the text.
      return {"long_literal", "select '" + Repeat("abc ''def'' ", size) + "'"};
    case 7:
      return {"long_dollar_string", "select $$" + Repeat("abc $ def ", size) + "$$"};
    case 8:
      return {"many_statements", Repeat("select a from t where b = 1; ", size)};
    case 9:
      return {"long_words", "select " + Repeat("column_name_12ab34 ", size)};
    case 10:
      return {"comments", Repeat("select 1 /* app=web,k=v */ ", size)};
    default:
      return {"numbers", "select " + Repeat("-1.5e3 + 0x1f * 42, ", size)};
  }
}

// Arguments: kind, flags, size in KiB.
void BM_Crafted(benchmark::State& state) {
  // range(0) picks the kind and range(2) is in KiB, shifted left by 10 into bytes: 64 gives 65536.
  const auto [name, q] =
      MakeCrafted(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(2)) << 10);
  state.SetLabel(name);
  const std::uint32_t flags = static_cast<std::uint32_t>(state.range(1));
  // The buffer is sized to the text exactly and refilled on every iteration, because the span is
  // writable.
  std::vector<char> buf(q.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), q.data(), q.size());
    DigestResult r =
        Digest(std::span<char>(buf.data(), buf.size()), flags | qn::core::digest::kNoLengthLimit);
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * q.size()));
}
// 12 kinds times 3 flag values times 2 sizes registers 72 runs, reported in milliseconds.
BENCHMARK(BM_Crafted)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kCraftedKinds - 1, 1),
                   {0x8, 0x2, 0x4004},
                   {64, 1024}})
    ->Unit(benchmark::kMillisecond);

// A long text of distinct groups with no length limit: the work stays linear in its size.
void BM_ManyDistinctGroups(benchmark::State& state) {
  std::string q = "select ";
  // Names use four letters from 'g' to 'z', so they stay distinct up to 20^4 = 160000 groups; each
  // group "f(name)," is 8 bytes, so 50000 groups make about 400 KB.
  for (int i = 0; i < state.range(0); ++i) {
    std::string name;
    for (int j = 0, k = i; j < 4; ++j, k /= 20) name += static_cast<char>('g' + k % 20);
    q += "f(" + name + "),";
  }
  std::vector<char> buf(q.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), q.data(), q.size());
    DigestResult r =
        Digest(std::span<char>(buf.data(), buf.size()), qn::core::digest::kNoLengthLimit);
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_ManyDistinctGroups)->Arg(1000)->Arg(50000);

// A short text of 30 groups on a thread that digested a text of 300,000 groups before: the
// storage kept from the long text must not make the short ones pay for its size.
void BM_GroupedAfterLarge(benchmark::State& state) {
  auto groups = [](int n) {
    std::string q = "select ";
    for (int i = 0; i < n; ++i) {
      std::string name;
      for (int j = 0, k = i; j < 5; ++j, k /= 20) name += static_cast<char>('g' + k % 20);
      q += "f(" + name + "),";
    }
    return q;
  };
  const std::string large = groups(300000), small = groups(30);
  std::vector<char> buf(large.begin(), large.end());
  // Only this untimed call gets kNoLengthLimit, and its result is thrown away; the timed calls
  // below use flags 0.
  benchmark::DoNotOptimize(
      Digest(std::span<char>(buf.data(), buf.size()), qn::core::digest::kNoLengthLimit));
  // assign shrinks the buffer to the small text, so the span in the loop covers exactly its bytes.
  buf.assign(small.begin(), small.end());
  for (auto _ : state) {
    std::memcpy(buf.data(), small.data(), small.size());
    DigestResult r = Digest(std::span<char>(buf.data(), buf.size()), 0);
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small.size()));
}
BENCHMARK(BM_GroupedAfterLarge);

// Digests per second of this digester over the corpus for about `seconds`.
double OwnRate(double seconds) {
  // Runs full passes over the generated corpus until the time is used up.
  const auto& corpus = GeneratedCorpus();
  std::vector<char> buf(4096);
  std::uint64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> spent{};
  // The clock is read only after each full pass, so the loop can overrun seconds by up to one
  // pass; the rate divides by the time actually spent.
  while (spent.count() < seconds) {
    for (const Line& l : corpus) {
      std::memcpy(buf.data(), l.text.data(), l.text.size());
      // Lines use their own corpus flags, as BM_Corpus does.
      DigestResult r = Digest(std::span<char>(buf.data(), l.text.size()), l.flags);
      benchmark::DoNotOptimize(r.digest.data());
    }
    calls += corpus.size();
    spent = std::chrono::steady_clock::now() - start;
  }
  return static_cast<double>(calls) / spent.count();
}

// Seconds one run of pt-fingerprint over a file takes, or a negative value when it fails.
double TimeCommand(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  // The measured time includes the shell that std::system starts; any nonzero status returns -1.
  const int rc = std::system(cmd.c_str());
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return rc == 0 ? d.count() : -1;
}

// pt-fingerprint reads ';'-separated statements; its start-up (an empty file) is taken off.
void SideBySide() {
  const auto& corpus = GeneratedCorpus();
  // Enough statements that pt-fingerprint's run outlasts the jitter of its start-up.
  constexpr int kCopies = 25;
  // Five rounds, each timing this digester for 0.3 s and then both pt-fingerprint runs.
  constexpr int kRounds = 5;
  char dir[] = "/tmp/qn_bench_digest_XXXXXX";
  // If the directory cannot be created, the comparison is skipped without a message.
  if (mkdtemp(dir) == nullptr) return;
  const std::string queries = std::string(dir) + "/corpus.sql";
  const std::string empty = std::string(dir) + "/empty.sql";
  {
    // The streams are scoped so that both files are closed and flushed before pt-fingerprint reads
    // them.
    std::ofstream f(queries);
    for (int i = 0; i < kCopies; ++i)
      for (const Line& l : corpus) f << l.text << ";\n";
    std::ofstream e(empty);
  }
  const std::string pt = "pt-fingerprint ";
  std::printf("\nSide by side on the corpus (%zu statements x %d):\n", corpus.size(), kCopies);
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double own = OwnRate(0.3);
    // The empty file measures only pt-fingerprint's start-up; subtracting it leaves the time spent
    // on the statements.
    const double base = TimeCommand(pt + empty + " > /dev/null");
    const double all = TimeCommand(pt + queries + " > /dev/null");
    // The first failure ends the rounds; ratios from earlier rounds are still summarised below.
    if (base < 0 || all < 0) {
      std::printf("  pt-fingerprint failed or is missing (Debian percona-toolkit)\n");
      break;
    }
    const double pt_rate =
        static_cast<double>(corpus.size() * kCopies) / std::max(all - base, 1e-6);
    std::printf("  round %d: digester %.3f M/s, pt-fingerprint %.1f k/s, ratio %.1fx\n", round + 1,
                own / 1e6, pt_rate / 1e3, own / pt_rate);
    ratios.push_back(own / pt_rate);
  }
  if (!ratios.empty()) {
    // After sorting, index size/2 is the middle of five rounds; with an even count it is the upper
    // of the two middle values.
    std::sort(ratios.begin(), ratios.end());
    std::printf("  median ratio %.1fx (of %zu rounds)\n", ratios[ratios.size() / 2], ratios.size());
  }
  // The temporary directory and both files are removed through the shell.
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Setting QN_BENCH_NO_PT to any value skips the comparison; otherwise it runs after the
  // benchmarks, whatever benchmark filter was given.
  if (!std::getenv("QN_BENCH_NO_PT")) SideBySide();
  return 0;
}
