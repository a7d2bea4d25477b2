// Tests only: replies read by Boost.Beast's response parser, the reference that the reply
// reader (reply.h) is checked against, and the reply reader itself over an in-memory
// stream that hands out its bytes in pieces.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xnet/reply.h"

namespace qn::xnet::testing {

struct ReadReply {
  bool ok = false;
  Error error{""};
  int status = 0;
  std::string reason;  // the status line after the code, e.g. "OK"
  bool default_reason = false;  // the reason may stand for none at all
  Headers headers;
  std::string body;
  size_t consumed = 0;    // bytes of the input the reply took, interim replies included
  bool framed = false;    // the reply's end is told by its framing, not by the stream's end
};

// The reply in bytes as Boost.Beast reads it, after the same interim replies the client
// takes (up to five, never 101).
inline ReadReply BeastRead(std::string_view bytes, bool head_only, size_t max_body) {
  namespace http = boost::beast::http;
  ReadReply out;
  auto fail = [&](const boost::beast::error_code& ec) {
    out.error = Error(ec.message());
    return out;
  };
  size_t off = 0;
  for (int interim = 0;; interim++) {
    if (interim > 5) return out;
    http::response_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(max_body);
    // The head first, then the body: Beast adds trailers to the fields, which the client
    // drops, so the fields are taken when the head is in.
    p.eager(false);
    if (head_only) p.skip(true);
    boost::beast::error_code ec;
    Headers fields;
    bool have_fields = false;
    while (!p.is_done()) {
      if (off == bytes.size()) {
        p.put_eof(ec);
        if (ec) return fail(ec);
        break;
      }
      size_t n = p.put(boost::asio::const_buffer(bytes.data() + off, bytes.size() - off), ec);
      off += n;
      if (p.is_header_done() && !have_fields) {
        have_fields = true;
        for (const auto& f : p.get())
          fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        p.eager(true);
      }
      if (ec == http::error::need_more) {
        // What is left is not a whole element: the stream ends inside one.
        ec = {};
        if (n > 0) continue;
        p.put_eof(ec);
        if (ec) return fail(ec);
        break;
      }
      if (ec) return fail(ec);
    }
    if (!p.is_done()) return out;
    const auto& m = p.get();
    const int status = static_cast<int>(m.result_int());
    if (status >= 100 && status < 200 && status != 101) continue;
    out.ok = true;
    out.status = status;
    // Beast gives the usual phrase of the code for a status line without one; the client
    // shows the phrase without whitespace around it.
    out.reason = std::string(m.reason());
    while (!out.reason.empty() && (out.reason.back() == ' ' || out.reason.back() == '\t'))
      out.reason.pop_back();
    while (!out.reason.empty() && (out.reason.front() == ' ' || out.reason.front() == '\t'))
      out.reason.erase(0, 1);
    if (out.reason == std::string_view(http::obsolete_reason(m.result()))) out.default_reason = true;
    out.headers = std::move(fields);
    out.body = m.body();
    out.consumed = off;
    out.framed = head_only || !p.need_eof();
    return out;
  }
}

// Fields in one order for both sides of a comparison (Beast keeps the fields of one name
// together): by name, stably.
inline Headers ByName(Headers h) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::stable_sort(h.begin(), h.end(),
                   [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return h;
}

// Hands out bytes in pieces: all at once for seed 0, else of 1 to seed bytes each, their
// sizes from a generator seeded with seed. Records what the reader asked of it.
class PieceSource final : public detail::ReplySource {
 public:
  PieceSource(std::string_view bytes, uint8_t seed) : bytes_(bytes), seed_(seed), rng_(seed | 1u) {}
  Result<bool> More(detail::ReadBuffer& in) override {
    held_most = std::max(held_most, in.size());
    asked_after_end |= ended;
    if (pos_ == bytes_.size()) {
      ended = true;
      return false;
    }
    size_t n = bytes_.size() - pos_;
    if (seed_ != 0) {
      rng_ ^= rng_ << 13;
      rng_ ^= rng_ >> 17;
      rng_ ^= rng_ << 5;
      n = std::min<size_t>(n, 1 + rng_ % seed_);
    }
    auto [p, room] = in.space(n);
    n = std::min(n, room);
    std::memcpy(p, bytes_.data() + pos_, n);
    in.commit(n);
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }

  size_t held_most = 0;  // the most bytes the buffer held when more were asked for
  bool ended = false;
  bool asked_after_end = false;

 private:
  std::string_view bytes_;
  uint8_t seed_;
  uint32_t rng_;
  size_t pos_ = 0;
};

// The reply in bytes as the client's reader reads it, the bytes in pieces as PieceSource
// hands them out.
inline ReadReply OurRead(std::string_view bytes, bool head_only, bool gunzip,
                         detail::ReplyLimits limits, uint8_t seed = 0,
                         PieceSource* seen = nullptr) {
  PieceSource local(bytes, seed);
  PieceSource& src = seen ? *seen : local;
  detail::ReadBuffer in;
  detail::ReplyReader r(src, in, limits);
  HttpResponse resp;
  ReadReply out;
  bool keep_alive = false;
  auto st = r.ReadHead(resp, keep_alive);
  if (st) {
    const bool no_body = head_only || resp.status == 204 || resp.status == 304 ||
                         (resp.status >= 100 && resp.status < 200);
    bool any_length = false;
    for (const auto& [k, v] : resp.headers) {
      std::string l = k;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      any_length |= l == "content-length" || l == "transfer-encoding";
    }
    out.framed = no_body || any_length;
    st = r.ReadBody(resp, head_only, gunzip, keep_alive);
  }
  out.body = std::move(resp.body);
  if (!st) {
    out.error = st.error();
    return out;
  }
  out.ok = true;
  out.status = resp.status;
  out.reason = resp.status_text.substr(std::min<size_t>(3, resp.status_text.size()));
  out.reason.erase(0, out.reason.find_first_not_of(" \t") == std::string::npos
                          ? out.reason.size()
                          : out.reason.find_first_not_of(" \t"));
  out.headers = std::move(resp.headers);
  out.consumed = src.pos() - in.size();
  return out;
}

}  // namespace qn::xnet::testing
