// Top-N reduction of size values and the cleaning of object names into metric components.
#include <algorithm>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "core/telemetry/telemetry.h"

namespace qn::agents::metricagent {
namespace {

// Bucket for everything left unranked. An input entry already named "other" can be ranked itself
// and then absorbs the rest.
constexpr std::string_view kOther = "other";

// Higher values first, equal values by name in ascending byte order.
bool ranksBefore(const sizeData& a, const sizeData& b) {
  if (a.size != b.size) return a.size > b.size;
  return a.name < b.name;
}

// Keeps a list sorted by ranksBefore while visiting in map order. For a = 5, b = 3, c = 4, d = 6
// with n = 2: the list becomes [a, b]; c pushes out b (other = 3); d pushes out c (other = 7). The
// result is d = 6, a = 5, other = 7.
std::map<std::string, double> topOf(const std::map<std::string, double>& values, int64_t n) {
  if (values.empty()) return values;
  double other = 0;
  std::map<std::string, double> out;
  // With no slots, every positive value is summed into "other" and nothing keeps its name.
  if (n <= 0) {
    for (const auto& [name, v] : values)
      if (v > 0) other += v;
    if (other > 0) out.emplace(kOther, other);
    return out;
  }
  // The ranked slots, best first; never longer than n (nor than the map).
  std::vector<sizeData> ranked;
  const auto slots = static_cast<uint64_t>(n);
  for (const auto& [name, v] : values) {
    // Written as !(v > 0) so zero, negative and NaN values are all dropped.
    if (!(v > 0)) continue;
    sizeData e{name, v};
    bool room = ranked.size() < slots;
    // An empty name is never ranked; its value always goes to "other".
    if (name.empty() || (!room && !ranksBefore(e, ranked.back()))) {
      other += v;
      continue;
    }
    if (!room) {
      other += ranked.back().size;
      ranked.pop_back();
    }
    // upper_bound keeps the list sorted, so back() is always the weakest ranked entry.
    ranked.insert(std::upper_bound(ranked.begin(), ranked.end(), e, ranksBefore), std::move(e));
  }
  for (auto& e : ranked) out[e.name] = e.size;
  // += adds the rest onto a ranked "other" instead of replacing it.
  if (other > 0) out[std::string(kOther)] += other;
  return out;
}

}  // namespace

std::map<std::string, double> GetTopFloat(
    const std::map<std::string, double>& values,
    const std::function<std::string(const std::string&)>& rename, int64_t n) {
  if (!rename) return topOf(values, n);
  std::map<std::string, double> renamed;
  for (const auto& [name, v] : values)
    if (v > 0) renamed[rename(name)] += v;
  return topOf(renamed, n);
}

std::string ObjectNameToMetricComponent(std::string_view text) {
  return ObjectNameToMetricComponent(text, dbagent::Options().digest_metrics);
}

std::string ObjectNameToMetricComponent(std::string_view text, bool digest_numbers) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kBlank);
  text = b == std::string_view::npos ? std::string_view() : text.substr(b);
  // For all-blank input the text is already empty, and npos + 1 wraps to 0, so the substring stays
  // empty.
  text = text.substr(0, text.find_last_not_of(kBlank) + 1);
  std::string out = core::telemetry::ScrubMetricNameComponent(text);
  if (digest_numbers) out = core::telemetry::DigestNumbers(out);
  // The component is never empty: blank or fully scrubbed names become "_".
  if (out.empty()) out = "_";
  return out;
}

}  // namespace qn::agents::metricagent
