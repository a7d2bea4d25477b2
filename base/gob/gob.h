// A reader of Go's encoding/gob object streams.
//
// A gob stream is a sequence of length-prefixed messages; each one either defines a type
// (negative type ID, then a description of the type) or carries one value of a defined
// type (positive ID, then the value). The Decoder keeps the connection's type table, hands
// the caller one value at a time and gives it the primitive reads it needs to walk a value
// into a record of its own; anything the caller does not want is passed over with Skip.
// Binding a value to a record (fields matched by name, local types checked against wire
// types) belongs to the caller; MatchFields does the name matching.
//
// Outside input is hostile. Every size below is a hard limit; past one, or on bad input,
// the call fails with an error that says what went wrong and where (stream offset, type
// ID, field) and never quotes stream bytes. A failed Decoder is not used again: its
// connection is dropped. Memory grows with the bytes received, never with a declared
// length, and nested values are walked with a stack of their own, not the call stack.
//
// Go's encoder may split one value over several messages: an interface value of a type not
// sent before carries the type's definitions inline, and its contents may continue in the
// messages after them. The reads below follow the value across those messages, and only
// there: a value never runs on into the next message except after a definition that ended
// its own. A definition's declared field count is checked against the definition limit
// before anything is reserved for it.
//
// A Decoder and its Reader belong to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"

namespace qn::gob {

// One message (definition or value) at most.
inline constexpr size_t kMaxMessageBytes = 8u << 20;
// Values nested inside each other (records, lists, maps, interface contents).
inline constexpr size_t kMaxDepth = 1000;
// Type definitions on one connection, by count and by their encoded bytes.
inline constexpr size_t kMaxTypes = 1000;
inline constexpr size_t kMaxTypeBytes = 1u << 20;
// What those definitions hold in memory (their records, fields and names): a field takes as
// little as one byte of a definition and about forty in memory, so this is counted apart.
inline constexpr size_t kMaxTypeHeldBytes = 8u << 20;
// Bytes read from the source at once when a message grows.
inline constexpr size_t kGrowChunk = 64u << 10;

using TypeId = int32_t;

// The types every stream knows without a definition.
inline constexpr TypeId kBool = 1;
inline constexpr TypeId kInt = 2;
inline constexpr TypeId kUint = 3;
inline constexpr TypeId kFloat = 4;
inline constexpr TypeId kBytes = 5;
inline constexpr TypeId kString = 6;
inline constexpr TypeId kComplex = 7;
inline constexpr TypeId kInterface = 8;
// The lowest ID a stream may define.
inline constexpr TypeId kFirstUserId = 65;

struct WireField {
  std::string name;
  TypeId id = 0;
};

// A type defined by the stream.
struct WireType {
  enum class Kind : uint8_t { kArray, kSlice, kStruct, kMap, kEncoded };
  Kind kind = Kind::kStruct;
  std::string name;
  TypeId elem = 0;                // array, slice, map
  TypeId key = 0;                 // map
  int64_t len = 0;                // array
  std::vector<WireField> fields;  // struct
};

// A buffered byte source: fills its buffer from read, which gives up to n bytes (0 at the
// end of the stream) or an error.
class Reader {
 public:
  using ReadFn = std::function<Result<size_t>(char* p, size_t n)>;
  explicit Reader(ReadFn read, size_t buffer_size = 4096);

  // Up to n bytes (0 only at the end of the stream); large reads bypass the buffer.
  [[nodiscard]] Result<size_t> Read(char* p, size_t n);
  // One byte, or none at the end of the stream.
  [[nodiscard]] Result<int> Byte();

 private:
  [[nodiscard]] Status fill();
  ReadFn read_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A Reader over bytes in memory (kept by the caller), read in pieces of at most step bytes.
Reader::ReadFn MemorySource(std::string_view data, size_t step = SIZE_MAX);

class Decoder {
 public:
  explicit Decoder(Reader& r) : r_(r) {}

  // Reads definitions up to the next value and gives its type ID, checked to be defined
  // with everything it refers to. Fails with "EOF" when the stream ends cleanly before it.
  [[nodiscard]] Result<TypeId> NextValue();

  // The stream's definition of id, or null (builtin or undefined).
  const WireType* Type(TypeId id) const;

  // ---- Reads inside the current value ----
  [[nodiscard]] Result<uint64_t> Uint() {
    if (pos_ < msg_.size() && static_cast<uint8_t>(msg_[pos_]) < 0x80)
      return static_cast<uint8_t>(msg_[pos_++]);
    return uintSlow();
  }
  [[nodiscard]] Result<int64_t> Int();
  [[nodiscard]] Result<double> Float();
  // A count of elements of type elem that follow: at most the bytes left in the message
  // unless an element may span messages.
  [[nodiscard]] Result<uint64_t> Count(TypeId elem);
  // A byte or text string; the view lasts until the next read.
  [[nodiscard]] Result<std::string_view> Bytes();
  // The head of an interface value: the concrete type's ID (0 for a nil value) and the byte
  // length of the contents that follow; inline definitions are taken into the table.
  struct InterfaceHead {
    TypeId id = 0;
    size_t len = 0;
  };
  [[nodiscard]] Result<InterfaceHead> Interface();
  // Passes over n bytes of the current message.
  [[nodiscard]] Status SkipBytes(size_t n);
  // Passes over one value of type id.
  [[nodiscard]] Status Skip(TypeId id);
  // Passes over the contents of the interface value whose head Interface gave, walking them
  // by their type (definitions inside them included).
  [[nodiscard]] Status SkipContents(const InterfaceHead& head);

  // Bytes left in the current message.
  size_t Left() const { return msg_.size() - pos_; }
  // The stream offset of the next byte to be read.
  uint64_t Offset() const { return msg_start_ + pos_; }
  // An error about the current position: "gob: <what> at offset N".
  [[nodiscard]] Error Fail(std::string_view what) const;
  [[nodiscard]] Error heldFault() const;

  // For the wire struct type id, the index in names of each wire field's name (-1 when the
  // local record has no such field). Fails when id is no struct or shares no field;
  // local names the record in the error.
  [[nodiscard]] Result<std::vector<int>> MatchFields(TypeId id,
                                                     std::span<const std::string_view> names,
                                                     std::string_view local) const;

 private:
  [[nodiscard]] Result<uint64_t> uintSlow();
  // Reads the next message into msg_; at_boundary: the end of the stream before its first
  // byte gives "EOF".
  [[nodiscard]] Status readMessage(bool eof_ok);
  [[nodiscard]] Result<uint64_t> streamUint(bool& clean_eof);
  [[nodiscard]] Status define(TypeId id, size_t start);
  // Reads definitions (taking in further messages when inside an interface) up to a value's
  // type ID.
  [[nodiscard]] Result<TypeId> typeSequence(bool in_interface, bool first_eof_ok);
  [[nodiscard]] Status resolve(TypeId id);
  bool mayContinue(TypeId id);
  // Skip of a value of type id, or with head, of the contents of an interface value.
  [[nodiscard]] Status skip(TypeId id, const InterfaceHead* head);

  Reader& r_;
  std::string msg_;
  size_t pos_ = 0;
  uint64_t msg_start_ = 0;   // stream offset of msg_[0]
  uint64_t stream_pos_ = 0;  // bytes taken from the reader
  std::unordered_map<TypeId, WireType> types_;
  std::unordered_map<TypeId, bool> resolved_;   // id -> every reachable ID defined
  std::unordered_map<TypeId, bool> continues_;  // id -> may hold an interface value
  size_t type_bytes_ = 0;
  size_t type_held_ = 0;  // what the definitions in types_ hold, against kMaxTypeHeldBytes
};

}  // namespace qn::gob
