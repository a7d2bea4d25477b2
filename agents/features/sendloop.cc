// The publication loop and the literal notation of its log line.
#include <fmt/format.h>

#include "agents/features/features.h"
#include "base/text/text.h"

namespace qn::agents::features {

// Renders the list as one composite-literal string for the log line: each record becomes an
// api_client.AgentFeature element with every string quoted through text::Quote, joined by ", ". An
// empty list gives "[]api_client.AgentFeature{}".
std::string LiteralList(const std::vector<api_client::AgentFeature>& list) {
  std::string out = "[]api_client.AgentFeature{";
  bool first = true;
  for (const auto& f : list) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format(
        "api_client.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, "
        "StateExtra:{}, Attributes:",
        text::Quote(f.Name), text::Quote(f.Description), text::Quote(f.State),
        text::Quote(f.Severity), text::Quote(f.StateExtra));
    // No attributes print as a nil map rather than an empty map literal.
    if (f.Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first_attr = true;
      for (const auto& [k, v] : f.Attributes) {  // keys in sorted order
        if (!first_attr) out += ", ";
        first_attr = false;
        out += text::Quote(k) + ":" + text::Quote(v);
      }
      out += "}";
    }
    // An unsigned number in literal notation is hexadecimal.
    out += fmt::format(", Ts:{:#x}}}", f.Ts);
  }
  out += "}";
  return out;
}

void SendLoop(const std::string& agent, uint64_t host, ApiClient* client, Chan<Time>& ticks,
              const std::function<void(Time)>& skipBefore) {
  // The publisher starts from the clock's current Unix second and gets the limit setter.
  detail::Publisher p(agent, host, client, GetClock().UnixSeconds(), skipBefore);
  // Recv yields nothing once the channel is closed, which ends the loop.
  while (auto tick = ticks.Recv()) {
    // Ticks are truncated to whole Unix seconds before the publisher sees them.
    p.OnTick(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
  }
}

}  // namespace qn::agents::features
