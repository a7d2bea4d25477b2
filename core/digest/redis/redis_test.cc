/*
 * Checks the Redis command map against a second listing, written by hand and grouped by equal
 * (min, max, digest), in both directions: every listed name must be found with those values and
 * the right set of subcommand names, and every map entry must be listed. Further tests check
 * single rows, that rows share no list storage, concurrent first use of the map, that building the
 * map leaves a flag value stored earlier in a child process unchanged, and which bytes ToLower
 * changes.
 */
#include "core/digest/redis/redis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace qn::core::digest::redis {
namespace {

using Idx = std::vector<std::int64_t>;

// One group per distinct (min, max, digest) triple, so a row with a wrong value would have to sit
// under the wrong group to pass.
struct Group {
  std::uint32_t min, max;
  std::optional<Idx> digest;
  const char* commands;  // separated by ", "
};

// The command table grouped by equal values, written out apart from the code that builds it.
const Group kGroups[] = {
    {0, 0, std::nullopt,
     "bgrewriteaof, bgsave, cluster, dbsize, discard, exec, flushall, flushdb, lastsave, monitor, "
     "multi, ping, quit, randomkey, role, save, time, unwatch"},
    {0, 1, Idx{-1}, "debug, info, shutdown"},
    {0, kNoMaxArgs, std::nullopt, "command, pubsub, punsubscribe, sync"},
    {0, kNoMaxArgs, Idx{0}, "client, config, script"},
    {0, kNoMaxArgs, Idx{0, 1, 2}, "unsubscribe"},
    {1, 1, std::nullopt, "auth, echo, keys, select"},
    {1, 1, Idx{-1},
     "decr, dump, exists, get, hgetall, hkeys, hlen, hvals, incr, llen, lpop, object, persist, "
     "pttl, rpop, scard, smembers, spop, strlen, ttl, type, zcard"},
    {1, 2, Idx{0}, "slowlog, srandmember"},
    {1, 3, Idx{0}, "bitcount"},
    {1, 5, Idx{1, 3}, "scan"},
    {1, kNoMaxArgs, std::nullopt, "psubscribe"},
    {1, kNoMaxArgs, Idx{0}, "sort"},
    {1, kNoMaxArgs, Idx{0, 1, 2}, "del, mget, pfcount, sdiff, sinter, subscribe, sunion, watch"},
    {2, 2, Idx{-1}, "hexists, hget, move, rename, renamenx, rpoplpush, slaveof"},
    {2, 2, Idx{0},
     "append, decrby, expire, expireat, getbit, getset, incrby, incrbyfloat, lindex, lpushx, "
     "pexpire, pexpireat, publish, rpushx, setnx, sismember, zrank, zrevrank, zscore"},
    {2, 4, Idx{-1}, "bitpos"},
    {2, 5, Idx{0, 2, 4}, "set"},
    {2, 6, Idx{0, 2, 4}, "hscan, sscan, zscan"},
    {2, kNoMaxArgs, std::nullopt, "eval"},
    {2, kNoMaxArgs, Idx{0}, "evalsha, lpush, pfadd, rpush, sadd, srem, zrem"},
    {2, kNoMaxArgs, Idx{0, 1, 2}, "blpop, brpop, hdel, hmget, pfmerge"},
    {2, kNoMaxArgs, Idx{0, 1, 2, 3}, "sdiffstore, sinterstore, sunionstore"},
    {2, kNoMaxArgs, Idx{0, 2, 4}, "mset, msetnx"},
    {3, 3, Idx{-1}, "brpoplpush, hincrbyfloat"},
    {3, 3, Idx{0},
     "getrange, lrange, lrem, lset, ltrim, psetex, restore, setbit, setex, setrange, substr, "
     "zcount, zincrby, zlexcount, zremrangebylex, zremrangebyrank, zremrangebyscore"},
    {3, 3, Idx{0, 1}, "hincrby, hset, hsetnx, smove"},
    {3, 4, Idx{0, 3}, "zrange, zrevrange"},
    {3, 6, Idx{0, 3}, "zrangebylex, zrevrangebylex"},
    {3, 7, Idx{0, 3, 4}, "zrangebyscore, zrevrangebyscore"},
    {3, kNoMaxArgs, Idx{0}, "zadd"},
    {3, kNoMaxArgs, Idx{0, 1, 2, 3}, "bitop"},
    {3, kNoMaxArgs, Idx{0, 1, 3, 5}, "hmset"},
    {3, kNoMaxArgs, Idx{0, 2, 3}, "zinterstore, zunionstore"},
    {4, 4, Idx{0, 1, 2}, "linsert"},
    {5, 7, Idx{-1}, "migrate"},
};

// Sets instead of arrays, so the comparison ignores order and count fields.
const std::map<std::string, std::set<std::string>> kSubcommands = {
    {"client", {"getname", "kill", "list", "pause", "setname"}},
    {"cluster", {"slots"}},
    {"command", {"", "count", "getkeys", "info"}},
    {"config", {"get", "resetstat", "rewrite", "set"}},
    {"debug", {"object", "segfault"}},
    {"object", {"encoding", "idletime", "refcount"}},
    {"pubsub", {"channels", "numpat", "numsub"}},
    {"script", {"exists", "flush", "kill", "load"}},
};

// Splits on commas and drops the spaces before each name: "a, b" gives "a" and "b".
std::vector<std::string> split(const char* list) {
  std::vector<std::string> out;
  std::istringstream s(list);
  for (std::string w; std::getline(s, w, ',');) out.push_back(w.substr(w.find_first_not_of(' ')));
  return out;
}

TEST(RedisCommands, MatchesTheGroupedTableBothWays) {
  const auto& m = RedisCommands();
  std::set<std::string> listed;
  for (const auto& g : kGroups) {
    for (const auto& name : split(g.commands)) {
      // set::insert reports false for a name already seen, which catches one command placed in two
      // groups.
      EXPECT_TRUE(listed.insert(name).second) << name << " listed twice";
      auto it = m.find(name);
      ASSERT_NE(it, m.end()) << name;
      const redisCmdType& c = it->second;
      EXPECT_EQ(c.minArgs, g.min) << name;
      EXPECT_EQ(c.maxArgs, g.max) << name;
      EXPECT_EQ(c.digest, g.digest) << name;  // none stays apart from an empty list
      auto sub = kSubcommands.find(name);
      if (sub == kSubcommands.end()) {
        EXPECT_FALSE(c.subCmd.has_value()) << name;
        continue;
      }
      ASSERT_TRUE(c.subCmd.has_value()) << name;
      std::set<std::string> got;
      // The subcommand map is unordered, so its keys go into a set before the comparison.
      for (const auto& [s, v] : *c.subCmd) {
        got.insert(s);
        EXPECT_EQ(v, 1) << name << " " << s;
      }
      EXPECT_EQ(got, sub->second) << name;
    }
  }
  // Both counts must equal 154; together with the loop below, this shows the map and the listing
  // have the same names.
  EXPECT_EQ(listed.size(), 154u);
  EXPECT_EQ(m.size(), 154u);
  for (const auto& [name, c] : m) EXPECT_TRUE(listed.count(name)) << name << " not in the table";
  for (const auto& [name, subs] : kSubcommands) EXPECT_TRUE(listed.count(name)) << name;
}

TEST(RedisCommands, NamedRowsAndFreshLists) {
  const auto& m = RedisCommands();
  const auto& get = m.at("get");
  EXPECT_EQ(get.minArgs, 1u);
  EXPECT_EQ(get.maxArgs, 1u);
  EXPECT_EQ(get.digest, Idx{-1});
  EXPECT_EQ(m.at("bitop").maxArgs, 0xFFFFFFFFu);
  // The empty subcommand belongs to "command" only; "client" must not have it.
  EXPECT_TRUE(m.at("command").subCmd->count(""));
  EXPECT_FALSE(m.at("client").subCmd->count(""));
  EXPECT_FALSE(m.at("auth").digest.has_value());
  // Rows of one group share no list: each has its own storage.
  EXPECT_NE(m.at("decr").digest->data(), m.at("incr").digest->data());
  // The death test's store happens in a child process, so this process still sees the starting
  // value 1.
  EXPECT_EQ(DigestFlags().load(), 1u);
  EXPECT_EQ(&RedisCommands(), &m);
}

TEST(RedisCommands, ReadFromSeveralThreadsAtFirstUse) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { ok += RedisCommands().at("set").digest == Idx{0, 2, 4}; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
}

// In a process of its own, so that the table is built here for the first time: a level raised
// before the first look-up is not undone by it.
TEST(RedisCommandsDeathTest, BuildingTheTableLeavesTheFlagsAsTheyAre) {
  // The threadsafe style runs the test again in a fresh child process, so the child begins with no
  // map built and the flags at 1, whatever this process did before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the map has all 154 rows and the 4 stored before the first
  // look-up is still there afterwards.
  EXPECT_EXIT(
      {
        DigestFlags().store(4);
        const bool built = RedisCommands().size() == 154;
        std::exit(built && DigestFlags().load() == 4 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ToLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(ToLower("HGETALL"), "hgetall");
  EXPECT_EQ(ToLower("Set@[Z]`a{"), "set@[z]`a{");
  // The length-5 constructor keeps the embedded NUL; the two bytes at and above 0x80 and the NUL
  // pass through unchanged, and only 'T' and 'X' are lowered.
  EXPECT_EQ(ToLower(std::string("\xc3\x89T\0X", 5)), std::string("\xc3\x89t\0x", 5));
  EXPECT_EQ(ToLower(""), "");
}

}  // namespace
}  // namespace qn::core::digest::redis
