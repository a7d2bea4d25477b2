// The sniffer agent's side of the query-sample link for tests: a Go program (writer/, the
// standard library's encoding/gob only) built at test time with Debian's golang-go, that
// writes query-sample streams, decodes them with Go's own decoder as the reference, and
// sends them over a Unix socket.
//
// A missing Go toolchain fails the build step loudly; tests using it carry the label peer.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"

namespace qn::tests::sniffer {

// The built writer's path (built once per process, cached by Go's build cache).
[[nodiscard]] Result<std::string> Writer();

// The stream of one named case (see writer/main.go).
[[nodiscard]] Result<std::string> Stream(const std::string& name);

// What Go's decoder makes of stream: one line per record, then "end EOF" or "end error".
[[nodiscard]] Result<std::vector<std::string>> GoDecode(const std::string& stream);

// The stream cut into its messages, each with its length prefix (a cut-off last message is kept
// as it is).
[[nodiscard]] std::vector<std::string> Messages(const std::string& stream);

// The argv that sends case name n times to the socket at path and then keeps the
// connection open for hold_seconds.
[[nodiscard]] Result<std::vector<std::string>> SendArgv(const std::string& path,
                                                        const std::string& name, int n,
                                                        int hold_seconds);

}  // namespace qn::tests::sniffer
