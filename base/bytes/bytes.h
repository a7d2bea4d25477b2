// Bounds-checked reading and appending of wire data.
//
// Reader walks a byte span it does not own; every read checks the remaining length and
// returns an error instead of reading past the end. Nothing here throws or aborts on bad
// input. Writer appends big-endian integers to a caller-owned buffer (reused across calls
// on hot paths). Neither is shared between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qn::bytes {

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  explicit Reader(std::string_view s)
      : data_(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }

  [[nodiscard]] Result<uint8_t> U8() {
    QN_TRY(need(1));
    return data_[pos_++];
  }
  [[nodiscard]] Result<uint16_t> U16BE() { return be<uint16_t>(); }
  [[nodiscard]] Result<uint32_t> U32BE() { return be<uint32_t>(); }
  [[nodiscard]] Result<uint64_t> U64BE() { return be<uint64_t>(); }
  [[nodiscard]] Result<int16_t> I16BE() {
    QN_ASSIGN_OR_RETURN(auto v, be<uint16_t>());
    return static_cast<int16_t>(v);
  }
  [[nodiscard]] Result<int32_t> I32BE() {
    QN_ASSIGN_OR_RETURN(auto v, be<uint32_t>());
    return static_cast<int32_t>(v);
  }
  [[nodiscard]] Result<int64_t> I64BE() {
    QN_ASSIGN_OR_RETURN(auto v, be<uint64_t>());
    return static_cast<int64_t>(v);
  }
  [[nodiscard]] Result<double> F64BE() {
    QN_ASSIGN_OR_RETURN(auto v, be<uint64_t>());
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }
  // The next n bytes, as a view into the underlying data.
  [[nodiscard]] Result<std::span<const uint8_t>> Bytes(size_t n) {
    QN_TRY(need(n));
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  [[nodiscard]] Result<std::string_view> String(size_t n) {
    QN_ASSIGN_OR_RETURN(auto s, Bytes(n));
    return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
  }
  [[nodiscard]] Status Skip(size_t n) {
    QN_TRY(need(n));
    pos_ += n;
    return Ok();
  }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

 private:
  Status need(size_t n) const {
    if (n > Remaining())
      return Errf("short data: need {} bytes at offset {}, have {}", n, pos_, Remaining());
    return Ok();
  }
  template <typename T>
  Result<T> be() {
    QN_TRY(need(sizeof(T)));
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends to a std::string used as a byte buffer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16BE(uint16_t v) { be(v); }
  void U32BE(uint32_t v) { be(v); }
  void U64BE(uint64_t v) { be(v); }
  void F64BE(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    be(v);
  }
  void Append(std::string_view s) { out_.append(s); }
  size_t Size() const { return out_.size(); }

 private:
  template <typename T>
  void be(T v) {
    char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(v >> (8 * (sizeof(T) - 1 - i)));
    out_.append(b, sizeof(T));
  }
  std::string& out_;
};

}  // namespace qn::bytes
