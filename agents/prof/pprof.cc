/*
 * Encodes a pprof Profile message by hand, using protocol-buffer wire rules, and gzips it. Builder
 * methods fill tables in memory: strings get indexes into one string table, functions and
 * locations get ids from 1, and samples hold location ids and values. Encode walks these tables
 * once and writes each entry as a length-delimited field of the Profile message, using Wire for
 * varints and nested messages. EncodeGzip compresses the result. Ids handed out earlier stay valid
 * because entries are only appended.
 */
#include "agents/prof/pprof.h"

#include "api-client/request.h"

#include <zlib.h>

#include <cstring>

namespace qn::agents::prof {
namespace {

// Protocol-buffer wire encoding: varints and length-delimited fields.
class Wire {
 public:
  // Seven bits go in each byte, lowest first, with the top bit set on every byte but the last; 300
  // becomes 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // This is the key of a field: field 2 with wire type 2 (length-delimited) gives the single byte
  // 0x12.
  void Tag(int field, int wire_type) { Varint((static_cast<uint64_t>(field) << 3) | wire_type); }
  // A varint field; zero values are left out, as proto3 writes them.
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  // A negative value is written as its two's-complement bit pattern, so -1 takes ten bytes, as
  // protocol buffers encode int64.
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view b) {
    Tag(field, 2);
    Varint(b.size());
    out_.append(b);
  }
  template <typename T>
  void Packed(int field, const std::vector<T>& vs) {
    // All values go as varints inside one length-delimited field; an empty vector writes nothing.
    if (vs.empty()) return;
    Wire inner;
    for (T v : vs) inner.Varint(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace

// Index 0 of the string table must be the empty string in pprof, so a zero string id reads as
// unset.
Builder::Builder() { str(""); }

int64_t Builder::str(std::string_view s) {
  auto it = string_ids_.find(s);
  if (it != string_ids_.end()) return it->second;
  int64_t id = static_cast<int64_t>(strings_.size());
  strings_.emplace_back(s);
  // The key is an owned copy, since the caller's view may not outlive the call.
  string_ids_.emplace(std::string(s), id);
  return id;
}

void Builder::AddSampleType(std::string_view type, std::string_view unit) {
  sample_types_.push_back({str(type), str(unit)});
}

void Builder::SetPeriod(std::string_view type, std::string_view unit, int64_t period) {
  period_type_ = {str(type), str(unit)};
  period_ = period;
}

uint64_t Builder::AddMapping(const Mapping& m) {
  // Ids start at 1 because pprof takes id 0 to mean no mapping, and Uint leaves zeros out anyway.
  uint64_t id = mappings_.size() + 1;
  mappings_.push_back({id, m, str(m.file)});
  return id;
}

uint64_t Builder::function(std::string_view name, std::string_view system_name,
                           std::string_view file) {
  std::string key;
  // The NUL separators keep ("ab","c") and ("a","bc") as different keys.
  key.append(name).push_back('\0');
  key.append(system_name).push_back('\0');
  key.append(file);
  auto it = function_ids_.find(key);
  if (it != function_ids_.end()) return it->second;
  uint64_t id = functions_.size() + 1;
  functions_.push_back({id, str(name), str(system_name), str(file)});
  function_ids_.emplace(std::move(key), id);
  return id;
}

uint64_t Builder::AddressLocation(uint64_t address, std::string_view fn,
                                  std::string_view system_name, std::string_view file) {
  // Locations are cached by address alone, so a later call for the same address returns the first
  // location, whatever names it passes.
  auto it = address_locations_.find(address);
  if (it != address_locations_.end()) return it->second;
  Location loc;
  loc.id = locations_.size() + 1;
  loc.address = address;
  // The first mapping with start <= address < limit wins; when none matches, the mapping stays 0.
  // Mappings added after this call are not matched.
  for (const auto& m : mappings_) {
    if (address >= m.m.start && address < m.m.limit) {
      loc.mapping = m.id;
      break;
    }
  }
  // Without a function name the location gets no function, and Encode then writes no line entry
  // for it.
  if (!fn.empty()) loc.function = function(fn, system_name.empty() ? fn : system_name, file);
  locations_.push_back(loc);
  address_locations_.emplace(address, loc.id);
  return loc.id;
}

uint64_t Builder::NamedLocation(std::string_view name) {
  auto it = named_locations_.find(name);
  if (it != named_locations_.end()) return it->second;
  Location loc;
  loc.id = locations_.size() + 1;
  // A named location has no address and no mapping; its name also serves as the system name.
  loc.function = function(name, name, "");
  locations_.push_back(loc);
  named_locations_.emplace(std::string(name), loc.id);
  return loc.id;
}

void Builder::AddSample(std::vector<uint64_t> locations, std::vector<int64_t> values) {
  samples_.push_back({std::move(locations), std::move(values)});
}

std::string Builder::Encode() const {
  Wire w;
  auto valueType = [](const ValueType& vt) {
    Wire v;
    v.Int(1, vt.type);
    v.Int(2, vt.unit);
    return v.str();
  };
  // Field numbers follow pprof's Profile message: 1 sample types, 2 samples, 3 mappings, 4
  // locations, 5 functions, 6 string table, and 9 to 12 time, duration, period type and period.
  for (const auto& st : sample_types_) w.Bytes(1, valueType(st));
  for (const auto& s : samples_) {
    Wire m;
    m.Packed(1, s.locations);
    m.Packed(2, s.values);
    w.Bytes(2, m.str());
  }
  for (const auto& mp : mappings_) {
    Wire m;
    m.Uint(1, mp.id);
    m.Uint(2, mp.m.start);
    m.Uint(3, mp.m.limit);
    m.Uint(4, mp.m.offset);
    m.Int(5, mp.file);
    // Names were resolved in-process where the symbols allowed; the tool need not
    // look for the binaries.
    m.Bool(7, true);
    w.Bytes(3, m.str());
  }
  for (const auto& loc : locations_) {
    Wire m;
    m.Uint(1, loc.id);
    m.Uint(2, loc.mapping);
    m.Uint(3, loc.address);
    if (loc.function != 0) {
      Wire line;
      // The single Line entry names only the function; no line number is recorded.
      line.Uint(1, loc.function);
      m.Bytes(4, line.str());
    }
    w.Bytes(4, m.str());
  }
  for (const auto& f : functions_) {
    Wire m;
    m.Uint(1, f.id);
    m.Int(2, f.name);
    m.Int(3, f.system_name);
    m.Int(4, f.file);
    w.Bytes(5, m.str());
  }
  // Bytes writes even empty strings, so the empty entry 0 is kept and every index still lines up.
  for (const auto& s : strings_) w.Bytes(6, s);
  w.Int(9, time_nanos_);
  w.Int(10, duration_nanos_);
  // Left out when neither string is set, since two zero ids would only name the empty string.
  if (period_type_.type != 0 || period_type_.unit != 0) w.Bytes(11, valueType(period_type_));
  w.Int(12, period_);
  return w.str();
}

Result<std::string> Builder::EncodeGzip() const { return Gzip(Encode()); }

Result<std::string> Gzip(std::string_view data) {
  // Errors come back wrapped with the prefix prof.
  auto gz = api_client::Gzip(data, Z_DEFAULT_COMPRESSION);
  if (!gz) return Err(gz.error().Wrap("prof"));
  return gz;
}

}  // namespace qn::agents::prof
