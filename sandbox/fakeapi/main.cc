// A stand-in for the vendor's API, for trying the agent by hand: an HTTPS server on
// loopback (its own test CA) that answers what the agent asks at start-up (configuration,
// database credentials, cluster registration) and prints every request it receives,
// bodies un-gzipped, one line each.
//
// Usage: fakeapi --port-file PATH --jolokia URL [--config JSON] [--ca-file PATH]
//   --ca-file  writes the test CA's certificate (PEM) there, for a client to trust
//              (e.g. the agent with SSL_CERT_FILE=PATH) instead of skipping verification
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "base/text/text.h"
#include "tests/fakeapi/fakeapi.h"

using qn::tests::fakeapi::FakeApi;
using qn::tests::fakeapi::JsonReply;
using qn::tests::fakeapi::Request;
using qn::tests::fakeapi::Response;

int main(int argc, char** argv) {
  std::string port_file, ca_file, jolokia = "http://127.0.0.1:8778", config = "{}";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port-file")
      port_file = argv[i + 1];
    else if (a == "--jolokia")
      jolokia = argv[i + 1];
    else if (a == "--config")
      config = argv[i + 1];
    else if (a == "--ca-file")
      ca_file = argv[i + 1];
  }
  auto api = FakeApi::Start();
  if (!api) {
    fmt::print(stderr, "fakeapi: {}\n", api.error().message());
    return 1;
  }
  (*api)->SetHandler([&](const Request& r) -> Response {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::string body = r.json ? qn::text::Dump(*r.json) : r.body;
    // One terminal line or so per request; the size tells what was left out.
    if (body.size() > 160) body = fmt::format("{}... ({} bytes)", body.substr(0, 160), body.size());
    fmt::print("{:02d}:{:02d}:{:02d} api {} {} {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, r.method,
               r.target, body);
    std::fflush(stdout);
    if (r.method == "GET" && r.path.ends_with("/config")) return JsonReply(200, config);
    if (r.method == "GET" && r.path.ends_with("/credentials"))
      return JsonReply(200, qn::text::Dump(qn::text::Json{{"jolokia", jolokia}}));
    if (r.method == "PUT" && r.path.ends_with("/cluster"))
      return JsonReply(200, R"({"cluster":0})");
    Response ok;  // what the API answers to posts: 200 and no body
    return ok;
  });
  fmt::print("fakeapi: listening on {}\n", (*api)->BaseURL());
  std::fflush(stdout);
  // The CA first: a waiter that sees the port file may read the CA at once.
  if (!ca_file.empty()) std::ofstream(ca_file) << (*api)->CAPem();
  if (!port_file.empty()) std::ofstream(port_file) << (*api)->Port() << "\n";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig;
  sigwait(&set, &sig);
  (*api)->Stop();
  return 0;
}
