// The pprof profile format: a protocol-buffer "Profile" message (sample types, samples,
// mappings, locations, functions and a string table), gzip-compressed, as the pprof tool
// reads it.
//
// Builder collects one profile and writes it; it interns strings and functions and keeps
// one location per address or per function. Plain value type, used by one task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qn::agents::prof {

struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

class Builder {
 public:
  Builder();

  void AddSampleType(std::string_view type, std::string_view unit);
  void SetPeriod(std::string_view type, std::string_view unit, int64_t period);
  void SetTime(int64_t unix_nanos) { time_nanos_ = unix_nanos; }
  void SetDuration(int64_t nanos) { duration_nanos_ = nanos; }

  // Mappings of the process (executable regions); returns the mapping's id.
  uint64_t AddMapping(const Mapping& m);
  // The location of a code address, with the function named `function` when it is not
  // empty (system_name: the symbol as linked, file: the object that holds it).
  uint64_t AddressLocation(uint64_t address, std::string_view function = {},
                           std::string_view system_name = {}, std::string_view file = {});
  // A location that stands for a named thing without an address (a thread name, a bucket).
  uint64_t NamedLocation(std::string_view name);
  // One sample: its stack, leaf first, and one value per sample type.
  void AddSample(std::vector<uint64_t> locations, std::vector<int64_t> values);

  size_t SampleCount() const { return samples_.size(); }
  // The Profile message, uncompressed.
  std::string Encode() const;
  // The Profile message in gzip form: what is uploaded.
  [[nodiscard]] Result<std::string> EncodeGzip() const;

 private:
  int64_t str(std::string_view s);
  uint64_t function(std::string_view name, std::string_view system_name, std::string_view file);

  struct ValueType {
    int64_t type = 0, unit = 0;
  };
  struct Sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
  };
  struct Location {
    uint64_t id = 0, mapping = 0, address = 0, function = 0;
  };
  struct Function {
    uint64_t id = 0;
    int64_t name = 0, system_name = 0, file = 0;
  };
  struct MappingRec {
    uint64_t id;
    Mapping m;
    int64_t file;
  };

  std::vector<std::string> strings_;
  std::map<std::string, int64_t, std::less<>> string_ids_;
  std::vector<ValueType> sample_types_;
  std::vector<Sample> samples_;
  std::vector<MappingRec> mappings_;
  std::vector<Location> locations_;
  std::map<uint64_t, uint64_t> address_locations_;
  std::map<std::string, uint64_t, std::less<>> named_locations_;
  std::vector<Function> functions_;
  std::map<std::string, uint64_t, std::less<>> function_ids_;
  ValueType period_type_;
  int64_t period_ = 0;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
};

// gzip (RFC 1952) of data at the compressor's default level.
[[nodiscard]] Result<std::string> Gzip(std::string_view data);

}  // namespace qn::agents::prof
