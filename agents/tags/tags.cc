#include "agents/tags/tags.h"

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::tags {
namespace {

bool allowedByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

bool cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// The length of the valid UTF-8 character at the start of s (s not empty, s[0] >= 0x80),
// or 1 when s does not start with one (a lone byte stands for itself).
size_t charLen(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n = s.size();
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(b(1)) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return n >= 3 && cont(b(1), lo, hi) && cont(b(2)) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return n >= 4 && cont(b(1), lo, hi) && cont(b(2)) && cont(b(3)) ? 4 : 1;
  }
  return 1;
}

bool mirrorMode(const std::string& mode) { return mode == "mirror"; }

// "[{k1 v1} {k2 v2}]".
std::string listText(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    out += '{' + tags[i].Key + ' ' + tags[i].Value + '}';
  }
  out += ']';
  return out;
}

// Whether the cleaned list (one tag per key) is the set last sent.
bool sameSet(const std::vector<Tag>& now, const std::vector<Tag>& last) {
  if (now.size() != last.size()) return false;
  std::map<std::string_view, std::string_view> idx;
  for (const auto& t : now) idx.emplace(t.Key, t.Value);
  for (const auto& t : last) {
    auto it = idx.find(t.Key);
    if (it == idx.end() || it->second != t.Value) return false;
  }
  return true;
}

}  // namespace

std::string CleanTagText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += allowedByte(c) ? static_cast<char>(c) : '_';
      ++i;
    } else {
      out += '_';  // every character beyond ASCII is outside the set
      i += charLen(s.substr(i));
    }
  }
  return out;
}

std::vector<Tag> CleanupTagNameValue(const std::vector<Tag>& tags) {
  std::map<std::string, std::string> byKey;
  for (const auto& t : tags) {
    std::string key = CleanTagText(t.Key);
    if (key.empty()) continue;
    std::string value = CleanTagText(t.Value);
    std::string& cur = byKey[key];
    if (value >= cur) cur = std::move(value);
  }
  std::vector<Tag> out;
  out.reserve(byKey.size());
  for (auto& [k, v] : byKey) out.push_back(Tag{k, std::move(v)});
  return out;
}

namespace detail {

tagSyncer::tagSyncer(uint64_t host, std::shared_ptr<core::polytick::Subscriber> subs,
                     ApiClient* client, const std::string& mode)
    : hostID_(host), subs_(std::move(subs)), apiClient_(client), mirror_(mirrorMode(mode)) {}

bool tagSyncer::enter(const std::string& name, bool& active) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sources_.find(name);
  if (it != sources_.end()) {
    active = it->second;
    return false;
  }
  sources_[name] = true;
  return true;
}

std::shared_ptr<Chan<TagsPayload>> tagSyncer::AddSource(const std::string& name) {
  bool active = false;
  if (!enter(name, active)) log::Fatalln("tag source", name, "already registered:", active);
  auto ch = std::make_shared<Chan<TagsPayload>>(1);
  auto self = shared_from_this();
  Go("tagSource", [self, ch, name] {
    while (auto p = ch->Recv()) self->store(name, *p);
    self->sourceClosed(name);
  });
  return ch;
}

void tagSyncer::store(const std::string& name, const TagsPayload& p) {
  TagsPayload cleaned{CleanupTagNameValue(p.Additions), std::nullopt};
  std::lock_guard<std::mutex> l(mu_);
  tags_[name] = std::move(cleaned);
}

void tagSyncer::sourceClosed(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tags_.find(name);
  if (it == tags_.end() || it->second.Additions.empty()) {
    // Nothing of it counts: forget it, so it may be registered again.
    sources_.erase(name);
    tags_.erase(name);
  } else {
    sources_[name] = false;  // its tags keep counting
  }
}

void tagSyncer::syncOnce() {
  std::vector<Tag> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (tags_.empty()) return;
    // Mirror mode waits for every source: a partial set would remove the others' tags.
    if (mirror_ && tags_.size() < sources_.size()) return;
    for (const auto& [name, p] : tags_)
      all.insert(all.end(), p.Additions.begin(), p.Additions.end());
  }
  std::vector<Tag> cleaned = CleanupTagNameValue(all);
  // An empty set before anything was sent counts as equal: an empty set is never sent first.
  if (sameSet(cleaned, lastSent_)) return;
  std::optional<std::vector<std::string>> removals;
  if (mirror_) removals = std::vector<std::string>{"*"};
  Status st = apiClient_->ModifyTags(hostID_, cleaned, removals);
  if (!st) {
    // The last sent set stays as it was, so the next 60th tick tries again.
    log::Warnln("can't update tags:", st.error());
    return;
  }
  log::Println("updated tags to", listText(cleaned));
  lastSent_ = std::move(cleaned);
}

void tagSyncer::loop() {
  while (subs_->C().Recv()) syncOnce();
  subs_->Unsubscribe();
  finished_.Close();
}

}  // namespace detail

std::shared_ptr<Syncer> NewSyncer(uint64_t host, std::shared_ptr<core::polytick::Subscriber> subs,
                                  ApiClient* client, const std::string& mode) {
  subs->SetPeriod(60, 0);
  auto s = std::make_shared<detail::tagSyncer>(host, std::move(subs), client, mode);
  Go("TagSyncer", [s] { s->loop(); });
  return s;
}

}  // namespace qn::agents::tags
