// The HTTP/1.1 reply reader of the clients (see reply.h).
#include "xnet/reply.h"

#include <algorithm>
#include <cctype>

#include "base/text/text.h"

namespace qn::xnet::detail {

namespace {

constexpr const char* kKindCodes[] = {"request", "proxy",    "connect",    "tls",
                                      "timeout", "canceled", "connection", "reply"};

// Interim (1xx) replies taken before the real one.
constexpr int kMaxInterimReplies = 5;
// The most of a body's declared length that is allocated before its bytes come.
constexpr size_t kMaxBodyPrealloc = 1 << 20;
// Chunk sizes above this are refused rather than added up towards an overflow.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 60;

template <typename... A>
std::unexpected<Error> replyFault(fmt::format_string<A...> f, A&&... args) {
  return Fault(FailureKind::kReply, fmt::format(f, std::forward<A>(args)...));
}

// A peer's words in an error, which reaches the log: quoted, and only their start.
std::string peerWords(std::string_view s) { return text::Quote(s.substr(0, 64)); }

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

bool isTchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTchar); }

// A byte of a field value or a reason phrase: HTAB, SP, visible ASCII, or any byte >= 0x80.
bool isFieldByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

int hexValue(char c) {
  return c <= '9' ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// One field line "name: value" (no CR or LF in it): the name and the value without the
// whitespace around it, or none when the line is not one.
std::optional<std::pair<std::string_view, std::string_view>> fieldLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon), value = trimOWS(line.substr(colon + 1));
  if (!isToken(name) || !std::all_of(value.begin(), value.end(), isFieldByte)) return std::nullopt;
  return std::pair{name, value};
}

// The extensions after a chunk size: *( BWS ";" BWS name [ BWS "=" BWS value ] ), the value
// a token or a quoted string.
bool chunkExtensions(std::string_view s) {
  auto skipBWS = [&] {
    while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  };
  auto token = [&] {
    size_t n = 0;
    while (n < s.size() && isTchar(s[n])) n++;
    s.remove_prefix(n);
    return n > 0;
  };
  auto quoted = [&] {
    s.remove_prefix(1);
    while (!s.empty()) {
      char c = s.front();
      s.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\\') {
        if (s.empty() || !isFieldByte(s.front())) return false;
        s.remove_prefix(1);
      } else if (!isFieldByte(c)) {
        return false;
      }
    }
    return false;
  };
  // Whitespace stands only before a ';' or an '=', never at the end of the line.
  for (;;) {
    if (s.empty()) return true;
    skipBWS();
    if (s.empty() || s.front() != ';') return false;
    s.remove_prefix(1);
    skipBWS();
    if (!token()) return false;
    const std::string_view after_name = s;
    skipBWS();
    if (s.empty() || s.front() != '=') {
      s = after_name;
      continue;
    }
    s.remove_prefix(1);
    skipBWS();
    if (!s.empty() && s.front() == '"') {
      if (!quoted()) return false;
    } else if (!token()) {
      return false;
    }
  }
}

// Makes room in a body for need bytes (its bytes, those to come and the padding), growing by
// doubling but never past the limit and its padding, so that a body just under the limit
// holds no more than that. libstdc++'s reserve itself doubles the old capacity when asked
// for less than twice it; a string reserved from empty gets what it asks for.
void reserveBody(std::string& body, size_t need, size_t max_body) {
  if (body.capacity() >= need) return;
  std::string grown;
  grown.reserve(std::min(std::max(body.capacity() * 2, need), max_body + kBodyPadding));
  grown.append(body);
  body.swap(grown);
}

// How a reply's body is framed, from its fields.
struct Framing {
  std::optional<uint64_t> length;
  bool chunked = false;
};

Result<Framing> framingOf(const Headers& headers) {
  std::optional<uint64_t> length;
  std::string coding;  // the Transfer-Encoding fields, joined
  bool has_coding = false;
  for (const auto& [k, v] : headers) {
    if (iequals(k, "Transfer-Encoding")) {
      if (has_coding) coding += ',';
      coding += v;
      has_coding = true;
    } else if (iequals(k, "Content-Length")) {
      std::string_view s = v;
      uint64_t n = 0;
      if (s.empty() || s.size() > 18 ||
          !std::all_of(s.begin(), s.end(), [](char d) { return d >= '0' && d <= '9'; }))
        return replyFault("bad Content-Length {}", peerWords(v));
      for (char d : s) n = n * 10 + static_cast<uint64_t>(d - '0');
      if (length && *length != n)
        return replyFault("message cannot contain multiple Content-Length headers");
      length = n;
    }
  }
  // Only one coding is taken, "chunked", and never beside a length: a reply framed two ways
  // reads as two different replies to two readers.
  if (has_coding && !iequals(trimOWS(coding), "chunked"))
    return replyFault("unsupported transfer encoding {}", peerWords(coding));
  if (has_coding && length)
    return replyFault("message cannot contain both Content-Length and Transfer-Encoding");
  return Framing{length, has_coding};
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::unexpected<Error> Fault(FailureKind k, std::string message) {
  return Err(std::move(message), kKindCodes[static_cast<int>(k)]);
}

std::optional<FailureKind> KindOf(const Error& e) {
  for (size_t i = 0; i < std::size(kKindCodes); i++) {
    if (e.code() == kKindCodes[i]) return static_cast<FailureKind>(i);
  }
  return std::nullopt;
}

ReplyReader::~ReplyReader() {
  if (gunzip_) inflateEnd(gunzip_);
  delete gunzip_;
}

Status ReplyReader::more() {
  QN_ASSIGN_OR_RETURN(bool got, src_.More(in_));
  if (!got) return Fault(FailureKind::kConnection, "unexpected EOF");
  return Ok();
}

Status ReplyReader::ReadHead(HttpResponse& resp, bool& keep_alive) {
  for (int interim = 0;; interim++) {
    if (interim > kMaxInterimReplies)
      return replyFault("net/http: too many 1xx informational responses");
    size_t end, scanned = 0;
    for (;;) {
      end = in_.data().find("\r\n\r\n", scanned);
      if (end != std::string_view::npos) break;
      // Bytes already looked at are not searched again: a head that comes a byte at a time
      // costs its length, not its length squared.
      scanned = in_.size() < 3 ? 0 : in_.size() - 3;
      if (in_.size() > limits_.max_header_bytes)
        return replyFault("net/http: server response headers exceeded {} bytes; aborted",
                          limits_.max_header_bytes);
      QN_ASSIGN_OR_RETURN(bool got, src_.More(in_));
      if (!got) {
        // The peer closing before any byte of a reply is the plain end of the connection
        // (a kept connection closed meanwhile); later, the reply was cut off.
        return Fault(FailureKind::kConnection, in_.size() > 0 ? "unexpected EOF" : "EOF");
      }
    }
    if (end > limits_.max_header_bytes)
      return replyFault("net/http: server response headers exceeded {} bytes; aborted",
                        limits_.max_header_bytes);
    std::string_view head = in_.data().substr(0, end);
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    // HTTP/1.0 or HTTP/1.1: the versions a server answers an HTTP/1.1 request with.
    if (!(status_line.starts_with("HTTP/1.1") || status_line.starts_with("HTTP/1.0")) ||
        status_line.size() < 13 || status_line[8] != ' ')
      return replyFault("malformed HTTP response {}", peerWords(status_line));
    const bool http10 = status_line[7] == '0';
    std::string_view code = status_line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char k) { return k >= '0' && k <= '9'; }) ||
        status_line[12] != ' ')
      return replyFault("malformed HTTP status code {}", text::Quote(code));
    std::string_view reason = status_line.substr(std::min<size_t>(status_line.size(), 13));
    if (!std::all_of(reason.begin(), reason.end(), isFieldByte))
      return replyFault("malformed HTTP response {}", peerWords(status_line));
    resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    resp.status_text = std::string(trimOWS(status_line.substr(9)));
    resp.headers.clear();
    std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      // A CR or LF on its own would end the line for one reader and not for another.
      if (line.find_first_of("\r\n") != std::string_view::npos)
        return replyFault("malformed MIME header line");
      if (isOWS(line.front())) {
        // A folded line continues the field before it, joined by one space. Whitespace
        // before the first field would hide a field line from other readers.
        std::string_view more = trimOWS(line);
        if (resp.headers.empty() || !std::all_of(more.begin(), more.end(), isFieldByte))
          return replyFault("malformed MIME header line");
        std::string& value = resp.headers.back().second;
        if (!more.empty()) {
          if (!value.empty()) value += ' ';
          value += more;
        }
        continue;
      }
      auto field = fieldLine(line);
      if (!field) return replyFault("malformed MIME header line");
      resp.headers.emplace_back(std::string(field->first), std::string(field->second));
    }
    // Connection options, read once folded lines are joined: a list of tokens
    // ("keep-alive, close"); anything else is not one. "close" ends the connection wherever
    // it stands, in any Connection field; "keep-alive" only keeps an HTTP/1.0 one.
    bool opt_close = false, opt_keep_alive = false;
    for (const auto& [name, value] : resp.headers) {
      if (!iequals(name, "Connection")) continue;
      for (std::string_view rest_opts = value;;) {
        size_t comma = rest_opts.find(',');
        std::string_view opt = trimOWS(rest_opts.substr(0, comma));
        if (!opt.empty() && !isToken(opt)) return replyFault("malformed MIME header line");
        opt_close |= iequals(opt, "close");
        opt_keep_alive |= iequals(opt, "keep-alive");
        if (comma == std::string_view::npos) break;
        rest_opts.remove_prefix(comma + 1);
      }
    }
    keep_alive = !opt_close && (!http10 || opt_keep_alive);
    // Every head is framed soundly, an interim one too (a reader that takes it for the
    // real one reads the rest by its framing). The last head's framing is the body's.
    QN_ASSIGN_OR_RETURN(const Framing framing, framingOf(resp.headers));
    length_ = framing.length;
    chunked_ = framing.chunked;
    in_.consume(end + 4);
    // An interim reply (100 Continue and the like) is followed by the real one.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    return Ok();
  }
}

Status ReplyReader::readLine(std::string& line) {
  for (size_t scanned = 0;;) {
    size_t e = in_.data().find("\r\n", scanned);
    if (e != std::string_view::npos) {
      if (e > limits_.max_line_bytes) return replyFault("malformed chunked encoding");
      line.assign(in_.data().substr(0, e));
      in_.consume(e + 2);
      return Ok();
    }
    if (in_.size() > limits_.max_line_bytes) return replyFault("malformed chunked encoding");
    scanned = in_.size() < 1 ? 0 : in_.size() - 1;
    QN_TRY(more());
  }
}

Status ReplyReader::bodyBytes(std::string& out, uint64_t n) {
  while (n > 0) {
    if (in_.size() == 0) QN_TRY(more());
    size_t take = std::min<uint64_t>(n, in_.size());
    QN_TRY(body(out, in_.data().substr(0, take)));
    in_.consume(take);
    n -= take;
  }
  return Ok();
}

// Adds reply body bytes to out (decoded when the reply is gzip-coded), within the limit.
Status ReplyReader::body(std::string& out, std::string_view data) {
  const size_t max_body = limits_.max_body_bytes;
  auto grow = [&](size_t more) -> Status {
    if (out.size() + more > max_body)
      return replyFault("response body larger than {} bytes", max_body);
    // With room for the padding a parser may read past the end.
    reserveBody(out, out.size() + more + kBodyPadding, max_body);
    return Ok();
  };
  if (!gunzip_) {
    QN_TRY(grow(data.size()));
    out.append(data);
    return Ok();
  }
  // The coded bytes count against the limit too: a stream of empty deflate blocks decodes
  // to nothing and would otherwise be read without end.
  coded_ += data.size();
  if (coded_ > max_body) return replyFault("response body larger than {} bytes", max_body);
  if (data.empty()) return Ok();
  gunzip_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  gunzip_->avail_in = static_cast<uInt>(data.size());
  while (gunzip_->avail_in > 0) {
    // Bytes after a member's end start the next member (concatenated gzip members decode
    // as one body); anything else there fails as invalid data.
    gunzip_done_ = false;
    char buf[16 << 10];
    gunzip_->next_out = reinterpret_cast<Bytef*>(buf);
    gunzip_->avail_out = sizeof buf;
    int rc = inflate(gunzip_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return replyFault("gzip: invalid data");
    size_t n = sizeof buf - gunzip_->avail_out;
    QN_TRY(grow(n));
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      gunzip_done_ = true;
      if (inflateReset(gunzip_) != Z_OK) return replyFault("gzip: invalid data");
      continue;
    }
    if (rc == Z_BUF_ERROR && n == 0) break;
  }
  return Ok();
}

Status ReplyReader::trailers() {
  // Up to the empty line, within the limit of a reply head; each a field line, dropped.
  std::string line;
  for (size_t trailer_bytes = 0;;) {
    QN_TRY(readLine(line));
    if (line.empty()) return Ok();
    trailer_bytes += line.size() + 2;
    if (trailer_bytes > limits_.max_header_bytes)
      return replyFault("net/http: server response trailers exceeded {} bytes; aborted",
                        limits_.max_header_bytes);
    auto field = line.find_first_of("\r\n") == std::string::npos ? fieldLine(line) : std::nullopt;
    if (!field) return replyFault("malformed MIME header line");
    // The framing of a body and the connection's options are told before it, never after.
    if (iequals(field->first, "Transfer-Encoding") || iequals(field->first, "Content-Length") ||
        iequals(field->first, "Connection"))
      return replyFault("trailer field {} not allowed", text::Quote(field->first));
  }
}

Status ReplyReader::ReadBody(HttpResponse& resp, bool head_only, bool gunzip, bool& keep_alive) {
  const std::optional<uint64_t> length = length_;
  const bool chunked = chunked_;
  const bool no_body = head_only || resp.status == 204 || resp.status == 304 ||
                       (resp.status >= 100 && resp.status < 200);
  if (!no_body && gunzip && iequals(resp.Header("Content-Encoding"), "gzip")) {
    gunzip_ = new z_stream{};
    if (inflateInit2(gunzip_, 16 + MAX_WBITS) != Z_OK) {
      delete gunzip_;
      gunzip_ = nullptr;
      return replyFault("gzip: cannot start decoding");
    }
  }
  std::string& out = resp.body;
  if (no_body) {
    // nothing
  } else if (chunked) {
    std::string line;
    for (;;) {
      QN_TRY(readLine(line));
      std::string_view l = line;
      size_t digits = 0;
      uint64_t size = 0;
      for (; digits < l.size() && isHex(l[digits]); digits++) {
        // Checked before the digit goes in: past 64 bits the size would wrap to a small one.
        if (size > kMaxChunkSize >> 4) return replyFault("malformed chunked encoding");
        size = size * 16 + static_cast<uint64_t>(hexValue(l[digits]));
      }
      if (digits == 0 || !chunkExtensions(l.substr(digits)))
        return replyFault("malformed chunked encoding");
      if (size == 0) break;
      if (!gunzip_ && out.size() + size > limits_.max_body_bytes)
        return replyFault("response body larger than {} bytes", limits_.max_body_bytes);
      QN_TRY(bodyBytes(out, size));
      QN_TRY(readLine(line));
      if (!line.empty()) return replyFault("malformed chunked encoding");
    }
    QN_TRY(trailers());
  } else if (length) {
    if (!gunzip_) {
      if (*length > limits_.max_body_bytes)
        return replyFault("response body larger than {} bytes", limits_.max_body_bytes);
      // The declared length sizes the buffer only up to a point: a peer that declares a
      // large body and sends little makes the buffer grow no further than what came.
      reserveBody(out, out.size() + std::min<uint64_t>(*length, kMaxBodyPrealloc) + kBodyPadding,
                  limits_.max_body_bytes);
    }
    QN_TRY(bodyBytes(out, *length));
  } else {
    // No length: the body runs to the end of the connection.
    keep_alive = false;
    for (;;) {
      if (in_.size() > 0) {
        QN_TRY(body(out, in_.data()));
        in_.consume(in_.size());
      }
      QN_ASSIGN_OR_RETURN(bool got, src_.More(in_));
      if (!got) break;
    }
  }
  if (gunzip_ && !gunzip_done_) return replyFault("gzip: unexpected EOF");
  if (gunzip_) {
    // The body was decoded here; its coding and length headers no longer describe it.
    std::erase_if(resp.headers, [](const auto& h) {
      return iequals(h.first, "Content-Encoding") || iequals(h.first, "Content-Length");
    });
  }
  return Ok();
}

Status ReplyReader::ReadTunnelReply() {
  HttpResponse reply;
  bool keep_alive = false;
  QN_TRY(ReadHead(reply, keep_alive));
  if (reply.status / 100 != 2)
    return Fault(FailureKind::kProxy, "proxyconnect: proxy refused CONNECT: " + reply.status_text);
  if (in_.size() > 0)
    return Fault(FailureKind::kProxy, "proxyconnect: unexpected bytes after the CONNECT reply");
  return Ok();
}

}  // namespace qn::xnet::detail
