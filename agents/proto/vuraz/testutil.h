// Shared pieces of the decoder's tests: a debug-level log capture and frame helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/cqltest/cqltest.h"
#include "log/log.h"
#include "log/logtest/logtest.h"

namespace qn::agents::proto::vuraz::testutil {

using cqltest::Body;

// Captures log lines at debug level for the life of the object.
class DebugLog {
 public:
  DebugLog()
      : sink_(std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped)) {
    old_ = log::Writer().GetSink();
    level_ = log::GetLevel();
    log::Writer().SetSink(sink_);
    log::SetLevel(log::kDebug);
  }
  ~DebugLog() {
    log::Writer().SetSink(old_);
    log::SetLevel(level_);
  }
  std::vector<std::string> Take() { return sink_->Take(); }
  // The lines without their "[DEBUG] " tag.
  std::vector<std::string> TakeDebug() {
    std::vector<std::string> out;
    for (auto& l : sink_->Take()) {
      if (l.starts_with("[DEBUG] "))
        out.push_back(l.substr(8));
      else
        out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<log::logtest::CaptureSink> sink_;
  std::shared_ptr<log::Sink> old_;
  int level_;
};

inline Time at(std::int64_t ms) {
  return Time(std::chrono::milliseconds(1'700'000'000'000LL + ms));
}

inline cassaFrame frame(opcodeType op, std::string body, std::uint16_t stream = 1, Time ts = at(0),
                        std::uint8_t version = 4) {
  cassaFrame f;
  f.ts = ts;
  f.body = std::move(body);
  f.stream = stream;
  f.version = version;
  f.opcode = op;
  return f;
}

}  // namespace qn::agents::proto::vuraz::testutil
