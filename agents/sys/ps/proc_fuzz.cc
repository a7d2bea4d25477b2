// Fuzz harness of the /proc readers, over a fixture tree in a scratch folder (on tmpfs where
// there is one). Input: a kind byte, then the file's bytes: a net/tcp(6) socket table,
// environ, cgroup, io, one socket row address, or a bindings text. What must hold: socket
// rows have every field the listener selection reads, a container name has its fixed form,
// the I/O reader and the I/O text parser agree, addresses are 4 or 16 bytes, and a bindings
// text that parses prints a text that parses to the same bindings.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/sys/ps/ps.h"
#include "base/fuzz/fuzz.h"
#include "log/log.h"

namespace ps = qn::agents::sys::ps;
namespace fs = std::filesystem;

namespace {

const std::string& root() {
  static const std::string r = [] {
    qn::log::SetLevel(0);
    std::string dir = qn::fuzz::ScratchDir() + "/qn-fuzz-proc-" + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir + "/sys/kernel");
    std::ofstream(dir + "/sys/kernel/osrelease") << "6.1.0-18-amd64\n";
    fs::create_directories(dir + "/1/ns");
    std::ofstream(dir + "/host-ns") << "host-ns";
    fs::create_symlink(dir + "/host-ns", dir + "/1/ns/net");
    fs::create_directories(dir + "/4242/ns");
    fs::create_directories(dir + "/4242/net");
    std::ofstream(dir + "/4242/ns/net") << "container-ns";
    ps::SetProcRoot(dir);
    ps::Init();
    return dir;
  }();
  return r;
}

// The folders are made once, with the tree.
void put(const std::string& rel, std::string_view content) {
  qn::fuzz::PutFile(root() + "/" + rel, content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)root();
  // Registered once the folder's name exists, so it runs before that name is destroyed.
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return true;
  }();
  (void)cleanup;
  qn::fuzz::Input in(data, size);
  const uint8_t kind = in.Byte() % 6;
  const std::string_view text = in.RestText();
  switch (kind) {
    case 0: {
      put("4242/net/tcp", text);
      put("4242/net/tcp6", text);
      for (const auto& row : ps::GetProcessSocketData(4242)) QN_FUZZ_CHECK(row.size() >= 10);
      (void)ps::getListenSockets(4242);
      break;
    }
    case 1:
    case 2: {
      put("4242/environ", kind == 1 ? text : "");
      put("4242/cgroup", kind == 2 ? text : "");
      auto name = ps::getContainerName(4242);
      if (name) QN_FUZZ_CHECK(name->size() == 15 && name->starts_with("HN="));
      break;
    }
    case 3: {
      put("4242/io", text);
      auto a = ps::parseIOstats(text);
      auto b = ps::ReadIOStats(4242);
      QN_FUZZ_CHECK(a.has_value() == b.has_value());
      if (a)
        QN_FUZZ_CHECK(a->Rchar == b->Rchar && a->CancelledWriteBytes == b->CancelledWriteBytes);
      break;
    }
    case 4: {
      auto a = ps::parseAddrFromProc(text);
      if (a) QN_FUZZ_CHECK(a->first.len == 4 || a->first.len == 16);
      auto ip = ps::parseIPFromProc(text);
      if (ip) QN_FUZZ_CHECK(ip->len == 4 || ip->len == 16);
      break;
    }
    default: {
      auto b = ps::ParseBindings(text, false);
      if (b) {
        auto again = ps::ParseBindings(b->String(), false);
        QN_FUZZ_CHECK(again.has_value());
        QN_FUZZ_CHECK(ps::Equal(b, again));
      }
    }
  }
  return 0;
}
