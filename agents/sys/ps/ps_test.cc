/*
 * Tests for the /proc inspection and binding helpers, mostly against a fixture /proc tree that
 * FakeProc builds in a temporary directory and installs with SetProcRoot before Init. The cases
 * cover the container-name rules, socket-table parsing and listener selection, address parsing,
 * I/O counters, descriptor counts, binding text and containment, and namespace joins. Namespace
 * support is learned once per process, so the tests that need a fresh start run inside death-test
 * children. A corpus file replays hostile contents and checks only that each call gives a
 * well-formed value or an error.
 */
#include "agents/sys/ps/ps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qn::agents::sys::ps {
namespace {

namespace fs = std::filesystem;

// A fixture /proc tree; PID 1 and PID 4242 get network-namespace files of their own.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-proc-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, and the result is copied into root before tmpl
    // goes out of scope.
    root = mkdtemp(tmpl);
    // A current kernel release string; OldKernelHasNoSupport writes a 2.6 one to get no namespace
    // support.
    write("sys/kernel/osrelease", "6.1.0-18-amd64\n");
    // PID 1's namespace file is the same file in every fixture (namespace support is
    // learned once per process); it is removed as the process exits.
    struct HostNs {
      std::string path = "/tmp/qn-proc-host-ns-" + std::to_string(getpid());
      HostNs() { std::ofstream(path) << "host-ns"; }
      ~HostNs() { std::remove(path.c_str()); }
    };
    // Being static, this file is made on the first SetUp and removed at process exit, so every
    // fixture's PID 1 link resolves to the same inode.
    static const HostNs host_ns;
    fs::create_directories(root + "/1/ns");
    // A symlink rather than a copy, so PID 1's namespace inode stays the same in every fixture.
    fs::create_symlink(host_ns.path, root + "/1/ns/net");
    // A regular file of its own gives 4242 an inode different from PID 1's, so it counts as a
    // separate namespace.
    write("4242/ns/net", "container-ns");
    SetProcRoot(root);
    // Init reads through the proc root, so it must come after SetProcRoot.
    Init();
  }
  void TearDown() override {
    // Tests without the fixture then read the live /proc again.
    SetProcRoot("/proc");
    fs::remove_all(root);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes embedded NUL bytes of environ contents unchanged.
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string root;
};

TEST_F(FakeProc, ContainerNameRules) {
  // The first 12 characters are upper-case here, so the docker case also checks that the name is
  // lower-cased: "ABCDEF012345" gives HN=abcdef012345.
  std::string id64 = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  struct C {
    const char* name;
    std::string environ;  // empty: no file
    std::string cgroup;   // empty: no file
    std::string want;     // a name, or "!" + the error text
  } cases[] = {
      {"hostname", std::string("PATH=/bin\0HOSTNAME= 0123456789AB \0", 33), "", "HN=0123456789ab"},
      {"docker", std::string("HOSTNAME=web-1\0", 15), "4:devices:/docker/" + id64 + "\n",
       "HN=abcdef012345"},
      {"docker-short", std::string("X=1\0", 4), "4:devices:/docker/" + id64.substr(1) + "\n",
       "!environ.HOSTNAME not found ; docker id expected len 64: " + id64.substr(1) +
           "; /lxc/ not found; "},
      {"docker-no-eol", "", "4:devices:/docker/" + id64,
       "!environ not found; docker parse EOL; /lxc/ not found; "},
      {"docker-bad-line", "", "x:devices:/docker/" + id64 + "\n",
       "!environ not found; docker parse LN; /lxc/ not found; "},
      {"lxc", "", "7:devices:/lxc/box1/system.slice/x\n",
       "!environ not found; /docker/ not found; LX=box1; "},
      {"lxc-localhost", "", "7:devices:/lxc/localhost/system.slice/x\n",
       "!environ not found; /docker/ not found; lxc invalid id: localhost suffix: "
       "/system.slice/x; "},
      {"no-cgroup", std::string("HOSTNAME=web-1\0", 15), "",
       "!invalid environ.HOSTNAME web-1; cgroup not found"},
  };
  // Each case gets a fresh PID directory from 101 up, so no case sees an earlier case's files.
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++pid;
    if (!c.environ.empty()) write(std::to_string(pid) + "/environ", c.environ);
    if (!c.cgroup.empty()) write(std::to_string(pid) + "/cgroup", c.cgroup);
    auto got = getContainerName(pid);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(FakeProc, SocketTablesAndListeners) {
  std::string hdr =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // Rows 0 and 1 listen (state 0A) on port 0x2352 = 9042 and 0x1F90 = 8080, with inodes 1111 and
  // 2222. The short lines and the empty line are dropped.
  write("4242/net/tcp", hdr +
                            "   0: 0100007F:2352 00000000:0000 0A 00000000:00000000 00:00000000 "
                            "00000000   999        0 1111 1 0000000000000000 100 0 0 10 0\n"
                            "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                            "00000000   999        0 2222 1 0000000000000000 100 0 0 10 0\n"
                            "   2: short line here\n"
                            "0 0\n"
                            "\n"
                            "   3: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 "
                            "00000000 999 0 3333 1");  // no newline: not used
  // Row 0 listens on [::]:0x1C1F = 7199 with inode 4444; row 1 is in state 01 with inode 5555, so
  // it is not a listener.
  write("4242/net/tcp6", hdr +
                             "   0: 00000000000000000000000000000000:1C1F "
                             "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                             "00:00000000 00000000 999 0 4444 1\n"
                             "   1: 0000000000000000FFFF00000100007F:0051 "
                             "00000000000000000000000000000000:0000 01 00000000:00000000 "
                             "00:00000000 00000000 999 0 5555 1\n");
  // Four rows: the two tcp listeners, then the two tcp6 rows, which puts the mapped address at
  // index 3.
  auto rows = GetProcessSocketData(4242);
  ASSERT_EQ(rows.size(), 4u);
  // Column 3 is the state; 0A keeps both tcp rows and tcp6 row 0, and drops only the 01 row.
  EXPECT_EQ(SelectSockets(rows, {{3, "0A"}}).size(), 3u);
  auto a = parseAddrFromProc(rows[3][1]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first.String(), "127.0.0.1");  // IPv4-mapped IPv6
  EXPECT_EQ(a->second, 0x51);

  // Descriptors: socket 1111 and 4444 are this process's; 2222 is another's; 3333 missing.
  fs::create_directories(root + "/4242/fd");
  fs::create_symlink("socket:[1111]", root + "/4242/fd/3");
  fs::create_symlink("socket:[4444]", root + "/4242/fd/4");
  fs::create_symlink("/var/log/x.log", root + "/4242/fd/5");
  fs::create_symlink("socket:[3333]", root + "/4242/fd/6");
  // Only 1111 and 4444 are listening and held by a descriptor of this PID: 2222 has no descriptor,
  // 3333's row was never parsed, and 5555 is not listening.
  auto ls = getListenSockets(4242);
  ASSERT_EQ(ls.size(), 2u);
  // Without a HOSTNAME the bindings would have no HN= label.
  write("4242/environ", std::string("HOSTNAME=0123456789ab\0", 22));
  auto b = getProcessBindingsNS(4242, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "HN=0123456789ab@(127.0.0.1:9042,[::]:7199)");
  auto wanted = ParseBindings("HN=0123456789ab@(127.0.0.1:9042)", false);
  EXPECT_TRUE(Contains(b, wanted));
  // With containment, 4242 is the only fixture PID whose bindings cover the wanted ones.
  EXPECT_EQ(getBindingsPIDs(*wanted, true), std::vector<int>{4242});
  // PID 1 (the host namespace) never matches.
  write("1/environ", std::string("HOSTNAME=0123456789ab\0", 22));
  EXPECT_FALSE(getProcessBindingsNS(1, true));
}

TEST_F(FakeProc, AddressParsing) {
  EXPECT_EQ(parseIPFromProc("0100007F")->String(), "127.0.0.1");
  EXPECT_EQ(parseIPFromProc("00000000000000000000000001000000")->String(), "::1");
  // The text must be 8 or 32 hex digits long, so 7 digits fail, and a non-hex G fails too.
  EXPECT_FALSE(parseIPFromProc("0100007"));
  EXPECT_FALSE(parseIPFromProc("0100007G"));
  // 0x10000 is 65536, one more than a 16-bit port can hold; a missing or extra colon also fails.
  EXPECT_FALSE(parseAddrFromProc("0100007F:10000"));
  EXPECT_FALSE(parseAddrFromProc("0100007F"));
  EXPECT_FALSE(parseAddrFromProc("0100007F:1:2"));
  EXPECT_EQ(parseAddrFromProc("0100007F:FFFF")->second, 65535);
}

TEST(Namespaces, OldKernelHasNoSupport) {
  // A fresh process (re-executed): namespace support is learned once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/qn-proc-old-XXXXXX";
        std::string root = mkdtemp(tmpl);
        fs::create_directories(root + "/sys/kernel");
        fs::create_directories(root + "/1/ns");
        std::ofstream(root + "/sys/kernel/osrelease") << "2.6.32-754.el6.x86_64\n";
        std::ofstream(root + "/1/ns/net") << "x";
        SetProcRoot(root);
        EnableNamespaces();
        bool none = NamespaceSupport() == 0 && !getContainerName(1).has_value();
        fs::remove_all(root);
        _exit(none ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// "\\n", "\\t", "\\0", "\\\\" and "\\xNN" of a corpus line.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end is kept as it is; an unknown escape such as "\\q" drops the
    // backslash and keeps q.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'n')
      out.push_back('\n');
    else if (c == 't')
      out.push_back('\t');
    else if (c == '0')
      out.push_back('\0');
    else if (c == 'x' && i + 2 < s.size()) {
      // Two hex digits make one byte, e.g. "\\x0a" gives a newline.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

// Replays testdata/proc.txt: hostile /proc contents give a value or an error, never a crash.
TEST_F(FakeProc, Corpus) {
  // Without QN_SOURCE_DIR the corpus path is taken relative to the parent of the working
  // directory.
  const char* src = std::getenv("QN_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/agents/sys/ps/testdata/proc.txt");
  ASSERT_TRUE(f) << "corpus missing";
  std::string line;
  size_t n = 0;
  while (std::getline(f, line)) {
    // Blank lines and '#' lines are skipped; every other line is a kind, a tab, then escaped
    // content.
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string kind = line.substr(0, tab), content = unescape(line.substr(tab + 1));
    SCOPED_TRACE(line);
    ++n;
    if (kind == "tcp") {
      write("4242/net/tcp", content);
      // Both tables get the same bytes, so the IPv4 and the IPv6 paths each see the hostile input.
      write("4242/net/tcp6", content);
      // Whatever the input, a kept row must have at least 10 fields.
      for (const auto& row : GetProcessSocketData(4242)) EXPECT_GE(row.size(), 10u);
      (void)getListenSockets(4242);
    } else if (kind == "environ" || kind == "cgroup") {
      write("4242/" + kind, content);
      // An empty cgroup file means the result rests on environ alone.
      if (kind == "environ") write("4242/cgroup", "");
      auto name = getContainerName(4242);
      if (name) {
        // Any accepted name is a two-letter prefix, '=', and 12 characters: 15 in all.
        EXPECT_EQ(name->size(), 15u) << *name;
      }
    } else if (kind == "io") {
      write("4242/io", content);
      auto a = parseIOstats(content);
      auto b = ReadIOStats(4242);
      // Reading the file must succeed or fail exactly as parsing the same bytes directly does.
      EXPECT_EQ(a.has_value(), b.has_value());
    } else if (kind == "addr") {
      auto a = parseAddrFromProc(content);
      if (a) {
        EXPECT_TRUE(a->first.len == 4 || a->first.len == 16);
      }
    } else {
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
  // Guards against a truncated or misread corpus, which would otherwise pass vacuously.
  EXPECT_GT(n, 60u);
}

TEST(IOStats, ParseCases) {
  auto one = parseIOstats("rchar: 5\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Rchar, 5u);
  // Keys that are absent stay at zero.
  EXPECT_EQ(one->Wchar + one->Syscr + one->CancelledWriteBytes, 0u);
  EXPECT_EQ(parseIOstats("rchar: x\n").error().message(),
            "strconv.ParseUint: parsing \"x\": invalid syntax");
  // 18446744073709551616 is 2^64, one past UINT64_MAX, so it is out of range; the next case,
  // exactly UINT64_MAX, parses.
  EXPECT_EQ(parseIOstats("rchar: 18446744073709551616\n").error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(parseIOstats("rchar: 18446744073709551615\n")->Rchar, UINT64_MAX);
  // Empty input is an error, not a set of zero counters.
  EXPECT_EQ(parseIOstats("").error().message(), "failed to parse any IO counters");
  auto full = parseIOstats(
      "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
      "cancelled_write_bytes: 7\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->CancelledWriteBytes, 7u);
  EXPECT_EQ(full->ReadBytes, 5u);
  // Reads this process's live io file, so the test needs it to be readable.
  auto own = ReadIOStats(getpid());
  EXPECT_TRUE(own.has_value()) << own.error().message();
}

TEST(Dents, CountsEntriesBesidesDotAndDotDot) {
  char tmpl[] = "/tmp/qn-dents-XXXXXX";
  std::string d = mkdtemp(tmpl);
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
  // An empty directory counts 0, so . and .. are not counted.
  EXPECT_EQ(getDentCount(fd), 0u);
  close(fd);
  for (auto n : {"a", "b", "c"}) std::ofstream(d + "/" + n) << "x";
  fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(getDentCount(fd), 3u);
  close(fd);
  fs::remove_all(d);
  EXPECT_GT(getFileDescriptorCount(getpid()), 2u);
}

// The test's own real listeners, found through the real /proc.
TEST(RealProc, OwnListenersAreFound) {
  int s4 = socket(AF_INET, SOCK_STREAM, 0), s6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  ASSERT_EQ(listen(s4, 1), 0);
  int one = 1;
  // IPV6_V6ONLY keeps the IPv6 listener out of IPv4 traffic, so it appears only in tcp6, as [::].
  setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(listen(s6, 1), 0);
  socklen_t l4 = sizeof a4, l6 = sizeof a6;
  // Port 0 let the kernel choose the ports; getsockname reads them back for the expected list.
  getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &l4);
  getsockname(s6, reinterpret_cast<sockaddr*>(&a6), &l6);
  std::vector<std::string> got;
  for (const auto& row : getListenSockets(getpid())) {
    auto a = parseAddrFromProc(row[1]);
    ASSERT_TRUE(a);
    got.push_back(a->first.Is4() ? a->first.String() + ":" + std::to_string(a->second)
                                 : "[" + a->first.String() + "]:" + std::to_string(a->second));
  }
  // The IPv4 listener comes first because tcp rows come before tcp6 rows.
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:" + std::to_string(ntohs(a4.sin_port)),
                                           "[::]:" + std::to_string(ntohs(a6.sin6_port))}));
  close(s4);
  close(s6);
}

// A request thread that cannot move back from the node's namespace must not carry on (its
// next calls would leave from inside the container): the process ends with a FATAL line.
TEST(Namespaces, FailedReturnToTheHostEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> fail{false};
        detail::SetSetns([](int, int) { return fail.load() ? (errno = EPERM, -1) : 0; });
        SetWatchdogTiming({.check = std::chrono::hours(1), .exit = [](int) {}});
        if (!detail::JoinPID(getpid())) _exit(90);
        std::thread([] {
          // Runs on a separate thread because a join holds only for the calling thread.
          auto restore = SetDefaultNetNamespace();
          if (!restore) _exit(91);
          fail = true;
          (*restore)();
          _exit(92);  // carried on in the node's namespace
        }).join();
        _exit(93);
      },
      testing::ExitedWithCode(1),
      "\\[FATAL\\] .*Cannot return to the host net namespace from PID [0-9]+ : Operation not "
      "permitted");
}

TEST(Bindings, ParseAndText) {
  struct C {
    const char* in;
    const char* want;  // nullptr: none
  } cases[] = {
      {"10.0.0.5:9042", "10.0.0.5:9042"},
      {"HN=0123456789ab@(10.0.0.5:9042,10.0.0.5:7199)",
       "HN=0123456789ab@(10.0.0.5:9042,10.0.0.5:7199)"},
      {"0:9042,::1:7000", "[::]:9042,[::1]:7000"},
      {"@(10.0.0.5:9042)", nullptr},
      {"x@()", nullptr},
      {"x@10.0.0.5:9042", nullptr},
      {"10.0.0.5:9042,localhost:9042", nullptr},
      {"", nullptr},
  };
  // The failing cases are an empty label before @, an empty list, a list without parentheses, a
  // host name with resolve off, and empty text.
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, false);
    if (!c.want) {
      EXPECT_FALSE(b) << c.in;
    } else {
      ASSERT_TRUE(b) << c.in;
      EXPECT_EQ(b->String(), c.want);
    }
  }
  // GetBinds gives only the address list, without the label.
  EXPECT_EQ(ParseBindings("L@(1.2.3.4:1,1.2.3.4:2)", false)->GetBinds(), "1.2.3.4:1,1.2.3.4:2");
}

TEST(Bindings, Contains) {
  auto p = [](const char* s) { return ParseBindings(s, false); };
  // The wanted addresses must appear in a in the same order, though not next to each other: (2,1)
  // covers (1) but not (1,2).
  EXPECT_TRUE(Contains(p("L@(1.1.1.1:2,1.1.1.1:1)"), p("L@(1.1.1.1:1)")));
  EXPECT_FALSE(Contains(p("L@(1.1.1.1:2,1.1.1.1:1)"), p("L@(1.1.1.1:1,1.1.1.1:2)")));
  EXPECT_TRUE(Contains(p("L@(1.1.1.1:1,1.1.1.1:2)"), p("L@(1.1.1.1:1,1.1.1.1:2)")));
  // The labels must match as well.
  EXPECT_FALSE(Contains(p("M@(1.1.1.1:1,1.1.1.1:2)"), p("L@(1.1.1.1:1)")));
  EXPECT_FALSE(Contains(p("L@(1.1.1.1:1)"), p("L@(1.1.1.1:1,1.1.1.1:2)")));
  // Two absent bindings count as covered, but an absent a covers no actual binding.
  EXPECT_TRUE(Contains(std::nullopt, std::nullopt));
  EXPECT_FALSE(Contains(std::nullopt, p("1.1.1.1:1")));
}

TEST(Namespaces, UnlabelledBindingsNeedNoJoin) {
  // Unlabelled bindings and no bindings both succeed without joining anything, so JoinedPID stays
  // 0 and the returned restore does nothing.
  EXPECT_TRUE(SetupNetNamespace(ParseBindings("127.0.0.1:8778", false)));
  EXPECT_TRUE(SetupNetNamespace(std::nullopt));
  EXPECT_EQ(JoinedPID(), 0);
  auto restore = SetDefaultNetNamespace();
  ASSERT_TRUE(restore.has_value());
  (*restore)();
}

}  // namespace
}  // namespace qn::agents::sys::ps
