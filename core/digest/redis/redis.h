// The Redis command table of the digester family: for each command its accepted subcommands,
// its least and greatest argument counts and the argument positions a digest would keep,
// with the replacer that lower-cases a command name and the Redis digest flags.
//
// Thread contract: the table is built on first use (a function-local static, so no order of
// static initialisation matters) and never changed afterwards; any number of tasks may read
// it without a lock. The flags are read and written atomically. Nothing in this agent looks
// a command up.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qn::core::digest::redis {

// Subcommand text to 1, for the subcommands a command accepts.
using redisSubcmdType = std::unordered_map<std::string, int>;

// maxArgs when a command takes any number of arguments.
inline constexpr std::uint32_t kNoMaxArgs = 0xFFFFFFFF;

struct redisCmdType {
  std::optional<redisSubcmdType> subCmd;  // none: the command takes no subcommand
  std::uint32_t minArgs = 0;              // arguments after the command name
  std::uint32_t maxArgs = 0;              // kNoMaxArgs: no limit
  // Argument positions from 0 in ascending order, or the single value -1; none: no list.
  std::optional<std::vector<std::int64_t>> digest;
};

// Lower-case command name to its row; 154 commands.
using redisCmdMapType = std::unordered_map<std::string, redisCmdType>;

const redisCmdMapType& RedisCommands();

// The replacer of command names: A-Z become a-z, every other byte stays.
std::string ToLower(std::string_view s);

// The Redis digest flags; 1 from the start. Building the table does not touch them, so a
// value stored before the first look-up stays.
std::atomic<std::uint32_t>& DigestFlags();

}  // namespace qn::core::digest::redis
