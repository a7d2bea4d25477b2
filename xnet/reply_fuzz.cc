// The client's reply reader over an in-memory stream that hands out the input in pieces of
// the input's choosing, for every framing (a length, chunks, to the stream's end, no body,
// interim replies first), with gzip decoding on and off, and as a proxy's CONNECT reply.
// Input: a byte of modes (reply to HEAD, gzip decoding, CONNECT reply, small limits), a
// byte seeding the piece sizes, with small limits six bytes of them, then the reply.
//
// What must hold: the reader never asks for more bytes while holding more than a limit's
// worth, nor after the stream's end; the body never outgrows its limit, nor its buffer the
// limit and the padding; a failure has one of the client's kinds; a reply whose framing
// tells its end fails when its last byte is cut off; and, with the usual limits and no gzip
// decoding, a reply that this reader takes is taken by Boost.Beast's parser too, with the
// same status, fields, body and length.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/fuzz/fuzz.h"
#include "xnet/reply_ref.h"

using namespace qn::xnet;
using qn::xnet::testing::BeastRead;
using qn::xnet::testing::ByName;
using qn::xnet::testing::OurRead;
using qn::xnet::testing::PieceSource;

namespace {

bool acceptableKind(const qn::Error& e, bool tunnel) {
  auto k = detail::KindOf(e);
  if (!k) return false;
  return *k == FailureKind::kReply || *k == FailureKind::kConnection ||
         (tunnel && *k == FailureKind::kProxy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  const uint8_t modes = in.Byte();
  const bool head_only = modes & 1, gunzip = modes & 2, tunnel = modes & 4, small = modes & 8;
  const uint8_t seed = in.Byte();
  detail::ReplyLimits limits{.max_body_bytes = 1 << 20};
  if (small) {
    limits.max_header_bytes = in.U16() % 4096;
    limits.max_line_bytes = in.U16() % 1024;
    limits.max_body_bytes = in.U16() % 8192;
  }
  const std::string_view reply = in.RestText();
  const size_t bound = std::max(limits.max_header_bytes, limits.max_line_bytes);

  if (tunnel) {
    PieceSource src(reply, seed);
    detail::ReadBuffer buf;
    detail::ReplyReader r(src, buf, limits);
    auto st = r.ReadTunnelReply();
    QN_FUZZ_CHECK(src.held_most <= bound);
    QN_FUZZ_CHECK(!src.asked_after_end);
    if (!st) QN_FUZZ_CHECK(acceptableKind(st.error(), true));
    if (st) QN_FUZZ_CHECK(buf.size() == 0);
    return 0;
  }

  PieceSource src(reply, seed);
  auto ours = OurRead(reply, head_only, gunzip, limits, seed, &src);
  QN_FUZZ_CHECK(src.held_most <= bound);
  QN_FUZZ_CHECK(!src.asked_after_end);
  QN_FUZZ_CHECK(ours.body.size() <= limits.max_body_bytes);
  QN_FUZZ_CHECK(ours.body.capacity() <= limits.max_body_bytes + kBodyPadding);
  if (!ours.ok) {
    QN_FUZZ_CHECK(acceptableKind(ours.error, false));
    return 0;
  }
  QN_FUZZ_CHECK(ours.consumed <= reply.size());
  // Cut off before its last byte, a reply that tells its own end is never taken.
  if (ours.framed && ours.consumed > 0) {
    auto cut = OurRead(reply.substr(0, ours.consumed - 1), head_only, gunzip, limits, seed);
    QN_FUZZ_CHECK(!cut.ok);
    QN_FUZZ_CHECK(detail::KindOf(cut.error) == FailureKind::kConnection);
  }
  if (small || gunzip) return 0;
  auto ref = BeastRead(reply, head_only, limits.max_body_bytes);
  const bool sameReason = ref.reason == ours.reason || (ref.default_reason && ours.reason.empty());
  if (!ref.ok || ByName(ref.headers) != ByName(ours.headers) || ref.body != ours.body || !sameReason ||
      ref.status != ours.status || ref.framed != ours.framed ||
      (ours.framed && ref.consumed != ours.consumed)) {
    std::fprintf(stderr, "status %d/%d reason [%s]/[%s] framed %d/%d\n", ours.status, ref.status,
                 ours.reason.c_str(), ref.reason.c_str(), ours.framed, ref.framed);
    std::string shown;
    for (unsigned char c : reply)
      shown += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    std::fprintf(stderr, "reply (%d bytes, consumed %zu/%zu, beast: %s): %s\n", int(reply.size()),
                 ours.consumed, ref.consumed, ref.error.message().c_str(), shown.c_str());
  }
  QN_FUZZ_CHECK(ref.ok);
  QN_FUZZ_CHECK(ref.status == ours.status);
  QN_FUZZ_CHECK(sameReason);
  if (ByName(ref.headers) != ByName(ours.headers)) {
    for (const auto& [k, v] : ref.headers) std::fprintf(stderr, "beast: [%s] [%s]\n", k.c_str(), v.c_str());
    for (const auto& [k, v] : ours.headers) std::fprintf(stderr, "ours:  [%s] [%s]\n", k.c_str(), v.c_str());
  }
  QN_FUZZ_CHECK(ByName(ref.headers) == ByName(ours.headers));
  QN_FUZZ_CHECK(ref.body == ours.body);
  QN_FUZZ_CHECK(ref.framed == ours.framed);
  if (ours.framed) QN_FUZZ_CHECK(ref.consumed == ours.consumed);
  return 0;
}
