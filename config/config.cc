// The registry: built-in options and the configuration sources in their order of strength.
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/ssm.h"
#include "log/log.h"

extern char** environ;

namespace qn::config {

namespace {

// Every comma starts a new piece and empty pieces are kept: "a,,b" gives "a", "", "b", and ""
// gives one empty piece.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// A system error's text as error texts here read: "no such file or directory".
std::string errnoText(int err) {
  std::string m = std::strerror(err);
  // Only an ASCII capital in the first byte is lowered, so "No such file or directory" reads "no
  // such file or directory"; other texts pass unchanged.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Configuration files bigger than this are refused rather than read into memory.
constexpr size_t kMaxConfigFileBytes = 16 << 20;

}  // namespace

Config::Config() : clock_(&RealClock()) {}
Config::~Config() = default;

FlagSet& Config::flags() {
  // Options can be registered before Init is called: the first use of the option set creates it
  // with the built-in options.
  if (!flags_) Init();
  return *flags_;
}

FlagSet& Config::Options() { return flags(); }

void Config::Init() {
  if (!flags_) {
    // Runs once per Config; the lines inside this block are skipped on every later Init.
    flags_ = std::make_unique<FlagSet>(Name);
    // Lets the option set keep sensitive values out of its own error texts by the same rule that
    // masked applies here.
    flags_->secret = [this](const std::string& n) { return masked(n); };
    StringVar(&ConfigFile, "config-file", ConfigFile,
              "Read configuration from this array of files");
    StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
              "Parameter store prefixes comma separated");
    BoolVar(&version_, "version", false, "Show version and exit");
    BoolVar(&help_, "help", false, "Show this usage message");
    // "help" and "h" share one variable, so either one asks for the usage; "h" is hidden from the
    // usage text.
    BoolVar(&help_, "h", false, "Show this usage message");
    BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
    hidden_.push_back("h");
    // Sensitivity marks made before the option set exists are dropped here; MarkSensitive after
    // the first Init keeps them.
    sensitive_.clear();
  }
  // parse calls Init each time, so every parse starts with no bundle hits and an empty source
  // table.
  bundles_.clear();
  sources_.clear();
}

// ---- registration ----

void Config::registerValue(const std::string& name, const std::string& usage,
                           std::unique_ptr<detail::FlagValue> v) {
  flags().Register(name, usage, std::move(v));
}

// The default is stored before registering because Register takes the variable's current value as
// the default text.
void Config::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::UintVar(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::Uint64Var(uint64_t* p, const std::string& name, uint64_t def,
                       const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::Float64Var(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::DurationVar(std::chrono::nanoseconds* p, const std::string& name,
                         std::chrono::nanoseconds def, const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::StringVar(std::string* p, const std::string& name, const std::string& def,
                       const std::string& usage) {
  *p = def;
  Add(p, name, usage);
}
void Config::Var(Value* v, const std::string& name, const std::string& usage) {
  registerValue(name, usage, std::make_unique<detail::Custom>(v));
}
bool* Config::Bool(const std::string& name, bool def, const std::string& usage) {
  // The storage is held by the option set, so the returned pointer stays valid as long as the
  // Config does.
  bool* p = flags().Own<bool>(def);
  Add(p, name, usage);
  return p;
}
std::string* Config::String(const std::string& name, const std::string& def,
                            const std::string& usage) {
  std::string* p = flags().Own<std::string>(def);
  Add(p, name, usage);
  return p;
}

void Config::Hide(std::initializer_list<std::string> names) {
  Hide(std::vector<std::string>(names));
}
void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}
void Config::MarkSensitive(std::initializer_list<std::string> names) {
  MarkSensitive(std::vector<std::string>(names));
}
void Config::MarkSensitive(const std::vector<std::string>& names) {
  sensitive_.insert(names.begin(), names.end());
}

bool Config::masked(const std::string& name) const {
  // A name counts as sensitive if it was marked, starts with "secret-", or is exactly "api-token".
  return sensitive_.count(name) || name.starts_with("secret-") || name == "api-token";
}

std::string Config::quoteValue(const std::string& name, std::string_view value) const {
  return text::Quote(masked(name) ? std::string_view("<sensitive>") : value);
}

void Config::SetArgs(int argc, char** argv) {
  std::vector<std::string> a;
  // A null argv entry becomes an empty argument rather than ending the list.
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
  args_ = std::move(a);
}

void Config::SetEnviron(std::vector<std::string> env) { environ_ = std::move(env); }

std::vector<std::string> Config::environ() const {
  if (environ_) return *environ_;
  std::vector<std::string> out;
  // Without a SetEnviron override the live process environment is copied on every call, so changes
  // made after start-up are seen by the next parse.
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// ---- sources ----

// EnvPrefix_NAME=value -> name (lower-case, '_' as '-') -> value; a later entry wins.
std::map<std::string, std::string> Config::normalize() const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& e : environ()) {
    // The prefix match is case-sensitive, while the name after it is lowered: with EnvPrefix "QN",
    // "QN_MAX_LEN=5" gives "max-len" = "5", and "QN_Max_Len" maps to the same name.
    if (!e.starts_with(prefix)) continue;
    // Only the first '=' splits, so a value may itself contain '='.
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_')
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = e.substr(eq + 1);
  }
  return out;
}

// Sets each named option that no source has set yet. Returns the last failure; `warn` logs
// refused texts (naming the option and source, never the value).
Status Config::setWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values, bool warn) {
  if (values.empty()) return Ok();
  FlagSet& fs = flags();
  // A snapshot taken before the loop: any option set by a stronger source is skipped, and this
  // source never overrides it.
  const std::set<std::string> already = fs.Actual();
  std::optional<Error> last;
  for (const auto& [name, text] : values) {
    if (already.count(name)) continue;
    if (!fs.Lookup(name)) {
      // Unknown names do not stop the loop; only the last failure of the whole map is returned.
      last = Error(fmt::format("no such flag -{}", name));
      continue;
    }
    // A successful Set also counts the option as set, so weaker sources applied later skip it.
    if (auto st = fs.Set(name, text); !st) {
      last = Error(fmt::format("invalid value {} for flag -{}: {}", quoteValue(name, text), name,
                               st.error().message()));
      if (warn)
        log::Warnf("config: option {} refused the value from source {}; left unchanged", name,
                   source);
      continue;
    }
    sources_[name] = source;
  }
  if (last) return Err(*last);
  return Ok();
}

Result<std::vector<ConfigMember>> DecodeConfigObject(std::string_view data) {
  text::Json doc;
  try {
    // Parse errors never carry the library's message because it quotes the input near the fault.
    doc = text::Json::parse(data.begin(), data.end());
  } catch (const text::Json::parse_error& e) {
    // The library's message quotes the text around the fault; it may be a secret.
    if (data.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return Err("unexpected end of JSON input");
    return Errf("invalid JSON at byte {}", e.byte);
  } catch (const text::Json::exception&) {
    return Err("invalid JSON: a number out of range");
  }
  if (!doc.is_object()) return Err("configuration is not a JSON object");
  std::vector<ConfigMember> out;
  std::function<Result<std::string>(const text::Json&)> textOf =
      [&](const text::Json& v) -> Result<std::string> {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    // Every number goes through a double, so 5 becomes the text FormatFloat gives for 5.0.
    if (v.is_number()) return text::FormatFloat(v.get<double>());
    if (v.is_array()) {
      std::string s;
      for (size_t i = 0; i < v.size(); ++i) {
        const auto& e = v[i];
        // Only one level of list is accepted: a nested array, an object or a null inside a list
        // fails the member.
        if (!e.is_string() && !e.is_boolean() && !e.is_number())
          return Err("unsupported JSON value in a list");
        QN_ASSIGN_OR_RETURN(std::string t, textOf(e));
        if (i) s += ',';
        s += t;
      }
      return s;
    }
    return Err(v.is_null() ? "unsupported JSON value null" : "unsupported JSON value: object");
  };
  // A failed conversion stays with its member instead of failing the document; readConfigFiles
  // decides whether it matters.
  for (const auto& [k, v] : doc.items()) out.push_back({k, textOf(v)});
  return out;
}

namespace {
// Reads a configuration file whole. The error is the one text used for every file that
// cannot be read, however it fails (missing, not permitted, a directory, an I/O error);
// errno_out tells a missing file apart.
Result<std::string> readConfigFile(const std::string& path, int& errno_out) {
  auto fail = [&](int err) {
    errno_out = err;
    return Err(fmt::format("cannot read configuration file {}: {}", path, errnoText(err)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The check follows each append, so up to one buffer beyond the limit is read before refusing;
    // this error leaves errno_out at 0.
    if (data.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return Errf("{}: configuration file larger than {} bytes", path, kMaxConfigFileBytes);
    }
  }
  ::close(fd);
  return data;
}
}  // namespace

Status Config::readConfigFiles(bool quiet) {
  FlagSet& fs = flags();
  for (const std::string& path : splitComma(ConfigFile)) {
    int err = 0;
    auto read = readConfigFile(path, err);
    if (!read) {
      // One rule for a file that cannot be read, whatever the cause: fatal when the list was
      // given by some source, else the file is skipped (a missing default file quietly,
      // anything else with one warning).
      if (fs.IsSet("config-file") || err == 0) return Err(read.error());
      // In quiet mode (the bundle pre-scan) nothing is logged; a missing file is skipped without a
      // word in either mode.
      if (!quiet && err != ENOENT) log::Warnf("config: {}; skipped", read.error().message());
      continue;
    }
    const std::string& data = *read;
    auto members = DecodeConfigObject(data);
    if (!members) return Err(members.error().Wrap(path));
    for (const auto& [name, text] : *members) {
      // Options set by a stronger source or by an earlier file are left alone, and this Set marks
      // each option as set, so the earlier file wins; unknown names are ignored, together with any
      // conversion error they carry.
      if (fs.IsSet(name) || !fs.Lookup(name)) continue;
      if (!text) return Errf("{}: option {}: {}", path, name, text.error().message());
      const std::string& value = *text;
      if (auto st = fs.Set(name, value); !st)
        return Errf("{}: invalid value {} for option {}: {}", path, quoteValue(name, value), name,
                    st.error().message());
      sources_[name] = "cfgfile";
    }
  }
  return Ok();
}

// Finds what bundle options select in the command line, environment and files, leaving
// every option, its set state and the source table as they were.
Status Config::collectBundleHits(const std::vector<std::string>& args, const std::string& source) {
  FlagSet& fs = flags();
  std::vector<std::function<void()>> restore;
  // Every option's Save closure is taken first, so the trial parses below can set variables freely
  // and be undone.
  for (auto& [name, f] : fs.All()) restore.push_back(f.value->Save());
  const std::set<std::string> saved_actual = fs.Actual();
  const std::string saved_config_file = ConfigFile;
  const auto saved_sources = sources_;

  std::set<std::string> counted;
  // Collects the entries of each bundle option set in the current stage; a bundle already counted
  // for a stronger source is not counted again.
  auto take = [&](const std::string& src) {
    for (const auto& name : fs.Actual()) {
      Bundle* b = fs.Lookup(name)->value->AsBundle();
      if (!b || counted.count(name)) continue;
      counted.insert(name);
      // Within one source, a later bundle in name order overwrites an earlier one's entry for the
      // same option.
      for (auto& [k, v] : b->Values()) bundles_[src][k] = v;
    }
  };

  Status result = Ok();
  // The set state is emptied before each stage so that its own settings are not skipped as already
  // set by the one before.
  fs.Actual().clear();
  if (auto st = fs.Parse(args); !st) {
    result = st;
  } else {
    take(source);
    fs.Actual().clear();
    (void)setWithSource("environ", normalize(), false);
    take("environ");
    if (!ConfigFile.empty()) {
      fs.Actual().clear();
      if (auto st2 = readConfigFiles(true); !st2)
        result = st2;
      else
        take("cfgfile");
    }
  }

  // Restores the values, set state, file list and source table in every case, including after a
  // failed stage.
  for (auto& r : restore) r();
  fs.Actual() = saved_actual;
  ConfigFile = saved_config_file;
  sources_ = saved_sources;
  return result;
}

Result<std::map<std::string, std::string>> Config::readParameterStore() {
  std::map<std::string, std::string> out;
  if (ParameterStorePrefix.empty()) return out;
  // The client is made once and kept across parses; a creation failure is fatal to the parse.
  if (!ssm_client_) {
    auto c = SsmClient::FromEnvironment(environ(), *clock_);
    if (!c) return Err(c.error().Wrap("Failed to create ssm client"));
    ssm_client_ = std::move(*c);
  }
  // The store is read in one burst (the pages of each path, the credential calls before
  // them): its connections are closed after it rather than left idle for the process's life.
  struct Closer {
    SsmClient& c;
    ~Closer() { c.CloseConnections(); }
  } closer{*ssm_client_};
  for (std::string path : splitComma(ParameterStorePrefix)) {
    // "/app" becomes "/app/", so parameter "/app/max-len" yields option "max-len"; an empty piece
    // becomes "/".
    if (path.empty() || path.back() != '/') path += '/';
    auto params = ssm_client_->GetParametersByPath(path);
    if (!params) return Err(params.error());
    for (auto& p : *params) {
      std::string name = p.Name.starts_with(path) ? p.Name.substr(path.size()) : p.Name;
      // emplace keeps the first value seen, so an earlier prefix wins for the same name.
      out.emplace(std::move(name), std::move(p.Value));
    }
  }
  return out;
}

Status Config::Parse() {
  std::vector<std::string> args;
  if (args_) {
    args = *args_;
  } else {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    // The arguments are NUL-terminated; the loop stops at the end of the text, so the final NUL
    // adds no empty argument: "prog\0-x\0" gives "prog", "-x".
    while (start < all.size()) {
      size_t z = all.find('\0', start);
      if (z == std::string::npos) z = all.size();
      args.push_back(all.substr(start, z - start));
      start = z + 1;
    }
  }
  // Drops the program name.
  if (!args.empty()) args.erase(args.begin());
  return parse(args, "cmdline");
}

Status Config::Parse(const std::vector<std::string>& args) { return parse(args, "args"); }

Status Config::parse(const std::vector<std::string>& args, const std::string& source) {
  Init();
  // Rejected because environment entries are split at their first '='.
  if (EnvPrefix.find('=') != std::string::npos)
    return Err("invalid character in environment prefix: '='");
  FlagSet& fs = flags();
  QN_TRY(collectBundleHits(args, source));
  // Only the entry matching this parse's source exists; its bundle values are applied before the
  // arguments are parsed, and each option the arguments set then gets this source in the table.
  for (const char* s : {"cmdline", "args"})
    if (auto it = bundles_.find(s); it != bundles_.end())
      QN_TRY(setWithSource(s, it->second, false));

  std::vector<std::string> set_names;
  QN_TRY(fs.Parse(args, &set_names));
  for (const auto& n : set_names) sources_[n] = source;

  // Checked after the command line alone, before any other source is read.
  if (version_) {
    std::string line = fmt::format("{} version {}\n", Name, Version);
    std::fwrite(line.data(), 1, line.size(), stdout);
    Exit(0);
  }

  (void)setWithSource("environ", normalize(), true);
  if (auto it = bundles_.find("environ"); it != bundles_.end())
    QN_TRY(setWithSource("environ", it->second, false));
  // ConfigFile may have been set by the command line or the environment by now.
  if (!ConfigFile.empty()) QN_TRY(readConfigFiles(false));
  if (auto it = bundles_.find("cfgfile"); it != bundles_.end())
    QN_TRY(setWithSource("cfgfile", it->second, false));

  // A failing store read fails the parse, while a refused store value only warns.
  QN_ASSIGN_OR_RETURN(auto ps, readParameterStore());
  (void)setWithSource("awsps", ps, true);

  // Checked only after every source has been applied; the JSON usage is handled before the plain
  // one.
  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  }
  if (help_) {
    Usage(false);
    Exit(0);
  }
  return Ok();
}

void Config::SetMultipleWithSource(const std::string& source,
                                   const std::map<std::string, std::string>& values) {
  FlagSet& fs = flags();
  std::map<std::string, std::string> plain, from_bundles;
  for (auto& [name, f] : fs.All()) {
    auto it = values.find(name);
    if (it == values.end()) continue;
    if (Bundle* b = f.value->AsBundle()) {
      // A bundle is applied only when none has been selected yet and the value names one of its
      // bundles.
      if (!b->selected.empty() || !b->options.count(it->second)) continue;
      // The source is recorded only when the bundle option accepted the value.
      if (fs.Set(name, it->second)) sources_[name] = source;
      for (auto& [k, v] : b->Values()) from_bundles[k] = v;
      continue;
    }
    // Plain values are applied before bundle values, so a plain value for the same option takes
    // precedence.
    plain[name] = it->second;
  }
  (void)setWithSource(source, plain, true);
  (void)setWithSource(source, from_bundles, true);
}

CurrentOptions Config::CurrentConfig() {
  CurrentOptions out;
  for (auto& [name, f] : flags().All()) {
    auto src = sources_.find(name);
    // Sensitive reflects only MarkSensitive names; options with no source entry report "" (still
    // at their default).
    out[name] = CurrentOption{f.value->String(), src == sources_.end() ? "" : src->second,
                              sensitive_.count(name) != 0};
  }
  return out;
}

}  // namespace qn::config
