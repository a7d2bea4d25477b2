// Test helper: a log sink that keeps the lines written to it.
//
// Install it with log::Writer().SetSink(...) (and put the earlier sink back afterwards).
// Lines are kept whole, or, for a Stripped sink, from their level tag on ("[WARN] text")
// with the " pid[N]" part and the final newline taken out, so tests can compare texts.
// Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace qn::log::logtest {

class CaptureSink : public Sink {
 public:
  enum Form { kWhole, kStripped };
  explicit CaptureSink(Form form = kWhole) : form_(form) {}

  void Write(std::string_view line) override {
    std::string s(line);
    if (form_ == kStripped) {
      s.erase(0, std::min(s.find('['), s.size()));
      auto p = s.find(" pid[");
      if (p != std::string::npos) s.erase(p, s.find("] ", p) + 1 - p);
      if (!s.empty() && s.back() == '\n') s.pop_back();
    }
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(s));
  }
  // The lines so far, forgetting them.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  const Form form_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qn::log::logtest
