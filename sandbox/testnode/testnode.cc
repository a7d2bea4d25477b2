/*
 * Starts the sandbox node script from QN_SOURCE_DIR as a child process on a port from FreePort,
 * and turns each set Options field into a command-line flag. It then polls until that port accepts
 * connections or the child dies. Control writes one attribute of the node's sandbox:type=Control
 * MBean through its Jolokia HTTP endpoint, adding a hand-built Basic authorization header when a
 * user is set. URL gives the address with the same credentials. The Node owns the Process for its
 * whole lifetime.
 */
#include "sandbox/testnode/testnode.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "xnet/http.h"

namespace qn::sandbox::testnode {
namespace {

// True once the process has ended (a zombie waiting for its parent counts).
bool exited(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  // The command name inside the parentheses may itself hold ')', so the last one is searched for;
  // the state letter sits two characters after it, past the space. A stat file that is missing or
  // cannot be read also counts as exited.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

Result<std::unique_ptr<Node>> Node::Start(Options opts) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  const char* bin = std::getenv("QN_BINARY_DIR");
  if (!src) return Err("sandbox node: QN_SOURCE_DIR is not set (run the test through ctest)");
  // Compiled classes go beside the build that runs the test.
  if (bin) ::setenv("QN_SANDBOX_BUILD", (std::string(bin) + "/sandbox").c_str(), 1);
  std::unique_ptr<Node> n(new Node);
  n->opts_ = opts;
  n->port_ = base::testing::FreePort();
  std::vector<std::string> argv = {std::string(src) + "/sandbox/node", "--port",
                                   std::to_string(n->port_)};
  // A password is passed only together with a user; an empty password is still sent, as an empty
  // argument.
  if (!opts.user.empty()) {
    argv.insert(argv.end(), {"--user", opts.user, "--password", opts.password});
  }
  if (opts.stall) argv.push_back("--stall");
  if (opts.slow_ms > 0) argv.insert(argv.end(), {"--slow", std::to_string(opts.slow_ms)});
  if (opts.tables > 0) argv.insert(argv.end(), {"--tables", std::to_string(opts.tables)});
  QN_ASSIGN_OR_RETURN(n->proc_, base::testing::Process::Start(argv));
  // A cold start compiles the node first; the JVM itself starts in about a second.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls in 200 ms slices, so a child that dies during start-up is noticed within one slice
  // rather than only after the full 120 seconds.
  while (std::chrono::steady_clock::now() < end) {
    if (base::testing::WaitForPort(n->port_, std::chrono::milliseconds(200))) return n;
    if (exited(n->proc_->pid()))
      return Err("sandbox node exited at start (its error is on the test's stderr)");
  }
  return Err(fmt::format("sandbox node did not come up on port {}", n->port_));
}

Status Node::Control(const std::string& attribute, const std::string& json_value) {
  auto c = xnet::NewHttpClient();
  xnet::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/jolokia/", port_);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!opts_.user.empty()) {
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = opts_.user + ":" + opts_.password, out;
    // Base64 of user:password turns three input bytes into four characters. A final group of two
    // bytes ends in one '=' and a group of one byte in two; for example "ab" (size 2) writes three
    // characters and then '='.
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = uint32_t(uint8_t(in[i])) << 16;
      if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
      if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
      out += kB64[v >> 18];
      out += kB64[(v >> 12) & 63];
      out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kB64[v & 63] : '=';
    }
    req.headers.emplace_back("Authorization", "Basic " + out);
  }
  req.body = fmt::format(
      R"({{"type":"write","mbean":"sandbox:type=Control","attribute":"{}","value":{}}})", attribute,
      json_value);
  QN_ASSIGN_OR_RETURN(auto r, c->Do(req));
  // Jolokia reports the outcome of the write inside the JSON body, so an HTTP 200 alone is not
  // taken as success.
  if (r.status != 200 || r.body.find("\"status\":200") == std::string::npos)
    return Errf("sandbox node: writing {} failed: HTTP {} {}", attribute, r.status, r.body);
  return Ok();
}

std::string Node::URL() const {
  if (opts_.user.empty()) return fmt::format("http://127.0.0.1:{}", port_);
  return fmt::format("http://{}:{}@127.0.0.1:{}", opts_.user, opts_.password, port_);
}

}  // namespace qn::sandbox::testnode
