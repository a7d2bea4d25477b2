/*
 * Turns the option text into a kind and an interval, then loops for the life of the process. Each
 * pass starts a CPU recording when the kind is cpu, sleeps one interval, takes the profile and
 * posts it through the API client. ParseOption must succeed before any capture begins. For cpu,
 * each Start is paired with the Stop that ends its pass, so only one recording is live at a time.
 */
#include "agents/prof/prof.h"

#include <vector>

#include "agents/prof/capture.h"
#include "api-client/api_client.h"
#include "base/text/text.h"
#include "log/log.h"

namespace qn::agents::prof {

Result<ProfileOption> ParseOption(std::string_view option) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = option.find('/', from);
    // Splits on every slash; with no slash left, substr from `from` to npos takes the rest.
    // "cpu/30s/x" gives three parts and "" gives one, so both fail the count check.
    parts.push_back(option.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() != 2) return Errf("prof: option '{}' isn't type/duration", option);
  // The duration is checked before the kind, so "disk/0s" reports its interval.
  auto d = text::ParseDuration(parts[1]);
  if (!d) return Errf("prof: bad duration in option '{}': {}", option, d.error().message());
  // A zero or negative interval would capture and upload without pause.
  if (d->count() <= 0) {
    return Errf("prof: bad duration in option '{}': non-positive interval {}", option,
                text::Quote(parts[1]));
  }
  if (!IsKind(parts[0])) return Errf("prof: bad profile type in option '{}'", option);
  return ProfileOption{std::string(parts[0]), *d};
}

Status Profile(api_client::Client& api, uint64_t host, const std::string& agent,
               const std::string& option, Clock& clock, const Signal* stop) {
  QN_ASSIGN_OR_RETURN(ProfileOption opt, ParseOption(option));
  // The only kind with a setting of its own here is "cpu": its recording is stopped (by the
  // recorder's destructor) on every way out.
  CpuRecorder cpu;
  log::Printf("will send {} profile every {}", opt.kind, text::D(opt.interval));
  for (;;) {
    if (opt.kind == "cpu") {
      if (auto s = cpu.Start(clock.Now()); !s) {
        return Errf("prof: error starting CPU profile: {}", s.error().message());
      }
    }
    // False means stop fired during the sleep, which is the only way the loop ends with success.
    if (!clock.Sleep(opt.interval, stop)) return Ok();
    Result<std::string> buf =
        opt.kind == "cpu" ? cpu.Stop(clock.Now()) : WriteProfile(opt.kind, clock.Now());
    if (!buf) {
      log::Warnln("error sending", opt.kind, "profile:", buf.error().message());
      // A failed capture is skipped like a failed upload, and the loop goes on to the next
      // interval.
      continue;
    }
    if (auto s = api.Agents.SendProfile(host, agent, opt.kind, *buf); !s) {
      log::Warnln("error sending", opt.kind, "profile:", s.error().message());
    } else {
      log::Println("sent", opt.kind, "profile");
    }
  }
}

}  // namespace qn::agents::prof
