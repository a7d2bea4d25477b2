/*
 * Counts consecutive observations with concurrency of at least 100 and reports a fault from the
 * 60th such observation on.
 */
#include "faultwatch/detector/pile_up/pile_up.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace qn::faultwatch::detector::pile_up {

namespace {
constexpr double kConcurrencyThreshold = 100;
constexpr int64_t kMinRun = 60;
constexpr char kName[] = "pile-up";
}  // namespace

std::optional<Fault> Detector::Update(double /*throughput*/, double concurrency) {
  // Written so that NaN ends the run too.
  if (!(concurrency >= kConcurrencyThreshold)) {
    time_over_threshold_ = 0;
    return std::nullopt;
  }
  ++time_over_threshold_;
  if (time_over_threshold_ < kMinRun) return std::nullopt;
  Fault f;
  f.Detector = kName;
  // Concurrency 250.5 gives severity 25.05.
  f.Severity = concurrency / 10;
  f.Duration = 0;
  // The doubled braces print a literal {c: ...} around the formatted value.
  f.Diagnostics = fmt::format("{} {{c: {}}}", kName, text::FormatFixed(concurrency));
  return f;
}

}  // namespace qn::faultwatch::detector::pile_up
