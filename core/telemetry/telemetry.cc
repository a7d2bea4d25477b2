/*
 * Implements the sorted point set behind a sample and the helpers that pass samples back to their
 * producer. PointSet keeps its points in name order in the first n_ slots of a vector, and the
 * slots after those are spare specimens. appendSlot hands out a spare or grows the vector, and
 * insertAt rotates that new last slot down into place, so names keep their allocated capacity.
 * Recycle and Reuse move a sample through its return queue.
 */
#include "core/telemetry/telemetry.h"

#include <stdexcept>

namespace qn::core::telemetry {

PointSet& PointSet::operator=(const PointSet& o) {
  if (this == &o) return *this;
  // Clearing first and assigning names into existing slots reuses this set's string capacity
  // rather than copying o's spares.
  clear();
  for (const auto& p : o) {
    Specimen& d = appendSlot();
    d.Name.assign(p.Name);
    d.Value = p.Value;
    d.Type = p.Type;
  }
  return *this;
}

std::size_t PointSet::lowerBound(std::string_view name) const {
  auto it = std::lower_bound(begin(), end(), name, [](const Specimen& p, std::string_view n) {
    // string_view compares bytes as unsigned char, the same order std::string keeps.
    return std::string_view(p.Name) < n;
  });
  return static_cast<std::size_t>(it - begin());
}

const Specimen* PointSet::Find(std::string_view name) const {
  std::size_t i = lowerBound(name);
  return i < n_ && items_[i].Name == name ? &items_[i] : nullptr;
}

const Specimen& PointSet::at(std::string_view name) const {
  if (const Specimen* p = Find(name)) return *p;
  throw std::out_of_range("PointSet::at: no point named " + std::string(name));
}

Specimen& PointSet::appendSlot() {
  if (n_ == items_.size()) items_.emplace_back();
  return items_[n_++];
}

Specimen& PointSet::insertAt(std::size_t pos) {
  // Example: with points a and c, inserting at pos 1 takes slot 2, and rotating [1, 3) brings that
  // slot to index 1 and moves c to 2.
  appendSlot();
  // The slot taken is now the last one: rotated down into place (moves, no copies of names).
  std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(pos),
              items_.begin() + static_cast<std::ptrdiff_t>(n_ - 1),
              items_.begin() + static_cast<std::ptrdiff_t>(n_));
  return items_[pos];
}

bool PointSet::Insert(std::string_view name, double value, uint8_t type) {
  std::size_t pos = n_;
  // A name above the last one is appended without a search; otherwise the last name is not below
  // it, so pos stays below n_ and items_[pos] is valid.
  if (n_ > 0 && !(std::string_view(items_[n_ - 1].Name) < name)) {
    pos = lowerBound(name);
    if (items_[pos].Name == name) return false;
  }
  Specimen& p = pos == n_ ? appendSlot() : insertAt(pos);
  p.Name.assign(name);
  p.Value = value;
  p.Type = type;
  return true;
}

void PointSet::Set(std::string_view name, double value, uint8_t type) {
  if (Insert(name, value, type)) return;
  // Insert fails only when the name is present, so lowerBound lands on it.
  Specimen& p = items_[lowerBound(name)];
  p.Value = value;
  p.Type = type;
}

void PointSet::Reserve(std::size_t n, std::size_t name_bytes) {
  if (items_.size() < n) items_.resize(n);
  for (auto& p : items_) p.Name.reserve(name_bytes);
}

void Recycle(Sample&& s) {
  // Taking the queue out before sending means a queued sample holds no reference to its own queue.
  std::shared_ptr<Chan<Sample>> to = std::move(s.ReturnTo);
  s.ReturnTo.reset();
  if (to) (void)to->TrySend(std::move(s));
}

Sample Reuse(const std::shared_ptr<Chan<Sample>>& spares) {
  Sample s;
  if (spares) (void)spares->TryRecv(s);
  s.Host = 0;
  s.Timestamp = 0;
  s.Points.clear();
  s.ReturnTo = spares;
  return s;
}

void to_json(text::Json& j, const Observation& o) {
  j = text::Json::object();
  j["host"] = o.Host;
  j["name"] = o.Name;
  j["value"] = o.Value;
  j["ts"] = o.Timestamp;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& p : Points) {
    out.push_back(Observation{.Host = Host,
                              .Name = p.Name,
                              .Value = p.Value,
                              .Type = p.Type,
                              .Timestamp = Timestamp,
                              .Rate = 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!digit(s[i])) {
      out.push_back(s[i]);
    } else if (i + 1 == s.size() || !digit(s[i + 1])) {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace qn::core::telemetry
