// A loopback TCP exchange captured live on "lo" through the allocation-free callback (needs
// root for the capture: labelled "root").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "agents/proto/pcap/pcap.h"
#include "base/testing/testing.h"

namespace qn::agents::proto::pcap {
namespace {

// One direction of the stream, put together by sequence number (retransmissions and
// reordering land on the same offsets).
struct Direction {
  bool haveIsn = false;
  uint32_t isn = 0;
  bool fin = false;
  std::map<uint32_t, std::string> parts;  // offset from the first data byte -> bytes

  std::string joined() const {
    std::string s;
    for (const auto& [off, b] : parts) {
      if (off > s.size()) return s;  // a hole: not complete yet
      if (off + b.size() > s.size()) s.append(b, s.size() - off);
    }
    return s;
  }
};

std::string pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

bool sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string recvAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(LiveCapture, LoopbackPayloadsPutTogetherEqualWhatWasSent) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create("lo", err);
  ASSERT_NE(p, nullptr) << err;
  pcap_set_snaplen(p, 262144);  // no segment of lo's 64 KiB MTU is cut
  // Immediate mode keeps one fixed slot a packet, as large as the snapshot length: the
  // default 2 MiB buffer holds only a handful, and a capture thread kept off the processor
  // for a moment on a loaded machine then loses packets. 64 MiB hold every packet of the
  // exchange below at once.
  pcap_set_buffer_size(p, 64 << 20);
  pcap_set_immediate_mode(p, 1);
  pcap_set_timeout(p, 10);
  ASSERT_EQ(pcap_activate(p), 0) << pcap_geterr(p) << " (the capture needs root)";
  ASSERT_EQ(pcap_datalink(p), DLT_EN10MB);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const uint16_t port = ntohs(a.sin_port);

  bpf_program prog;
  const std::string filter = "tcp port " + std::to_string(port);
  ASSERT_EQ(pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(p);
  ASSERT_EQ(pcap_setfilter(p, &prog), 0) << pcap_geterr(p);
  pcap_freecode(&prog);

  Pcap rec(RealClock());
  rec.Attach(p, pcap_datalink(p));
  const std::string toServer = pattern(300000, 'A'), toClient = pattern(120000, 'a');
  std::map<uint16_t, Direction> dirs;  // by source port
  rec.loopCallback = [&](pkt::TcpPacket& tp) {
    Direction& d = dirs[tp.Source];
    if (tp.Flags & 0x002) {  // SYN: data starts one past it
      d.haveIsn = true;
      d.isn = tp.Seq;
    }
    if (tp.Flags & 0x001) d.fin = true;
    if (d.haveIsn && !tp.Payload.empty())
      d.parts[tp.Seq - d.isn - 1].assign(reinterpret_cast<const char*>(tp.Payload.data()),
                                         tp.Payload.size());
    if (dirs.size() < 2) return false;
    for (const auto& [_, dd] : dirs)
      if (!dd.fin) return false;
    size_t total = 0;
    for (const auto& [_, dd] : dirs) total += dd.joined().size();
    return total == toServer.size() + toClient.size();
  };
  std::atomic<bool> looping{true};
  std::thread capture([&] {
    int rc = rec.Loop(-1, goCallbackLoopAlloclessHandler());
    EXPECT_EQ(rc, PCAP_ERROR_BREAK);
    looping = false;
  });

  std::thread server([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recvAll(fd), toServer);
    EXPECT_TRUE(sendAll(fd, toClient));
    ::close(fd);
  });
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in ca{};
  socklen_t calen = sizeof ca;
  ASSERT_EQ(::getsockname(cfd, reinterpret_cast<sockaddr*>(&ca), &calen), 0);
  const uint16_t clientPort = ntohs(ca.sin_port);
  EXPECT_TRUE(sendAll(cfd, toServer));
  ::shutdown(cfd, SHUT_WR);
  EXPECT_EQ(recvAll(cfd), toClient);
  ::close(cfd);
  server.join();
  ::close(lfd);

  // The loop ends itself once both directions are complete; a bounded wait guards a capture
  // that lost packets.
  for (int i = 0; i < 1000 && looping.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (looping.load()) rec.BreakLoop();
  capture.join();

  struct pcap_stat st {};
  ASSERT_EQ(pcap_stats(p, &st), 0) << pcap_geterr(p);
  EXPECT_EQ(st.ps_drop, 0u) << "packets dropped for want of room in the capture buffer";

  EXPECT_EQ(dirs[clientPort].joined(), toServer);
  EXPECT_EQ(dirs[port].joined(), toClient);
  EXPECT_GT(rec.pktCnt.load(), 4u);
  for (int i = 1; i < pkt::kNumStatuses; ++i)
    EXPECT_EQ(rec.pktErr[i].load(), 0u) << pkt::String(static_cast<pkt::PktDecodeStatus>(i));
}

// A live loop waiting for packets that never come: Close from another thread wakes it and
// closes the capture only once it has returned.
TEST(LiveCapture, CloseFromAnotherThreadEndsALoopWaitingForPackets) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create("lo", err);
  ASSERT_NE(p, nullptr) << err;
  pcap_set_immediate_mode(p, 1);
  pcap_set_timeout(p, 100);
  ASSERT_EQ(pcap_activate(p), 0) << pcap_geterr(p) << " (the capture needs root)";
  bpf_program prog;
  // An experimental ethertype nobody sends on lo.
  ASSERT_EQ(pcap_compile(p, &prog, "ether proto 0x88b5", 1, PCAP_NETMASK_UNKNOWN), 0)
      << pcap_geterr(p);
  ASSERT_EQ(pcap_setfilter(p, &prog), 0) << pcap_geterr(p);
  pcap_freecode(&prog);

  Pcap rec(RealClock());
  rec.Attach(p, pcap_datalink(p));
  rec.loopCallback = [](pkt::TcpPacket&) { return false; };
  int rc = 0;
  std::atomic<pid_t> tid{0};
  std::thread capture([&] {
    tid = ::gettid();
    rc = rec.Loop(-1, goCallbackLoopAlloclessHandler());
  });
  // Close once the loop runs and its thread sleeps: in its wait for packets, the one place
  // a running loop blocks.
  const std::shared_ptr<Handle> shared = rec.sharedHandle();
  bool waiting = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !waiting && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::microseconds(200))) {
    std::lock_guard lock(shared->m);
    waiting = shared->looping != nullptr && base::testing::ThreadSleeps(tid.load());
  }
  EXPECT_TRUE(waiting) << "the loop never reached its wait for packets";
  rec.Close();
  EXPECT_EQ(rec.handle(), nullptr);
  capture.join();
  EXPECT_EQ(rc, PCAP_ERROR_BREAK);
}

}  // namespace
}  // namespace qn::agents::proto::pcap
