// The database connection loop.
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agents/checkin/checkin.h"
#include "agents/common/common.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "base/task/task.h"
#include "core/ts/ts.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace qn::agents::metricagent {

namespace {
// Process-wide state shared by every ConnectToDB call, guarded by mu. first_connection arms a
// single first checkin until detail::Reset. uptime, when set, replaces core::uptime::Get.
struct loopState {
  std::mutex mu;
  bool first_connection = true;
  std::function<uint32_t()> uptime;
};
// A function-local static, so it is built on first use.
loopState& ls() {
  static loopState s;
  return s;
}

uint32_t uptimeNow() {
  std::lock_guard l(ls().mu);
  // This is called with mu held, so an installed uptime function must not itself take ls().mu.
  return ls().uptime ? ls().uptime() : core::uptime::Get();
}

// Line and column (1-based) of a byte offset of data.
std::pair<size_t, size_t> lineColumn(std::string_view data, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < data.size(); ++i) {
    if (data[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Names a JSON value's kind for error messages without showing its content. All three numeric
// types report "number".
const char* jsonKind(const text::Json& j) {
  switch (j.type()) {
    case text::Json::value_t::null:
      return "null";
    case text::Json::value_t::object:
      return "object";
    case text::Json::value_t::array:
      return "array";
    case text::Json::value_t::string:
      return "string";
    case text::Json::value_t::boolean:
      return "boolean";
    case text::Json::value_t::number_integer:
    case text::Json::value_t::number_unsigned:
    case text::Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}
}  // namespace

// The file may hold passwords: its errors name where it is malformed and never quote it.
Result<Credentials> readCredentialsFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Errf("read {}: {}", path, std::strerror(errno));
  std::string data = ss.str();
  text::Json j;
  try {
    j = text::Json::parse(data);
  } catch (const text::Json::parse_error& e) {
    // Converts the parser's 1-based byte position to a 0-based offset, keeping 0 at 0.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    auto [line, col] = lineColumn(data, at);
    return Errf("invalid JSON at line {}, column {} (offset {})", line, col, at);
  } catch (const std::exception&) {
    return Err("invalid JSON");
  }
  if (!j.is_object()) return Errf("not a JSON object but {}", jsonKind(j));
  Credentials out;
  size_t n = 0;
  // n gives the 1-based position of an offending entry, so neither its key nor its value appears
  // in the error.
  for (auto it = j.begin(); it != j.end(); ++it, ++n) {
    if (!it.value().is_string())
      return Errf("entry {} of the object is {}, not a string", n + 1, jsonKind(it.value()));
    out[it.key()] = it.value().get<std::string>();
  }
  // An object with no entries is rejected as well.
  if (out.empty()) return Err("empty");
  return out;
}

namespace {
// Posts one agent.db.connection assert, stamped from the given clock. A failed send is logged only
// when report_failure is set; the success assert passes false, so its send errors stay silent.
void sendAssert(api_client::Client& api, uint64_t host, bool passed, const std::string& message,
                Clock& clock, bool report_failure) {
  api_client::Assert a;
  a.Condition = "agent.db.connection";
  a.Severity = "warn";
  a.Host = host;
  a.CheckTs = core::ts::Now(clock);
  a.Passed = passed;
  a.Message = message;
  auto st = api.Asserts.Create({a});
  if (!st && report_failure) log::Warnln("error sending connection assert:", st.error().message());
}
}  // namespace

// Retries until a connection is made, returning it, or until cancel fires, returning nullopt.
// Without fetch_config, a failed connect ends in common::Fatalf instead of retrying.
std::optional<Connection> ConnectToDB(Connector& connector, const Credentials& defaults,
                                      Chan<int>& cancel, Clock& clock) {
  using features::ServiceState;
  using features::ServiceStateSeverity;
  const Settings& o = Options();
  const uint64_t host = dbagent::Options().host_id;
  api_client::Client& api = ApiClient();

  Credentials holder;
  checkin::StatePtr state = checkin::Start("connectToDB");
  bool connected = false;
  // The first connection is checked in at once, with connectToDB already marked exited:
  // exit_guard, declared after this, runs first on every way out (a crash included).
  struct firstCheckin {
    bool& connected;
    uint64_t host;
    // Runs after exit_guard because it was declared before it. Only the first successful
    // connection since the last Reset triggers a checkin.
    ~firstCheckin() {
      bool first = false;
      {
        std::lock_guard l(ls().mu);
        if (connected && ls().first_connection) {
          ls().first_connection = false;
          first = true;
        }
      }
      // The checkin is sent from a separate task with a copy of host, so the destructor does not
      // wait for it.
      if (first) Go("checkin.first", [h = host] { checkin::Send(h); });
    }
  } first_checkin{connected, host};
  checkin::ExitGuard exit_guard(state);
  common::CurrentError errs =
      common::ErrLogger("ConnectToDB:", std::chrono::minutes(10), true, &clock);
  // -1 marks the first pass: it has no delay and does not mark the state unfinished.
  int attempt = -1;

  for (;;) {
    // On every retry the state goes back to unfinished and the feature shows setup required, until
    // a connect succeeds.
    if (attempt >= 0) {
      state->Unfinished("");
      if (auto f = DBConnectionFeature())
        f->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kError,
                         "Can't connect to DB; check credentials");
    }

    if (o.fetch_config) {
      std::optional<int> last_status;
      for (;;) {
        // Attempt k waits kBackoff[k]; past the end of the table, the last entry repeats.
        Duration delay = attempt < 0 ? Duration::zero()
                         : attempt < static_cast<int>(std::size(kBackoff))
                             ? Duration(kBackoff[attempt])
                             : Duration(kBackoff[std::size(kBackoff) - 1]);
        auto timer = clock.After(delay);
        // Index 0 is cancel, so a cancel during the wait ends the whole call.
        if (WaitAny({&cancel, timer.get()}) == 0) return std::nullopt;
        ++attempt;

        if (!o.credentials_file.empty()) {
          auto creds = readCredentialsFile(o.credentials_file);
          if (!creds) {
            log::Warnf("error reading from json credentials file {}: {}",
                       text::Quote(o.credentials_file), creds.error().message());
            // A bad file is retried after the next backoff; the API is not tried instead.
            continue;
          }
          holder = std::move(*creds);
          holder["source"] = "file";
          break;
        }

        auto reply = api.Hosts.GetCredentials(host, connector.HostType());
        holder = reply.value.values;
        last_status.reset();
        if (reply.response) last_status = reply.response->StatusCode;
        if (!reply.error) {
          // An empty successful reply leaves holder empty, so the defaults are used below.
          if (holder.empty()) {
            holder.clear();
          } else {
            holder["source"] = reply.value.credential_type;
            auto db = holder.find("db");
            holder["source_db"] = db == holder.end() ? "" : db->second;
          }
          break;
        }
        holder.clear();
        if (reply.response)
          (void)errs.Update(Error(fmt::format("HTTP {} can't get credentials: {}",
                                              reply.response->StatusCode, reply.error->message())));
        else
          (void)errs.Update(*reply.error);
        // last_status was reset for this attempt. A failed reply that still carried 200 or 404
        // stops fetching, with holder cleared, so the defaults are tried.
        if (last_status && (*last_status == 200 || *last_status == 404)) break;
      }
    }

    Credentials creds = holder.empty() ? defaults : holder;

    auto entry = [](const Credentials& c, const char* k) {
      auto it = c.find(k);
      return it == c.end() ? std::string() : it->second;
    };
    // Root credentials not taken from the environment are used only to create a monitoring user.
    // That user is stored in the API and then used to connect; any failure on the way starts the
    // outer loop again.
    if (entry(creds, "source") != "environment" && entry(creds, "root") == "true") {
      auto made = connector.SetupUser(creds, o.binding);
      if (!made) {
        log::Warnln(made.error().message());
        sendAssert(api, host, false,
                   "Could not setup monitoring-user using provided root credentials: " +
                       made.error().message(),
                   clock, true);
        continue;
      }
      api_client::Reply r = api.Hosts.SetCredentials(host, connector.HostType(), *made);
      // This counts as accepted when there is no error and either no response or status 200.
      if (!r.error && (!r.response || r.response->StatusCode == 200)) {
        creds = std::move(*made);
      } else {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}",
                   r.response ? std::to_string(r.response->StatusCode) : std::string("none"),
                   r.error ? r.error->message() : std::string());
        continue;
      }
    }

    Connector::Attempt a = connector.TryConnecting(creds, o.binding);
    if (a.handle.has_value()) {
      state->Ok();
      // Set before returning so the first_checkin destructor sees the success.
      connected = true;
      if (auto f = DBConnectionFeature()) f->SetState(ServiceState::kOk);
      sendAssert(api, host, true, "Connected to the database successfully.", clock, false);
      return Connection{std::move(a.handle), std::move(a.used)};
    }

    std::string err = a.error ? a.error->message() : std::string("<nil>");
    if (!o.fetch_config)
      common::Fatalf(2, "cannot connect to db @ {{{}}} + {{{}}} : {}",
                     common::LoggingDSN(creds, true), o.binding, err);
    // During the first 300 seconds of uptime, failures with no fetched credentials or environment
    // ones are retried without sending an assert.
    if (uptimeNow() <= 300 && (holder.empty() || entry(holder, "source") == "environment"))
      continue;
    if (holder.empty())
      sendAssert(api, host, false, "Did not find any credentials for connecting to the database.",
                 clock, true);
    else
      sendAssert(api, host, false,
                 fmt::format("Could not connect to database using provided {} credentials: {}",
                             entry(creds, "source"), err),
                 clock, true);
  }
}

namespace detail {
// Installs the uptime source used by uptimeNow; an empty function restores core::uptime::Get.
void SetUptime(std::function<uint32_t()> uptime) {
  std::lock_guard l(ls().mu);
  ls().uptime = std::move(uptime);
}
// Re-arms the one-time first checkin, then calls resetShell.
void Reset() {
  {
    std::lock_guard l(ls().mu);
    ls().first_connection = true;
  }
  resetShell();
}
}  // namespace detail

}  // namespace qn::agents::metricagent
