#include "base/gob/gob.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace qn::gob {

namespace {

bool builtin(TypeId id) { return id >= kBool && id <= kInterface; }

}  // namespace

// ---- Reader ----

Reader::Reader(ReadFn read, size_t buffer_size)
    : read_(std::move(read)), buf_(new char[buffer_size]), cap_(buffer_size) {}

Status Reader::fill() {
  QN_ASSIGN_OR_RETURN(size_t n, read_(buf_.get(), cap_));
  pos_ = 0;
  end_ = std::min(n, cap_);
  return Ok();
}

Result<size_t> Reader::Read(char* p, size_t n) {
  if (n == 0) return 0;
  if (pos_ == end_) {
    if (n >= cap_) return read_(p, n);
    QN_TRY(fill());
    if (end_ == 0) return 0;
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(p, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

Result<int> Reader::Byte() {
  if (pos_ == end_) {
    QN_TRY(fill());
    if (end_ == 0) return -1;
  }
  return static_cast<uint8_t>(buf_[pos_++]);
}

Reader::ReadFn MemorySource(std::string_view data, size_t step) {
  auto at = std::make_shared<size_t>(0);
  return [data, step, at](char* p, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, data.size() - *at});
    std::memcpy(p, data.data() + *at, k);
    *at += k;
    return k;
  };
}

// ---- Messages ----

Error Decoder::Fail(std::string_view what) const {
  return Error(fmt::format("gob: {} at offset {}", what, Offset()));
}

Status Decoder::readMessage(bool eof_ok) {
  const uint64_t at = stream_pos_;
  QN_ASSIGN_OR_RETURN(int b, r_.Byte());
  if (b < 0) {
    if (eof_ok) return Err("EOF");
    return Errf("gob: unexpected EOF at offset {}", at);
  }
  ++stream_pos_;
  uint64_t len = static_cast<uint64_t>(b);
  if (b >= 0x80) {
    const int n = 256 - b;
    if (n > 8) return Errf("gob: bad message length at offset {}", at);
    len = 0;
    for (int i = 0; i < n; ++i) {
      QN_ASSIGN_OR_RETURN(int c, r_.Byte());
      if (c < 0) return Errf("gob: unexpected EOF in a message length at offset {}", at);
      ++stream_pos_;
      len = (len << 8) | static_cast<uint64_t>(c);
    }
  }
  if (len == 0) return Errf("gob: empty message at offset {}", at);
  if (len > kMaxMessageBytes)
    return Errf("gob: message of {} bytes at offset {} exceeds the limit of {} bytes", len, at,
                kMaxMessageBytes);
  msg_.clear();
  pos_ = 0;
  msg_start_ = stream_pos_;
  // The buffer grows with what arrives, so a large declared length costs nothing until
  // its bytes are there.
  size_t have = 0;
  while (have < len) {
    msg_.resize(std::min<size_t>(len, have + std::max(have, kGrowChunk)));
    while (have < msg_.size()) {
      QN_ASSIGN_OR_RETURN(size_t n, r_.Read(msg_.data() + have, msg_.size() - have));
      if (n == 0) {
        msg_.resize(have);
        return Errf("gob: unexpected EOF after {} of {} bytes of the message at offset {}", have,
                    len, at);
      }
      have += n;
      stream_pos_ += n;
    }
  }
  return Ok();
}

// ---- Primitive reads ----

Result<uint64_t> Decoder::uintSlow() {
  if (pos_ >= msg_.size()) return Err(Fail("unexpected end of message"));
  const uint8_t b = static_cast<uint8_t>(msg_[pos_]);
  if (b < 0x80) {
    ++pos_;
    return b;
  }
  const size_t n = 256 - b;
  if (n > 8) return Err(Fail("invalid unsigned integer"));
  if (Left() < n + 1) return Err(Fail("unexpected end of message"));
  uint64_t v = 0;
  for (size_t i = 1; i <= n; ++i) v = (v << 8) | static_cast<uint8_t>(msg_[pos_ + i]);
  pos_ += n + 1;
  return v;
}

Result<int64_t> Decoder::Int() {
  QN_ASSIGN_OR_RETURN(uint64_t u, Uint());
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

Result<double> Decoder::Float() {
  QN_ASSIGN_OR_RETURN(uint64_t u, Uint());
  u = __builtin_bswap64(u);
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

Result<std::string_view> Decoder::Bytes() {
  QN_ASSIGN_OR_RETURN(uint64_t n, Uint());
  if (n > Left())
    return Err(
        Fail(fmt::format("byte count {} exceeds the {} bytes left in the message", n, Left())));
  std::string_view v(msg_.data() + pos_, n);
  pos_ += n;
  return v;
}

Status Decoder::SkipBytes(size_t n) {
  if (n > Left())
    return Err(Fail(fmt::format("length {} exceeds the {} bytes left in the message", n, Left())));
  pos_ += n;
  return Ok();
}

Result<uint64_t> Decoder::Count(TypeId elem) {
  QN_ASSIGN_OR_RETURN(uint64_t n, Uint());
  // Elements that may hold an interface value of a new type may continue in later messages.
  if (n > Left() && !mayContinue(elem))
    return Err(Fail(fmt::format("count {} exceeds the {} bytes left in the message", n, Left())));
  return n;
}

// ---- Types ----

const WireType* Decoder::Type(TypeId id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

namespace {

// Walks the fields of a record value in a type definition: f(field number) reads each one.
template <typename D, typename F>
Status walkFields(D& d, int nfields, F&& f) {
  int64_t field = -1;
  for (;;) {
    QN_ASSIGN_OR_RETURN(uint64_t delta, d.Uint());
    if (delta == 0) return Ok();
    if (delta >= static_cast<uint64_t>(nfields - field))
      return Err(d.Fail("bad field number in a type definition"));
    field += static_cast<int64_t>(delta);
    QN_TRY(f(static_cast<int>(field)));
  }
}

template <typename D>
Result<TypeId> readTypeId(D& d) {
  QN_ASSIGN_OR_RETURN(int64_t v, d.Int());
  if (v < std::numeric_limits<TypeId>::min() || v > std::numeric_limits<TypeId>::max())
    return Err(d.Fail(fmt::format("type ID {} out of range in a type definition", v)));
  return static_cast<TypeId>(v);
}

// The types a value of w is made of, pushed onto todo (for walks over the type graph).
void pushParts(const WireType& w, std::vector<TypeId>& todo) {
  switch (w.kind) {
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice:
      todo.push_back(w.elem);
      break;
    case WireType::Kind::kMap:
      todo.push_back(w.key);
      todo.push_back(w.elem);
      break;
    case WireType::Kind::kStruct:
      for (const auto& f : w.fields) todo.push_back(f.id);
      break;
    case WireType::Kind::kEncoded:
      break;
  }
}

}  // namespace

namespace {

size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// What one definition holds in memory, its entry in the type table included (about two
// pointers and a hash beside the record).
size_t heldBy(const WireType& w) {
  size_t n = sizeof(WireType) + sizeof(TypeId) + 4 * sizeof(void*) + heapBytes(w.name) +
             w.fields.capacity() * sizeof(WireField);
  for (const WireField& f : w.fields) n += heapBytes(f.name);
  return n;
}

}  // namespace

Error Decoder::heldFault() const {
  return Fail(fmt::format("type definitions hold more than {} bytes", kMaxTypeHeldBytes));
}

Status Decoder::define(TypeId id, size_t start) {
  if (id < kFirstUserId) return Err(Fail(fmt::format("definition of reserved type ID {}", id)));
  if (types_.count(id)) return Err(Fail(fmt::format("type ID {} defined twice", id)));
  if (types_.size() >= kMaxTypes)
    return Err(Fail(fmt::format("more than {} type definitions", kMaxTypes)));

  WireType w;
  bool kind_seen = false;
  auto common = [&](int f) -> Status {  // CommonType: Name, Id
    return walkFields(*this, 2, [&](int g) -> Status {
      if (g == 0) {
        QN_ASSIGN_OR_RETURN(auto name, Bytes());
        if (f >= 0) w.name.assign(name);
      } else {
        QN_TRY(Int());
      }
      return Ok();
    });
  };
  QN_TRY(walkFields(*this, 7, [&](int kind) -> Status {
    if (kind_seen) return Err(Fail(fmt::format("type ID {} defined as two kinds", id)));
    kind_seen = true;
    switch (kind) {
      case 0:  // array: CommonType, Elem, Len
        w.kind = WireType::Kind::kArray;
        return walkFields(*this, 3, [&](int f) -> Status {
          if (f == 0) return common(f);
          if (f == 1) {
            QN_ASSIGN_OR_RETURN(w.elem, readTypeId(*this));
            return Ok();
          }
          QN_ASSIGN_OR_RETURN(w.len, Int());
          if (w.len < 0) return Err(Fail(fmt::format("negative array length in type ID {}", id)));
          return Ok();
        });
      case 1:  // slice: CommonType, Elem
        w.kind = WireType::Kind::kSlice;
        return walkFields(*this, 2, [&](int f) -> Status {
          if (f == 0) return common(f);
          QN_ASSIGN_OR_RETURN(w.elem, readTypeId(*this));
          return Ok();
        });
      case 2:  // struct: CommonType, Field []*fieldType{Name, Id}
        w.kind = WireType::Kind::kStruct;
        return walkFields(*this, 2, [&](int f) -> Status {
          if (f == 0) return common(f);
          QN_ASSIGN_OR_RETURN(uint64_t n, Uint());
          if (n > Left()) return Err(Fail(fmt::format("field count {} exceeds the message", n)));
          // A field takes at least one byte of its definition: a count past what the
          // definition limit leaves is refused before anything is reserved for it.
          const size_t used = type_bytes_ + (pos_ - start);
          if (used > kMaxTypeBytes)
            return Err(Fail(fmt::format("type definitions exceed {} bytes", kMaxTypeBytes)));
          if (n > kMaxTypeBytes - used)
            return Err(Fail(fmt::format(
                "field count {} exceeds the type definition limit of {} bytes", n, kMaxTypeBytes)));
          w.fields.clear();
          // Room for no more fields than the held limit leaves; past it the definition is
          // refused as its fields arrive.
          const size_t left = kMaxTypeHeldBytes - std::min(type_held_, kMaxTypeHeldBytes);
          w.fields.reserve(std::min<uint64_t>(n, left / sizeof(WireField)));
          size_t names = 0;  // the fields' names' bytes held outside the list
          for (uint64_t i = 0; i < n; ++i) {
            WireField wf;
            QN_TRY(walkFields(*this, 2, [&](int g) -> Status {
              if (g == 0) {
                QN_ASSIGN_OR_RETURN(auto name, Bytes());
                wf.name.assign(name);
                return Ok();
              }
              QN_ASSIGN_OR_RETURN(wf.id, readTypeId(*this));
              return Ok();
            }));
            names += heapBytes(wf.name);
            w.fields.push_back(std::move(wf));
            if (names + w.fields.capacity() * sizeof(WireField) > left)
              return Err(heldFault());
          }
          return Ok();
        });
      case 3:  // map: CommonType, Key, Elem
        w.kind = WireType::Kind::kMap;
        return walkFields(*this, 3, [&](int f) -> Status {
          if (f == 0) return common(f);
          QN_ASSIGN_OR_RETURN(TypeId t, readTypeId(*this));
          (f == 1 ? w.key : w.elem) = t;
          return Ok();
        });
      default:  // GobEncoder, BinaryMarshaler, TextMarshaler: CommonType; values are bytes
        w.kind = WireType::Kind::kEncoded;
        return walkFields(*this, 1, [&](int f) -> Status { return common(f); });
    }
  }));
  if (!kind_seen) return Err(Fail(fmt::format("empty definition of type ID {}", id)));
  type_bytes_ += pos_ - start;
  if (type_bytes_ > kMaxTypeBytes)
    return Err(Fail(fmt::format("type definitions exceed {} bytes", kMaxTypeBytes)));
  type_held_ += heldBy(w);
  if (type_held_ > kMaxTypeHeldBytes) return Err(heldFault());
  types_.emplace(id, std::move(w));
  return Ok();
}

Result<TypeId> Decoder::typeSequence(bool in_interface, bool first_eof_ok) {
  bool first = true;
  for (;;) {
    if (Left() == 0) {
      // Go's encoder writes an interface value's type ID, or its first definition, in the
      // message of the name; the value goes on in the next message only after a
      // definition that ended its own.
      if (first && in_interface)
        return Err(Fail("unexpected end of message in an interface value"));
      QN_TRY(readMessage(first && first_eof_ok));
    }
    const size_t start = pos_;
    QN_ASSIGN_OR_RETURN(int64_t id, Int());
    if (id > 0) {
      if (id > std::numeric_limits<TypeId>::max())
        return Err(Fail(fmt::format("type ID {} out of range", id)));
      return static_cast<TypeId>(id);
    }
    if (id == 0 || id < -static_cast<int64_t>(std::numeric_limits<TypeId>::max()))
      return Err(Fail(fmt::format("type ID {} out of range", id)));
    QN_TRY(define(static_cast<TypeId>(-id), start));
    if (Left() > 0) {
      if (!in_interface) return Err(Fail("extra data after a type definition"));
      QN_TRY(Uint());  // the length of the next definition or value: not needed
    }
    first = false;
  }
}

Status Decoder::resolve(TypeId id) {
  if (builtin(id)) return Ok();
  if (auto it = resolved_.find(id); it != resolved_.end()) return Ok();
  std::vector<TypeId> todo{id};
  std::unordered_set<TypeId> seen;
  while (!todo.empty()) {
    TypeId t = todo.back();
    todo.pop_back();
    if (builtin(t) || resolved_.count(t) || !seen.insert(t).second) continue;
    const WireType* w = Type(t);
    if (!w) {
      if (t == id) return Err(Fail(fmt::format("type ID {} not defined", t)));
      return Err(Fail(fmt::format("type ID {} refers to type ID {}, not defined", id, t)));
    }
    pushParts(*w, todo);
  }
  for (TypeId t : seen) resolved_[t] = true;
  return Ok();
}

bool Decoder::mayContinue(TypeId id) {
  if (id == kInterface) return true;
  if (builtin(id)) return false;
  if (auto it = continues_.find(id); it != continues_.end()) return it->second;
  std::vector<TypeId> todo{id};
  std::unordered_set<TypeId> seen;
  bool found = false;
  while (!todo.empty() && !found) {
    TypeId t = todo.back();
    todo.pop_back();
    if (t == kInterface) found = true;
    if (builtin(t) || !seen.insert(t).second) continue;
    if (auto it = continues_.find(t); it != continues_.end()) {
      found = found || it->second;
      continue;
    }
    const WireType* w = Type(t);
    if (!w) continue;
    pushParts(*w, todo);
  }
  continues_[id] = found;
  return found;
}

// ---- Values ----

Result<TypeId> Decoder::NextValue() {
  // Whatever a previous value left in its message is not part of the next one.
  msg_.clear();
  pos_ = 0;
  msg_start_ = stream_pos_;
  QN_ASSIGN_OR_RETURN(TypeId id, typeSequence(false, true));
  QN_TRY(resolve(id));
  return id;
}

Result<Decoder::InterfaceHead> Decoder::Interface() {
  QN_ASSIGN_OR_RETURN(auto name, Bytes());
  if (name.empty()) return InterfaceHead{};
  QN_ASSIGN_OR_RETURN(TypeId id, typeSequence(true, false));
  QN_TRY(resolve(id));
  QN_ASSIGN_OR_RETURN(uint64_t n, Uint());
  if (n > Left())
    return Err(
        Fail(fmt::format("interface value of {} bytes exceeds the {} bytes left", n, Left())));
  return InterfaceHead{id, static_cast<size_t>(n)};
}

Status Decoder::Skip(TypeId id) { return skip(id, nullptr); }

Status Decoder::SkipContents(const InterfaceHead& head) {
  if (head.id == 0) return Ok();
  return skip(0, &head);
}

Status Decoder::skip(TypeId id, const InterfaceHead* head) {
  struct Frame {
    const WireType* t;  // null: the contents of an interface value
    int64_t field;      // struct: the current field number
    uint64_t left;      // array, slice: elements; map: keys and elements
    // Interface contents: the stream offset they begin at, the number of types defined then
    // and the byte length their head gave.
    uint64_t start;
    size_t types;
    size_t len;
  };
  std::vector<Frame> stack;
  TypeId next = id;
  bool pending = true;
  // The contents of an interface value are walked by their type, so that definitions inside
  // them (and the messages they move the value on to) are taken in on the way.
  auto enter = [&](const InterfaceHead& h) -> Status {
    if (stack.size() >= kMaxDepth)
      return Err(Fail(fmt::format("values nested deeper than {} levels", kMaxDepth)));
    stack.push_back(Frame{nullptr, 0, 0, Offset(), types_.size(), h.len});
    next = h.id;
    // A value of any type but a record comes as a record of one field: a zero delta first.
    if (const WireType* t = Type(h.id); !t || t->kind != WireType::Kind::kStruct) {
      QN_ASSIGN_OR_RETURN(uint64_t delta, Uint());
      if (delta != 0) return Err(Fail("non-zero field delta before an interface value"));
    }
    return Ok();
  };
  if (head) QN_TRY(enter(*head));
  for (;;) {
    if (pending) {
      pending = false;
      switch (next) {
        case kBool:
        case kInt:
        case kUint:
        case kFloat:
          QN_TRY(Uint());
          break;
        case kComplex:
          QN_TRY(Uint());
          QN_TRY(Uint());
          break;
        case kBytes:
        case kString:
          QN_TRY(Bytes());
          break;
        case kInterface: {
          QN_ASSIGN_OR_RETURN(auto h, Interface());
          if (h.id == 0) break;
          QN_TRY(enter(h));
          pending = true;
          continue;
        }
        default: {
          const WireType* t = Type(next);
          if (!t) return Err(Fail(fmt::format("type ID {} not defined", next)));
          if (t->kind == WireType::Kind::kEncoded) {
            QN_TRY(Bytes());
            break;
          }
          if (stack.size() >= kMaxDepth)
            return Err(Fail(fmt::format("values nested deeper than {} levels", kMaxDepth)));
          Frame f{t, -1, 0, 0, 0, 0};
          if (t->kind == WireType::Kind::kMap) {
            QN_ASSIGN_OR_RETURN(uint64_t n, Count(next));
            if (n > std::numeric_limits<uint64_t>::max() / 2)
              return Err(Fail(fmt::format("map count {} out of range", n)));
            f.left = 2 * n;
          } else if (t->kind != WireType::Kind::kStruct) {
            QN_ASSIGN_OR_RETURN(f.left, Count(t->elem));
            if (t->kind == WireType::Kind::kArray && f.left != static_cast<uint64_t>(t->len))
              return Err(Fail(fmt::format("array of {} elements for type ID {} of length {}",
                                          f.left, next, t->len)));
          }
          stack.push_back(f);
          break;
        }
      }
    }
    if (stack.empty()) return Ok();
    Frame& f = stack.back();
    if (!f.t) {
      // Without a definition inside, the contents lie in this message and their length is
      // known: what the walk left of it is passed over. With one, the length covered only
      // the part before it.
      if (types_.size() == f.types) {
        const uint64_t used = Offset() - f.start;
        if (used > f.len)
          return Err(
              Fail(fmt::format("interface value longer than its length of {} bytes", f.len)));
        QN_TRY(SkipBytes(static_cast<size_t>(f.len - used)));
      }
      stack.pop_back();
      continue;
    }
    switch (f.t->kind) {
      case WireType::Kind::kStruct: {
        QN_ASSIGN_OR_RETURN(uint64_t delta, Uint());
        if (delta == 0) {
          stack.pop_back();
          continue;
        }
        const auto nfields = static_cast<int64_t>(f.t->fields.size());
        if (delta >= static_cast<uint64_t>(nfields - f.field))
          return Err(Fail(fmt::format("bad field delta {} after field {} of a record of {}", delta,
                                      f.field, nfields)));
        f.field += static_cast<int64_t>(delta);
        next = f.t->fields[static_cast<size_t>(f.field)].id;
        pending = true;
        break;
      }
      case WireType::Kind::kMap:
        if (f.left == 0) {
          stack.pop_back();
          continue;
        }
        next = (f.left % 2 == 0) ? f.t->key : f.t->elem;
        --f.left;
        pending = true;
        break;
      default:  // array, slice
        if (f.left == 0) {
          stack.pop_back();
          continue;
        }
        next = f.t->elem;
        --f.left;
        pending = true;
        break;
    }
  }
}

Result<std::vector<int>> Decoder::MatchFields(TypeId id, std::span<const std::string_view> names,
                                              std::string_view local) const {
  const WireType* t = Type(id);
  if (!t || t->kind != WireType::Kind::kStruct)
    return Err(Fail(fmt::format("type ID {} is not a record, want {}", id, local)));
  std::vector<int> m(t->fields.size(), -1);
  for (size_t i = 0; i < t->fields.size(); ++i)
    for (size_t j = 0; j < names.size(); ++j)
      if (t->fields[i].name == names[j]) {
        m[i] = static_cast<int>(j);
        break;
      }
  return m;
}

}  // namespace qn::gob
