/*
 * Builds the Redis command map from two constexpr arrays: one row per command, giving its least
 * and greatest argument counts and up to four kept argument positions, and one list of subcommand
 * names for the eight commands that take subcommands. build turns each row into a redisCmdType,
 * giving it a subcommand map only when its name is in kSubcommands. RedisCommands keeps the result
 * in a function-local static, so the map is built once on the first call and each call returns the
 * same object. DigestFlags is a separate static atomic that starts at 1 and that build never reads
 * or writes.
 */
#include "core/digest/redis/redis.h"

#include <array>

namespace qn::core::digest::redis {
namespace {

// A short alias keeps each row on one line.
constexpr std::uint32_t kNoLimit = kNoMaxArgs;

// The positions sit in a fixed std::array so that the row table can be constexpr; count says how
// many of them are real.
struct row {
  std::string_view name;
  std::uint32_t min_args;
  std::uint32_t max_args;
  int count;  // entries of the index list; -1: no list
  // Entries at and after count are zero-filled and never read; for example {0, 1, 3, 5} with count
  // 4 gives hmset the list [0, 1, 3, 5].
  std::array<std::int8_t, 4> digest;
};

// In alphabetical order of command name.
constexpr row kRows[] = {
    {"append", 2, 2, 1, {0}},
    {"auth", 1, 1, -1, {}},
    {"bgrewriteaof", 0, 0, -1, {}},
    {"bgsave", 0, 0, -1, {}},
    {"bitcount", 1, 3, 1, {0}},
    {"bitop", 3, kNoLimit, 4, {0, 1, 2, 3}},
    {"bitpos", 2, 4, 1, {-1}},
    {"blpop", 2, kNoLimit, 3, {0, 1, 2}},
    {"brpop", 2, kNoLimit, 3, {0, 1, 2}},
    {"brpoplpush", 3, 3, 1, {-1}},
    {"client", 0, kNoLimit, 1, {0}},
    {"cluster", 0, 0, -1, {}},
    {"command", 0, kNoLimit, -1, {}},
    {"config", 0, kNoLimit, 1, {0}},
    {"dbsize", 0, 0, -1, {}},
    {"debug", 0, 1, 1, {-1}},
    {"decr", 1, 1, 1, {-1}},
    {"decrby", 2, 2, 1, {0}},
    {"del", 1, kNoLimit, 3, {0, 1, 2}},
    {"discard", 0, 0, -1, {}},
    {"dump", 1, 1, 1, {-1}},
    {"echo", 1, 1, -1, {}},
    {"eval", 2, kNoLimit, -1, {}},
    {"evalsha", 2, kNoLimit, 1, {0}},
    {"exec", 0, 0, -1, {}},
    {"exists", 1, 1, 1, {-1}},
    {"expire", 2, 2, 1, {0}},
    {"expireat", 2, 2, 1, {0}},
    {"flushall", 0, 0, -1, {}},
    {"flushdb", 0, 0, -1, {}},
    {"get", 1, 1, 1, {-1}},
    {"getbit", 2, 2, 1, {0}},
    {"getrange", 3, 3, 1, {0}},
    {"getset", 2, 2, 1, {0}},
    {"hdel", 2, kNoLimit, 3, {0, 1, 2}},
    {"hexists", 2, 2, 1, {-1}},
    {"hget", 2, 2, 1, {-1}},
    {"hgetall", 1, 1, 1, {-1}},
    {"hincrby", 3, 3, 2, {0, 1}},
    {"hincrbyfloat", 3, 3, 1, {-1}},
    {"hkeys", 1, 1, 1, {-1}},
    {"hlen", 1, 1, 1, {-1}},
    {"hmget", 2, kNoLimit, 3, {0, 1, 2}},
    {"hmset", 3, kNoLimit, 4, {0, 1, 3, 5}},
    {"hscan", 2, 6, 3, {0, 2, 4}},
    {"hset", 3, 3, 2, {0, 1}},
    {"hsetnx", 3, 3, 2, {0, 1}},
    {"hvals", 1, 1, 1, {-1}},
    {"incr", 1, 1, 1, {-1}},
    {"incrby", 2, 2, 1, {0}},
    {"incrbyfloat", 2, 2, 1, {0}},
    {"info", 0, 1, 1, {-1}},
    {"keys", 1, 1, -1, {}},
    {"lastsave", 0, 0, -1, {}},
    {"lindex", 2, 2, 1, {0}},
    {"linsert", 4, 4, 3, {0, 1, 2}},
    {"llen", 1, 1, 1, {-1}},
    {"lpop", 1, 1, 1, {-1}},
    {"lpush", 2, kNoLimit, 1, {0}},
    {"lpushx", 2, 2, 1, {0}},
    {"lrange", 3, 3, 1, {0}},
    {"lrem", 3, 3, 1, {0}},
    {"lset", 3, 3, 1, {0}},
    {"ltrim", 3, 3, 1, {0}},
    {"mget", 1, kNoLimit, 3, {0, 1, 2}},
    {"migrate", 5, 7, 1, {-1}},
    {"monitor", 0, 0, -1, {}},
    {"move", 2, 2, 1, {-1}},
    {"mset", 2, kNoLimit, 3, {0, 2, 4}},
    {"msetnx", 2, kNoLimit, 3, {0, 2, 4}},
    {"multi", 0, 0, -1, {}},
    {"object", 1, 1, 1, {-1}},
    {"persist", 1, 1, 1, {-1}},
    {"pexpire", 2, 2, 1, {0}},
    {"pexpireat", 2, 2, 1, {0}},
    {"pfadd", 2, kNoLimit, 1, {0}},
    {"pfcount", 1, kNoLimit, 3, {0, 1, 2}},
    {"pfmerge", 2, kNoLimit, 3, {0, 1, 2}},
    {"ping", 0, 0, -1, {}},
    {"psetex", 3, 3, 1, {0}},
    {"psubscribe", 1, kNoLimit, -1, {}},
    {"pttl", 1, 1, 1, {-1}},
    {"publish", 2, 2, 1, {0}},
    {"pubsub", 0, kNoLimit, -1, {}},
    {"punsubscribe", 0, kNoLimit, -1, {}},
    {"quit", 0, 0, -1, {}},
    {"randomkey", 0, 0, -1, {}},
    {"rename", 2, 2, 1, {-1}},
    {"renamenx", 2, 2, 1, {-1}},
    {"restore", 3, 3, 1, {0}},
    {"role", 0, 0, -1, {}},
    {"rpop", 1, 1, 1, {-1}},
    {"rpoplpush", 2, 2, 1, {-1}},
    {"rpush", 2, kNoLimit, 1, {0}},
    {"rpushx", 2, 2, 1, {0}},
    {"sadd", 2, kNoLimit, 1, {0}},
    {"save", 0, 0, -1, {}},
    {"scan", 1, 5, 2, {1, 3}},
    {"scard", 1, 1, 1, {-1}},
    {"script", 0, kNoLimit, 1, {0}},
    {"sdiff", 1, kNoLimit, 3, {0, 1, 2}},
    {"sdiffstore", 2, kNoLimit, 4, {0, 1, 2, 3}},
    {"select", 1, 1, -1, {}},
    {"set", 2, 5, 3, {0, 2, 4}},
    {"setbit", 3, 3, 1, {0}},
    {"setex", 3, 3, 1, {0}},
    {"setnx", 2, 2, 1, {0}},
    {"setrange", 3, 3, 1, {0}},
    {"shutdown", 0, 1, 1, {-1}},
    {"sinter", 1, kNoLimit, 3, {0, 1, 2}},
    {"sinterstore", 2, kNoLimit, 4, {0, 1, 2, 3}},
    {"sismember", 2, 2, 1, {0}},
    {"slaveof", 2, 2, 1, {-1}},
    {"slowlog", 1, 2, 1, {0}},
    {"smembers", 1, 1, 1, {-1}},
    {"smove", 3, 3, 2, {0, 1}},
    {"sort", 1, kNoLimit, 1, {0}},
    {"spop", 1, 1, 1, {-1}},
    {"srandmember", 1, 2, 1, {0}},
    {"srem", 2, kNoLimit, 1, {0}},
    {"sscan", 2, 6, 3, {0, 2, 4}},
    {"strlen", 1, 1, 1, {-1}},
    {"subscribe", 1, kNoLimit, 3, {0, 1, 2}},
    {"substr", 3, 3, 1, {0}},
    {"sunion", 1, kNoLimit, 3, {0, 1, 2}},
    {"sunionstore", 2, kNoLimit, 4, {0, 1, 2, 3}},
    {"sync", 0, kNoLimit, -1, {}},
    {"time", 0, 0, -1, {}},
    {"ttl", 1, 1, 1, {-1}},
    {"type", 1, 1, 1, {-1}},
    {"unsubscribe", 0, kNoLimit, 3, {0, 1, 2}},
    {"unwatch", 0, 0, -1, {}},
    {"watch", 1, kNoLimit, 3, {0, 1, 2}},
    {"zadd", 3, kNoLimit, 1, {0}},
    {"zcard", 1, 1, 1, {-1}},
    {"zcount", 3, 3, 1, {0}},
    {"zincrby", 3, 3, 1, {0}},
    {"zinterstore", 3, kNoLimit, 3, {0, 2, 3}},
    {"zlexcount", 3, 3, 1, {0}},
    {"zrange", 3, 4, 2, {0, 3}},
    {"zrangebylex", 3, 6, 2, {0, 3}},
    {"zrangebyscore", 3, 7, 3, {0, 3, 4}},
    {"zrank", 2, 2, 1, {0}},
    {"zrem", 2, kNoLimit, 1, {0}},
    {"zremrangebylex", 3, 3, 1, {0}},
    {"zremrangebyrank", 3, 3, 1, {0}},
    {"zremrangebyscore", 3, 3, 1, {0}},
    {"zrevrange", 3, 4, 2, {0, 3}},
    {"zrevrangebylex", 3, 6, 2, {0, 3}},
    {"zrevrangebyscore", 3, 7, 3, {0, 3, 4}},
    {"zrevrank", 2, 2, 1, {0}},
    {"zscan", 2, 6, 3, {0, 2, 4}},
    {"zscore", 2, 2, 1, {0}},
    {"zunionstore", 3, kNoLimit, 3, {0, 2, 3}},
};

struct subcommands {
  std::string_view command;
  std::array<std::string_view, 5> names;  // the first count are used
  int count;
};

// The empty string is a real entry for "command", so looking up "" finds it there but not under
// any other command.
constexpr subcommands kSubcommands[] = {
    {"client", {"getname", "kill", "list", "pause", "setname"}, 5},
    {"cluster", {"slots"}, 1},
    {"command", {"", "count", "getkeys", "info"}, 4},
    {"config", {"get", "resetstat", "rewrite", "set"}, 4},
    {"debug", {"object", "segfault"}, 2},
    {"object", {"encoding", "idletime", "refcount"}, 3},
    {"pubsub", {"channels", "numpat", "numsub"}, 3},
    {"script", {"exists", "flush", "kill", "load"}, 4},
};

// The flags start at 1 on their own; building the table, on its first use, leaves them as
// they are by then.
redisCmdMapType build() {
  redisCmdMapType m;
  // Reserving room for all rows up front avoids rehashing while the map fills.
  m.reserve(std::size(kRows));
  for (const row& r : kRows) {
    redisCmdType c;
    c.minArgs = r.min_args;
    c.maxArgs = r.max_args;
    // A count of -1 leaves digest as nullopt, which the test keeps apart from an empty list;
    // otherwise the int8 entries are widened into a vector of int64, so {-1} with count 1 becomes
    // [-1].
    if (r.count >= 0) c.digest.emplace(r.digest.begin(), r.digest.begin() + r.count);
    // Eight entries are scanned for every row, and subCmd gets a value only when the row's name
    // matches one of them; every other command keeps nullopt.
    for (const subcommands& s : kSubcommands) {
      if (s.command != r.name) continue;
      c.subCmd.emplace();
      // Only the first s.count names are copied, each mapped to 1; unused slots of the array are
      // empty views and are skipped.
      for (int i = 0; i < s.count; ++i) c.subCmd->emplace(std::string(s.names[i]), 1);
    }
    // The name is copied into a std::string key; with emplace, a repeated name would keep its
    // first row.
    m.emplace(std::string(r.name), std::move(c));
  }
  return m;
}

}  // namespace

std::atomic<std::uint32_t>& DigestFlags() {
  // Function-local static initialisation happens exactly once, even when the first calls race, and
  // the value stays 1 until someone stores into it.
  static std::atomic<std::uint32_t> flags{1};
  return flags;
}

const redisCmdMapType& RedisCommands() {
  // Concurrent first callers wait for the one build, so no caller sees a partly filled map.
  static const redisCmdMapType table = build();
  return table;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Only bytes 'A' to 'Z' shift, with no locale involved: "Set@[Z]" becomes "set@[z]", the
    // neighbours '@' and '[' stay, and bytes of 0x80 and above are copied unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace qn::core::digest::redis
