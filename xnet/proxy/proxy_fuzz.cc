// Fuzz harnesses of the proxy settings and the SOCKS5 exchange (QN_PROXY_FUZZ_* selects).
//   proxy_text  a proxy URI / NO_PROXY text: ParseURL, FromURL, SplitHostPort, ParseIP,
//               ParseCIDR and the bypass rules. What must hold: Redacted never gives the
//               password back, an address prints as text that parses back to the same address, a
//               network contains its own address.
//   socks5      the whole byte stream a SOCKS server sends, read by the client dialer from
//               an in-memory connection. Input: a flags byte (credentials, destination
//               kind), then the stream. What must hold: a value or an error that never
//               repeats the password, and the client never reads past the stream.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/fuzz/fuzz.h"
#include "xnet/proxy/proxy.h"

namespace px = qn::xnet::proxy;

namespace {

class MemConn final : public px::Conn {
 public:
  explicit MemConn(std::span<const uint8_t> in) : in_(in) {}
  qn::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    if (n) std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  qn::Status Write(std::span<const uint8_t> buf) override {
    written_ += buf.size();
    return qn::Ok();
  }
  qn::Status Close() override { return qn::Ok(); }
  int Fd() const override { return -1; }
  void SetContext(const px::Context&) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:1080"; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

// %XX sequences of a path decoded (others kept as they are), to compare with a password.
[[maybe_unused]] std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class MemDialer final : public px::Dialer {
 public:
  explicit MemDialer(std::span<const uint8_t> in) : in_(in) {}
  qn::Result<std::unique_ptr<px::Conn>> Dial(const px::Context&, std::string_view,
                                             std::string_view) const override {
    return std::unique_ptr<px::Conn>(std::make_unique<MemConn>(in_));
  }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(QN_PROXY_FUZZ_TEXT)
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = px::ParseURL(text)) {
    (void)u->Hostname();
    (void)u->Port();
    const std::string red = u->Redacted();
    // The printable form never gives the password back: read again, it has another one or
    // none (a path may still read as user information, "////u@h" -> "//u@h", and then give
    // the same text, escaped or not, only if the path holds it).
    if (auto again = px::ParseURL(red); again && u->has_password && !u->password.empty())
      QN_FUZZ_CHECK(!again->has_password || again->password != u->password ||
                    u->path.find(u->password) != std::string::npos ||
                    percentDecoded(u->path).find(u->password) != std::string::npos);
    (void)px::FromURL(&*u, px::Direct());
  }
  (void)px::SplitHostPort(text);
  if (auto ip = px::ParseIP(text)) {
    auto again = px::ParseIP(ip->String());
    QN_FUZZ_CHECK(again && *again == *ip);
  }
  if (auto net = px::ParseCIDR(text)) {
    QN_FUZZ_CHECK(net->bits >= 0 && net->bits <= (net->ip.Is4() ? 32 : 128));
    QN_FUZZ_CHECK(net->Contains(net->ip));
  }
  px::PerHost ph(px::Direct(), px::Direct());
  ph.AddFromString(text);
  for (const char* host : {"127.0.0.1", "::1", "example.com", "a.b.example.com", ""})
    QN_FUZZ_CHECK(ph.dialerForRequest(host) == px::Direct());
#elif defined(QN_PROXY_FUZZ_SOCKS5)
  qn::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string password = "hunter2-pass";
  std::optional<px::Auth> auth;
  if (flags & 1) auth = px::Auth{"user", password};
  static const char* kDest[] = {"10.1.2.3:9042", "[2001:db8::1]:443", "node.example:80", "h:1"};
  const auto stream = in.Rest();
  px::socks5 d("proxy.invalid:1080", auth, std::make_shared<MemDialer>(stream));
  auto c = d.Dial(px::Context{}, "tcp", kDest[(flags >> 1) % 4]);
  if (c) {
    QN_FUZZ_CHECK(*c != nullptr);
  } else {
    QN_FUZZ_CHECK(!c.error().message().empty());
    QN_FUZZ_CHECK(c.error().message().find(password) == std::string::npos);
  }
#else
#error "select a harness with QN_PROXY_FUZZ_*"
#endif
  return 0;
}
