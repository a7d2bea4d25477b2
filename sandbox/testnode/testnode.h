// Tests only: runs the sandbox Cassandra node (sandbox/node: MBeans of a working node behind a
// real Jolokia bridge) on a free loopback port for the lifetime of the object.
//
// The node needs Java and Debian's Jolokia library (scripts/setup installs them); when they
// are missing Start fails with the node's own message, so a test fails loudly.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "base/testing/testing.h"

namespace qn::sandbox::testnode {

struct Options {
  std::string user, password;  // both set: Basic authentication
  bool stall = false;
  int slow_ms = 0;
  int tables = 0;  // extra tables of keyspace "bulk"
};

class Node {
 public:
  // Starts the node and waits until it answers on its port.
  [[nodiscard]] static Result<std::unique_ptr<Node>> Start(Options opts = {});
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", with "user:password@" when the node asks for a login.
  std::string URL() const;
  // Writes a run-time switch of the node: Control("Stall", "true"), Control("SlowMillis",
  // "2000").
  [[nodiscard]] Status Control(const std::string& attribute, const std::string& json_value);

 private:
  Node() = default;
  Options opts_;
  int port_ = 0;
  std::unique_ptr<base::testing::Process> proc_;
};

}  // namespace qn::sandbox::testnode
