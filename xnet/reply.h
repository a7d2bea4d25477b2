// Internal to xnet: the reader of HTTP/1.1 replies that every client request goes through,
// apart from the connection it reads from, so that it can be driven over any byte source
// (the client's sockets and TLS streams; an in-memory one in its tests and fuzz harness).
//
// A reply is read as its framing says (Content-Length, chunked, to the connection's end, no
// body for HEAD, 1xx, 204 and 304), after up to five interim replies, with gzip bodies
// decoded when asked. What does not fit is refused, never guessed at: a malformed status
// line or field line, bare CR or LF, control bytes in a field, Transfer-Encoding other
// than one "chunked", Transfer-Encoding together with Content-Length, differing
// Content-Lengths, malformed chunk lines. A reply cut off by the end of the stream fails.
//
// Thread contract: a ReplyReader belongs to one request on one thread.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "xnet/http.h"

namespace qn::xnet::detail {

// The kind of a failure travels inside xnet as the code of its error; the client's caller
// gets it as a Failure.
std::unexpected<Error> Fault(FailureKind k, std::string message);
// The kind an error was made with, or none for an error from outside (a dialer's).
std::optional<FailureKind> KindOf(const Error& e);
// Whether a and b are equal but for ASCII case (field names, options, codings).
bool iequals(std::string_view a, std::string_view b);

// A byte buffer read from the front.
class ReadBuffer {
 public:
  std::string_view data() const { return {buf_.get() + beg_, end_ - beg_}; }
  size_t size() const { return end_ - beg_; }
  void consume(size_t n) {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }
  // Room for at least n more bytes at the end.
  std::pair<char*, size_t> space(size_t n) {
    if (cap_ - end_ < n) {
      if (beg_ > 0) {
        std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
        end_ -= beg_;
        beg_ = 0;
      }
      if (cap_ - end_ < n) {
        size_t cap = std::max(cap_ * 2, end_ + n);
        auto b = std::make_unique_for_overwrite<char[]>(cap);
        if (end_) std::memcpy(b.get(), buf_.get(), end_);
        buf_ = std::move(b);
        cap_ = cap;
      }
    }
    return {buf_.get() + end_, cap_ - end_};
  }
  void commit(size_t n) { end_ += n; }
  void release() {
    if (beg_ == end_) {
      buf_.reset();
      cap_ = beg_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, beg_ = 0, end_ = 0;
};

// Where a reply's bytes come from.
class ReplySource {
 public:
  virtual ~ReplySource() = default;
  // Adds at least one byte to in and returns true, or returns false when the peer has ended
  // the stream; an error is the connection's (or a limit's: a time-out, a cancel).
  [[nodiscard]] virtual Result<bool> More(ReadBuffer& in) = 0;
};

struct ReplyLimits {
  size_t max_header_bytes = 1 << 20;  // a reply's status line and fields; the trailers
  size_t max_line_bytes = 64 << 10;   // one chunk-size line
  size_t max_body_bytes = 64 << 20;   // the body as the caller gets it; gzip-coded bytes too
};

// Reads one reply from a source into an HttpResponse, the bytes that come after it left
// in the buffer.
class ReplyReader {
 public:
  ReplyReader(ReplySource& src, ReadBuffer& in, ReplyLimits limits = {})
      : src_(src), in_(in), limits_(limits) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;
  ~ReplyReader();

  // The status line and fields of the reply after any interim (1xx but 101) replies.
  // keep_alive tells whether the connection may carry another request after this reply.
  [[nodiscard]] Status ReadHead(HttpResponse& resp, bool& keep_alive);
  // The body after a successful ReadHead, as the framing of its fields says; none for a
  // reply to HEAD (head_only). gunzip decodes a "Content-Encoding: gzip" body, whose coding
  // and length fields are then dropped. A body read to the stream's end clears keep_alive.
  [[nodiscard]] Status ReadBody(HttpResponse& resp, bool head_only, bool gunzip, bool& keep_alive);
  // An HTTP proxy's reply to CONNECT: ok for a 2xx reply with nothing after its head (the
  // tunnel's first bytes are the client's).
  [[nodiscard]] Status ReadTunnelReply();

 private:
  [[nodiscard]] Status more();
  [[nodiscard]] Status readLine(std::string& line);
  [[nodiscard]] Status bodyBytes(std::string& out, uint64_t n);
  [[nodiscard]] Status body(std::string& out, std::string_view data);
  [[nodiscard]] Status trailers();

  ReplySource& src_;
  ReadBuffer& in_;
  ReplyLimits limits_;
  // The framing of the body, from the fields ReadHead read.
  std::optional<uint64_t> length_;
  bool chunked_ = false;
  z_stream* gunzip_ = nullptr;
  bool gunzip_done_ = false;  // at the end of a gzip member
  uint64_t coded_ = 0;        // gzip-coded body bytes read
};

}  // namespace qn::xnet::detail
