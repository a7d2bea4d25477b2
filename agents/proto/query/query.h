// One captured query event, as a protocol decoder produces it and the query-sample path reads
// it. The CQL decoder's event implements it; its accessors return views of the event's own
// texts, valid while the event lives. Events are complete when handed out and never change,
// so any thread may read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "core/digest/digest.h"

namespace qn::agents::proto::query {

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual std::string_view Action() const = 0;
  virtual std::uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual std::uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual std::uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<core::digest::Tag>& Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual Time Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual std::uint32_t Warnings() const = 0;
};

}  // namespace qn::agents::proto::query
