// Pending records' response handling and events, the prepared-statement cache and the
// connection state.
#include <algorithm>
#include <mutex>
#include <span>

#include "agents/common/util.h"
#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/internal.h"
#include "agents/queryagent/queryagent.h"
#include "core/digest/vuraz/vuraz.h"
#include "core/ident/ident.h"

namespace qn::agents::proto::vuraz {

using detail::errorText;

// Nanoseconds from request to response, never below 1000. A missing stamp on either side gives
// 1000, and so does a response stamped before its request.
std::int64_t calcDuration(Time req, Time rsp) {
  constexpr std::int64_t kMin = 1000;
  if (req == Time{} || rsp == Time{}) return kMin;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(rsp - req).count();
  return d >= kMin ? d : kMin;
}

// ---------------------------------------------------------------- prepared cache

preparedCache& preparedStatements() {
  // One cache for the whole process, shared by every connection.
  static preparedCache c;
  return c;
}

// Counts the vector's reserved slots plus what each tag's name and value own on the heap.
std::size_t heapBytes(const std::vector<core::digest::Tag>& tags) {
  std::size_t n = tags.capacity() * sizeof(core::digest::Tag);
  for (auto& t : tags) n += heapBytes(t.Name) + heapBytes(t.Value);
  return n;
}

namespace {

// What one entry holds: its id as the map key, the entry (made together with its shared
// pointer's control block), the map node and its bucket, and what the entry owns.
std::size_t entryBytes(std::size_t idLen, const prepStmt& st) {
  // An estimate of one map node: a link pointer, the key string, the value pointer, a cached hash
  // and a bucket pointer.
  constexpr std::size_t kNode = sizeof(void*) + sizeof(std::string) +
                                sizeof(std::shared_ptr<const prepStmt>) + sizeof(std::size_t) +
                                sizeof(void*);
  constexpr std::size_t kControl = 2 * sizeof(void*);
  return kNode + kControl + sizeof(prepStmt) + heapBytes(idLen) + heapBytes(st.verb) +
         heapBytes(st.db) + heapBytes(st.text) + heapBytes(st.fields) + heapBytes(st.partsLen);
}

}  // namespace

// Runs under a shared lock yet still stamps the entry's last use through atomics, so readers can
// run in parallel. A miss stamps nothing. The returned pointer keeps the entry alive even if it is
// evicted meanwhile.
std::shared_ptr<const prepStmt> preparedCache::lookup(std::string_view id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // fetch_add returns the old tick, so +1 is the new tick value.
  it->second->lastUse.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
  return it->second;
}

void preparedCache::store(std::string_view id, std::shared_ptr<prepStmt> st) {
  // An entry whose text is too long keeps no text, placeholder split or field types. With
  // validText false, its executes carry no text. This is done before the lock because the entry is
  // not shared yet.
  if (st->text.size() > kMaxEntryText) {
    st->text.clear();
    st->text.shrink_to_fit();
    st->partsLen.clear();
    st->partsLen.shrink_to_fit();
    st->fields.clear();
    st->fields.shrink_to_fit();
    st->validText = false;
  }
  // Computed after any shrinking, so the byte budget reflects what the entry really holds.
  st->heldBytes = entryBytes(id.size(), *st);
  std::unique_lock<std::shared_mutex> l(mu_);
  st->lastUse.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Adding first and subtracting the replaced entry's bytes keeps held_ right whether the id is
  // new or replaced.
  held_ += st->heldBytes;
  auto it = map_.find(id);
  if (it != map_.end()) {
    held_ -= it->second->heldBytes;
    it->second = std::move(st);
  } else {
    it = map_.emplace(std::string(id), std::move(st)).first;
  }
  // The entry just stored is passed as the one to keep, so it is never evicted by its own
  // insertion.
  if (map_.size() > kMaxEntries || held_ > kMaxHeldBytes) evictLocked(it);
}

// The caller must hold the unique lock. The function stops once both counts are at or below their
// low marks, or when it runs out of other entries. A kept entry that is alone larger than the low
// mark therefore stays.
void preparedCache::evictLocked(entryMap::iterator keep) {
  // Least recently used first, down to the low-water marks so that evictions stay rare.
  std::vector<std::pair<std::uint64_t, entryMap::iterator>> byUse;
  byUse.reserve(map_.size());
  for (auto it = map_.begin(); it != map_.end(); ++it)
    if (it != keep) byUse.emplace_back(it->second->lastUse.load(std::memory_order_relaxed), it);
  std::sort(byUse.begin(), byUse.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [use, it] : byUse) {
    if (map_.size() <= kLowEntries && held_ <= kLowHeldBytes) break;
    held_ -= it->second->heldBytes;
    map_.erase(it);
  }
}

std::size_t preparedCache::size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return map_.size();
}

std::size_t preparedCache::heldBytes() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return held_;
}

void preparedCache::clear() {
  std::unique_lock<std::shared_mutex> l(mu_);
  map_.clear();
  held_ = 0;
}

// Returns the lengths of the text pieces around each '?' marker. Markers inside quoted strings,
// quoted names, $$ blocks and comments are ignored. For "a=? AND b=?" the result is [2, 7, 0]:
// always one more piece than markers. A named marker gives an empty vector.
std::vector<std::int64_t> splitPlaceholders(std::string_view t) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0, i = 0;
  const std::size_t n = t.size();
  auto isNameStart = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  while (i < n) {
    char c = t[i];
    if (c == '\'') {
      auto e = t.find('\'', i + 1);  // '' inside a literal ends and reopens it: same walk
      // An unterminated literal, name, block or comment consumes the rest of the text.
      i = e == std::string_view::npos ? n : e + 1;
    } else if (c == '"') {
      auto e = t.find('"', i + 1);
      i = e == std::string_view::npos ? n : e + 1;
    } else if (c == '$' && i + 1 < n && t[i + 1] == '$') {
      auto e = t.find("$$", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if ((c == '-' && i + 1 < n && t[i + 1] == '-') ||
               (c == '/' && i + 1 < n && t[i + 1] == '/')) {
      auto e = t.find('\n', i + 2);
      i = e == std::string_view::npos ? n : e + 1;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      auto e = t.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == ':' && i + 1 < n && isNameStart(t[i + 1])) {
      return {};  // named markers: values cannot be placed by position
    } else if (c == '?') {
      parts.push_back(static_cast<std::int64_t>(i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  // The piece after the last marker is always pushed, so text without markers yields its full
  // length.
  parts.push_back(static_cast<std::int64_t>(n - start));
  return parts;
}

// ---------------------------------------------------------------- events

namespace {

std::shared_ptr<cqlEvent> newEvent(const CassaConnectionState& c, std::string_view action) {
  auto e = std::make_shared<cqlEvent>();
  e->origin = c.origin;
  e->user = c.user;
  e->action = action;
  return e;
}

// A QUERY-like event from the text bytes (digested in place); none for an empty digest.
std::shared_ptr<cqlEvent> textEvent(const CassaConnectionState& c, std::span<char> bytes) {
  std::string text;
  std::string reason;
  if (samplingEnabled())
    text.assign(bytes.data(), bytes.size());  // before the digester rewrites the bytes
  else
    reason = "sampling-disabled";
  auto d = core::digest::vuraz::CustomDigest(bytes, digestFlags());
  if (d.digest.empty()) return nullptr;
  auto e = newEvent(c, "query");
  e->query = core::ident::IDFromBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(d.digest.data()), d.digest.size()));
  queryagent::ApplyCommentsToSample(text, d.comments);
  e->digest.assign(d.digest);
  e->verb = std::move(d.verb);
  e->tags = std::move(d.tags);
  e->truncated = d.truncated;
  e->text = std::move(text);
  e->textEmptyReason = std::move(reason);
  return e;
}

// Appends each piece, skips its '?' (hence len + 1), then the rendered value for that position.
// With pieces [2, 7, 0] and values x, y this gives "a=" x " AND b=" y. The loop stops once every
// value has been placed and the final piece appended.
std::string rebuild(const prepStmt& st, const std::vector<boundValue>& values) {
  std::string out;
  out.reserve(st.text.size() + values.size() * 8);
  std::size_t off = 0;
  for (std::size_t i = 0; i < st.partsLen.size(); ++i) {
    auto len = static_cast<std::size_t>(st.partsLen[i]);
    out.append(std::string_view(st.text).substr(off, len));
    off += len + 1;
    if (i == values.size()) break;
    out += build(st.fields[i], values[i]);
  }
  return out;
}

template <typename Rec>
void absorbCommon(Rec& rec, const Response& r, CassaConnectionState& c, const char* name) {
  if (auto* res = std::get_if<dtResult>(&r)) {
    rec.rspTs = res->ts;
    rec.warnings = res->warnings;
    if constexpr (!std::is_same_v<Rec, dtBatch>) {
      rec.rowCount = res->rowCount;
      if (res->kind == resultType::kRows) rec.db = res->db;
      if (res->kind == resultType::kSetKeyspace) c.db = res->db;
    }
  } else if (auto* e = std::get_if<dtError>(&r)) {
    rec.rspTs = e->ts;
    // An error response sets only the response time and the error text; row count and warnings
    // keep their previous values.
    rec.errcode = errorText(e->code);
  } else if (detail::debugOn()) {
    log::Debugf("!!!! processResponse {} unexpected type {}: {}", name, typeName(r), literal(r));
  }
}

}  // namespace

std::uint8_t dtQuery::processResponse(const Response& r, CassaConnectionState& c) {
  absorbCommon(*this, r, c, "dtQuery");
  return 0;
}

std::uint8_t dtExecute::processResponse(const Response& r, CassaConnectionState& c) {
  absorbCommon(*this, r, c, "dtExecute");
  return 0;
}

std::uint8_t dtBatch::processResponse(const Response& r, CassaConnectionState& c) {
  absorbCommon(*this, r, c, "dtBatch");
  return 0;
}

// Only a Prepared result is cached, under the server's prepare id. The keyspace falls back to the
// connection's current one. The placeholder split is kept only when it matches the bound fields,
// for example two fields need three pieces. Otherwise executes show the text with its markers.
std::uint8_t dtPrepare::processResponse(const Response& r, CassaConnectionState& c) {
  if (auto* res = std::get_if<dtResult>(&r)) {
    if (res->kind != resultType::kPrepared) {
      log::Debugf("!!!! dtPrepare processResponse kind={}", static_cast<unsigned>(res->kind));
      return 0;
    }
    rspTs = res->ts;
    auto st = std::make_shared<prepStmt>();
    st->queryID = queryID;
    st->verb = verb;
    st->db = res->db.empty() ? c.db : res->db;
    st->validText = validText;
    if (validText) {
      st->text = text;
      if (!res->fields.empty()) {
        auto parts = splitPlaceholders(st->text);
        if (parts.size() == res->fields.size() + 1) {
          st->partsLen = std::move(parts);
          st->partsLen.shrink_to_fit();  // the cache counts what the entry holds
          st->fields = res->fields;
        }
      }
    }
    preparedStatements().store(res->prepareID, std::move(st));
    return 0;
  }
  if (auto* e = std::get_if<dtError>(&r)) {
    rspTs = e->ts;
    errcode = errorText(e->code);
    log::Debugf("!!!! dtPrepare processResponse dtError {}", e->code);
    return 0;
  }
  if (detail::debugOn())
    log::Debugf("!!!! dtPrepare processResponse unexpected type {}: {}", typeName(r), literal(r));
  return 0;
}

// The connection's user changes only on a successful AUTH_SUCCESS for a non-empty user name.
std::uint8_t dtAuthResponse::processResponse(const Response& r, CassaConnectionState& c) {
  auto* ok = std::get_if<dtAuthSuccess>(&r);
  if (ok && ok->ok && !user.empty()) {
    c.user = user;
    log::Debugf("!!!!! procAuthResponse OK user [{}]", detail::escapeCtl(user));
  } else {
    log::Debugf("!!!!! procAuthResponse failure");
  }
  return 1;
}

// Emits at most once, since digesting rewrites the request body. A request never stamped gives no
// event. The keyspace from a Rows result wins over the connection's current one.
void dtQuery::getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) {
  if (req.ts == Time{} || digested) return;
  digested = true;
  auto e = textEvent(c, std::span<char>(req.body.data() + textOff, textLen));
  if (!e) return;
  e->db = db.empty() ? c.db : db;
  e->timestamp = req.ts;
  e->duration = calcDuration(req.ts, rspTs);
  e->rowCount = rowCount;
  e->warnings = warnings;
  e->errcode = errcode;
  out.push_back(std::move(e));
}

void dtPrepare::getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) {
  // A prepare whose text gave no query id (zero) produces no event.
  if (reqTs == Time{} || queryID == 0) return;
  auto e = newEvent(c, "prepare");
  e->query = queryID;
  e->db = c.db;
  e->text = text;
  e->verb = verb;
  e->digest = digest;
  e->tags = tags;
  e->truncated = truncated;
  e->textEmptyReason = textEmptyReason;
  e->errcode = errcode;
  e->timestamp = reqTs;
  e->duration = calcDuration(reqTs, rspTs);
  out.push_back(std::move(e));
}

void dtExecute::getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) {
  // The lookup runs before the timestamp check, so it refreshes the entry's last-use stamp even
  // when no event follows.
  auto st = preparedStatements().lookup(prepareID);
  if (reqTs == Time{}) return;
  auto e = newEvent(c, "execute");
  if (st) {
    e->query = st->queryID;
    e->verb = st->verb;
    e->db = st->db;
    // The text is rebuilt with values when the value count matches the fields; otherwise it is the
    // stored text with its markers. A statement without valid text leaves the event text empty.
    if (st->validText) {
      if (!st->fields.empty() && values.size() == st->fields.size())
        e->text = rebuild(*st, values);
      else
        e->text = st->text;
    }
  } else {
    // A prepare id missing from the cache, never seen or already evicted, still yields an event
    // under a fixed id and verb.
    e->query = common::UnknownPreparedQueryID;
    e->digest = "unknown prepared statement";
    e->verb = "unknown";
    e->db = c.db;
  }
  e->timestamp = reqTs;
  e->duration = calcDuration(reqTs, rspTs);
  e->rowCount = rowCount;
  e->warnings = warnings;
  e->errcode = errcode;
  out.push_back(std::move(e));
}

// Every member shares the whole batch's duration, error and warnings, and none gets a row count.
// Prepared members missing from the cache are skipped. All prepared members come before all text
// members, whatever their order within the batch.
void dtBatch::getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) {
  if (req.ts == Time{} || digested) return;
  digested = true;
  const std::int64_t dur = calcDuration(req.ts, rspTs);
  for (auto id : prepareIDs) {
    auto st = preparedStatements().lookup(id);
    if (!st) continue;
    auto e = newEvent(c, "execute");
    e->query = st->queryID;
    e->verb = st->verb;
    e->db = st->db;
    e->timestamp = req.ts;
    e->duration = dur;
    e->errcode = errcode;
    e->warnings = warnings;
    out.push_back(std::move(e));
  }
  for (auto [off, len] : queries) {
    auto e = textEvent(c, std::span<char>(req.body.data() + off, len));
    if (!e) continue;
    e->db = c.db;
    e->timestamp = req.ts;
    e->duration = dur;
    e->errcode = errcode;
    e->warnings = warnings;
    out.push_back(std::move(e));
  }
}

// ---------------------------------------------------------------- connection state

pendingMap::slot* pendingMap::find(std::uint16_t stream) {
  // The high byte picks a page and the low byte a slot: stream 0x0105 is page 1, slot 5. An
  // unallocated page means nothing is pending there. A returned slot may still hold no record.
  auto& p = pages_[stream >> 8];
  if (!p) return nullptr;
  return &(*p)[stream & 0xFF];
}

pendingMap::slot& pendingMap::at(std::uint16_t stream) {
  auto& p = pages_[stream >> 8];
  // Pages are allocated on first store, so sparse stream ids cost one 256-slot page each.
  if (!p) p = std::make_unique<std::array<slot, 256>>();
  return (*p)[stream & 0xFF];
}

// The record is moved out and its bytes released before its events are built, so the slot is free
// again.
void CassaConnectionState::complete(pendingMap::slot& s, std::vector<EventPtr>& out) {
  auto rec = std::move(s.rec);
  held_ -= s.held;
  pendingEvents.noteRemoved();
  rec->getQueryEvents(*this, out);
}

void CassaConnectionState::storePending(std::uint16_t stream, std::unique_ptr<pendingState> rec,
                                        std::vector<EventPtr>& out) {
  auto& s = pendingEvents.at(stream);
  if (s.rec) complete(s, out);  // the client reused the stream: the old request is unanswered
  s.held = rec->heldBytes();
  held_ += s.held;
  s.rec = std::move(rec);
  s.seq = ++seq_;
  pendingEvents.noteAdded();
  order_.emplace_back(stream, s.seq);
  // Completes the oldest records until the byte budget holds. An age entry is skipped when its
  // slot was answered or reused, which is detected by a sequence mismatch. If the new record alone
  // exceeds the budget, it is completed too.
  while (held_ > kMaxHeldBytes && !order_.empty()) {
    auto [st, seq] = order_.front();
    order_.pop_front();
    auto* old = pendingEvents.find(st);
    if (old && old->rec && old->seq == seq) complete(*old, out);
  }
  // Answered requests leave stale age entries behind. For example, with 10 pending records,
  // compaction starts once there are more than 84 entries.
  if (order_.size() > 2 * pendingEvents.size() + 64) {
    // Drop the entries of records already answered, keeping the age order.
    std::deque<std::pair<std::uint16_t, std::uint64_t>> live;
    for (auto& e : order_) {
      auto* sl = pendingEvents.find(e.first);
      if (sl && sl->rec && sl->seq == e.second) live.push_back(e);
    }
    order_.swap(live);
  }
}

// The age entry is left in order_; the sequence check and compaction discard it later.
std::unique_ptr<pendingState> CassaConnectionState::takePending(std::uint16_t stream) {
  auto* s = pendingEvents.find(stream);
  if (!s || !s->rec) return nullptr;
  held_ -= s->held;
  pendingEvents.noteRemoved();
  return std::move(s->rec);
}

void CassaConnectionState::clearConnection(std::vector<EventPtr>& out) {
  // Oldest first, so the events keep the order of their requests.
  std::vector<std::pair<std::uint64_t, std::uint16_t>> live;
  pendingEvents.forEach(
      [&](std::uint16_t st, const pendingMap::slot& s) { live.emplace_back(s.seq, st); });
  std::sort(live.begin(), live.end());
  // Sorting by sequence number gives the oldest request first.
  for (auto [seq, st] : live) complete(*pendingEvents.find(st), out);
  order_.clear();
}

void CassaConnectionState::sendEvents(std::vector<EventPtr>& evs) {
  for (auto& e : evs)
    if (Events.TrySend(std::move(e)) != ChanStatus::kOk) ++dropped_;
  evs.clear();
}

}  // namespace qn::agents::proto::vuraz
