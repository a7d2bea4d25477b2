// SOCKS5 client dialer: RFC 1928 CONNECT, with the username/password method of RFC 1929.
#include <array>
#include <string>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::proxy {

namespace {

// Wire values of the SOCKS5 protocol: the version byte, the authentication methods, the CONNECT
// command and the three address types.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthPassword = 0x02;
constexpr uint8_t kAuthUnavailable = 0xff;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// Maps a reply code to its text. Code 0 gives the empty string, which the caller takes as success,
// and any code past the table gives a generic text.
const char* replyText(uint8_t code) {
  static constexpr const char* kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  return code < std::size(kTexts) ? kTexts[code] : "unknown error";
}

}  // namespace

Result<std::unique_ptr<Conn>> socks5::Dial(const Context& ctx, std::string_view network,
                                           std::string_view address) const {
  // Only stream networks are accepted. The proxy itself is always reached over network_ at addr_
  // through forward_, whatever network the caller asked for.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Err("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  QN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, forward_->Dial(ctx, network_, addr_));
  // From here on every failure closes the connection (the unique_ptr does).
  QN_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  const auto& [host, port_text] = hp;
  uint32_t port = 0;
  // Text longer than ten characters is refused outright. The digits are then summed by hand:
  // '8080' gives 8, 80, 808, 8080. The loop stops once the value passes 65535, so '99999' stops at
  // 99999 and fails the range check below, as '0' does.
  if (port_text.empty() || port_text.size() > 10) {
    return Err("proxy: failed to parse port number: " + port_text);
  }
  for (char c : port_text) {
    if (c < '0' || c > '9') return Err("proxy: failed to parse port number: " + port_text);
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) break;
  }
  if (port < 1 || port > 65535) return Err("proxy: port number out of range: " + port_text);

  // The dial context governs the handshake's reads and writes. It is cleared again just before the
  // connection is returned.
  conn->SetContext(ctx);
  const std::string& a = addr_;
  std::vector<uint8_t> buf;
  buf.reserve(16 + host.size());
  // The greeting is version, method count, then methods. Password is offered only with a non-empty
  // user and with user and password each fitting a one-byte length, which gives {5,2,0,2};
  // otherwise the greeting is {5,1,0}.
  buf = {kVersion, 1, kAuthNone};
  const bool offer_password =
      auth_ && !auth_->User.empty() && auth_->User.size() <= 255 && auth_->Password.size() <= 255;
  if (offer_password) buf = {kVersion, 2, kAuthNone, kAuthPassword};
  if (auto st = conn->Write(buf); !st) {
    return Err("proxy: failed to write greeting to SOCKS5 proxy at " + a + ": " +
               st.error().message());
  }
  std::array<uint8_t, 4> head{};
  // The server answers with two bytes: version and the chosen method.
  if (auto st = ReadFull(*conn, std::span(head).first(2)); !st) {
    return Err("proxy: failed to read greeting from SOCKS5 proxy at " + a + ": " +
               st.error().message());
  }
  if (head[0] != kVersion) {
    return Err("proxy: SOCKS5 proxy at " + a + " has unexpected version " +
               std::to_string(head[0]));
  }
  if (head[1] == kAuthUnavailable) {
    return Err("proxy: SOCKS5 proxy at " + a + " requires authentication");
  }
  if (head[1] == kAuthPassword) {
    // Also taken when the server picks this method unoffered: credentials then go empty.
    const std::string user = auth_ ? auth_->User : "";
    const std::string pass = auth_ ? auth_->Password : "";
    // The subnegotiation is version 1, user length, user, password length, password. The buffer is
    // zeroed right after the write, whether or not the write succeeded.
    buf = {1, static_cast<uint8_t>(user.size())};
    buf.insert(buf.end(), user.begin(), user.end());
    buf.push_back(static_cast<uint8_t>(pass.size()));
    buf.insert(buf.end(), pass.begin(), pass.end());
    auto st = conn->Write(buf);
    std::fill(buf.begin(), buf.end(), 0);
    if (!st) {
      return Err("proxy: failed to write authentication request to SOCKS5 proxy at " + a + ": " +
                 st.error().message());
    }
    if (auto rd = ReadFull(*conn, std::span(head).first(2)); !rd) {
      return Err("proxy: failed to read authentication reply from SOCKS5 proxy at " + a + ": " +
                 rd.error().message());
    }
    // The second reply byte is the status, and only 0 means the credentials were accepted.
    if (head[1] != 0) return Err("proxy: SOCKS5 proxy at " + a + " rejected username/password");
  }

  // The CONNECT request is version, command, reserved 0, address type, address, then the port
  // big-endian, so 443 goes as 0x01 0xBB.
  buf = {kVersion, kConnect, 0};
  // IP literals go as 4 or 16 raw bytes. Anything else goes as a length-prefixed name for the
  // proxy to resolve: 'example.com' is sent as 3, 11, then its 11 bytes.
  if (auto ip = ParseIP(host)) {
    buf.push_back(ip->Is4() ? kAtypIPv4 : kAtypIPv6);
    buf.insert(buf.end(), ip->Bytes().begin(), ip->Bytes().end());
  } else {
    if (host.size() > 255) return Err("proxy: destination hostname too long: " + host);
    buf.push_back(kAtypDomain);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto st = conn->Write(buf); !st) {
    return Err("proxy: failed to write connect request to SOCKS5 proxy at " + a + ": " +
               st.error().message());
  }
  // The reply starts with four fixed bytes: version, reply code, reserved, address type.
  if (auto st = ReadFull(*conn, head); !st) {
    return Err("proxy: failed to read connect reply from SOCKS5 proxy at " + a + ": " +
               st.error().message());
  }
  if (std::string_view why = replyText(head[1]); !why.empty()) {
    return Err("proxy: SOCKS5 proxy at " + a + " failed to connect: " + std::string(why));
  }
  // The bound address and port that follow are read and dropped, so the next byte on the
  // connection comes from the destination. A domain carries one extra length byte before its name.
  size_t bound_len = 0;
  switch (head[3]) {
    case kAtypIPv4:
      bound_len = 4;
      break;
    case kAtypIPv6:
      bound_len = 16;
      break;
    case kAtypDomain: {
      uint8_t n = 0;
      if (auto st = ReadFull(*conn, std::span(&n, 1)); !st) {
        return Err("proxy: failed to read domain length from SOCKS5 proxy at " + a + ": " +
                   st.error().message());
      }
      bound_len = n;
      break;
    }
    default:
      return Err("proxy: got unknown address type " + std::to_string(head[3]) +
                 " from SOCKS5 proxy at " + a);
  }
  std::vector<uint8_t> bound(bound_len);
  if (auto st = ReadFull(*conn, bound); !st) {
    return Err("proxy: failed to read address from SOCKS5 proxy at " + a + ": " +
               st.error().message());
  }
  if (auto st = ReadFull(*conn, std::span(head).first(2)); !st) {
    return Err("proxy: failed to read port from SOCKS5 proxy at " + a + ": " +
               st.error().message());
  }
  conn->SetContext({});
  return conn;
}

}  // namespace qn::xnet::proxy
