// Digest throughput on realistic 100-300 byte CQL and SQL texts, and heap allocations per call
// (counted by the replaced global operator new below).
//
//   build-release/bench/digest/bench_digest   (items_per_second = digests per second)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/vuraz/vuraz.h"

// The replaced new and delete below are a matched malloc/free pair; GCC cannot see that once
// they are inlined into standard-library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qn::core::digest::Digest;
using qn::core::digest::DigestResult;
using qn::core::digest::kCollectComments;
using qn::core::digest::vuraz::CustomDigest;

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

std::size_t Bytes(const std::vector<std::string>& c) {
  std::size_t n = 0;
  for (const auto& s : c) n += s.size();
  return n;
}

template <typename F>
void Run(benchmark::State& state, const std::vector<std::string>& corpus, F digest) {
  std::vector<char> buf(4096);
  std::uint64_t calls = 0;
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    for (const std::string& q : corpus) {
      std::memcpy(buf.data(), q.data(), q.size());
      DigestResult r = digest(std::span<char>(buf.data(), q.size()));
      benchmark::DoNotOptimize(r.digest.data());
      benchmark::DoNotOptimize(r.verb.data());
      ++calls;
    }
  }
  const std::uint64_t allocs = g_allocs.load() - allocs_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(corpus)));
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
  Run(state, plain, [](std::span<char> q) { return CustomDigest(q, 0); });
}
BENCHMARK(BM_DigestNoComments);

// A long text of distinct groups with no length limit: the work stays linear in its size.
void BM_ManyDistinctGroups(benchmark::State& state) {
  std::string q = "select ";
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

}  // namespace

BENCHMARK_MAIN();
