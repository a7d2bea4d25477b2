// The option registry and its configuration sources.
//
// Every setting of the agent is a named, typed option with a default and a help text, bound
// to a variable of the code that registers it. `Config` fills the options from its sources
// in a fixed order of strength, strongest first:
//   the command line ("cmdline", or "args" for a list handed to Parse), the environment
//   ("environ": EnvPrefix + "_" + the name upper-cased with '-' as '_'), the JSON
//   configuration files of `config-file` ("cfgfile", earlier file wins), the parameter store
//   under the prefixes of `parameter-store-prefix` ("awsps", earlier prefix wins), and
//   whatever SetMultipleWithSource applies later (the API's values, "api").
// A weaker source never overrides an option that a stronger one has set.
//
// Registration:
//   config::Config cfg;
//   cfg.Name = "qn-vuraz-metrics"; ...
//   cfg.Init();
//   int64_t max_len = 2048;
//   cfg.Add(&max_len, "max-digest-length", "Max length ...");      // kind from the type
//   std::chrono::nanoseconds period = 1h;
//   cfg.DurationVar(&period, "event-resend-period", 1h, "...");    // or the typed forms
//   bool* dry = cfg.Bool("dry-run", false, "...");                  // registry-owned variable
//   cfg.Hide({"dry-run"}); cfg.MarkSensitive({"api-token"});
//   if (auto st = cfg.Parse(); !st) { ... }
// The variables are read directly for the rest of the run.
//
// Value kinds and text forms: bool ("true"/"false"), signed and unsigned integers (decimal,
// "0x" hex or leading-"0" octal; unsigned without a sign; the whole text must be a number
// that fits the variable), float64 (shortest text, exponent form from 1e+06 on), duration
// (the compact unit notation of base/text), text, and custom values (`Value`): StringChoose,
// StringSlice, Bundle. A refused text never changes the variable.
//
// Nothing a source gives is ever logged or printed as a value of an option that is sensitive
// (marked with MarkSensitive, named "secret-...", or `api-token`); the password part of a
// URI-valued option is masked in usage output too.
//
// Thread contract: the registry has no lock. Registration, Parse, SetMultipleWithSource and
// CurrentConfig run on the start-up sequence; afterwards the bound variables are only read.
// A registration mistake (a name registered twice, an unsupported variable type) is a
// programming error and throws qn::Crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/task/task.h"
#include "base/text/text.h"

namespace qn::config {

// A custom option value: any object that can be set from a text and shows a text.
class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from text; on failure the value is unchanged.
  [[nodiscard]] virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A function that puts the value back as it is now. The default sets the current text
  // again; values whose text does not read back override it.
  virtual std::function<void()> Save();
};

// One of a fixed set of allowed texts.
class StringChoose final : public Value {
 public:
  StringChoose() = default;
  StringChoose(std::string def, std::vector<std::string> options);
  [[nodiscard]] Status Set(std::string_view text) override;  // "value not allowed"
  std::string String() const override { return choice; }
  std::function<void()> Save() override;

  std::set<std::string> options;
  std::string choice;
};

// A choice whose allowed texts are the default and the listed ones, the default chosen.
StringChoose NewStringChoose(std::string def, std::vector<std::string> options);

// A comma-separated list of texts; empty pieces are dropped, blanks are kept.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> e) : entries(std::move(e)) {}
  // "empty list" when nothing is left; the entries are then unchanged.
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override;
  std::function<void()> Save() override;

  std::vector<std::string> entries;
};

// A named set of option values ("name=value" entries, a bare name meaning "true"); setting
// selects one bundle by name.
class Bundle final : public Value {
 public:
  Bundle() = default;
  explicit Bundle(std::map<std::string, std::vector<std::string>> opts)
      : options(std::move(opts)) {}
  [[nodiscard]] Status Set(std::string_view text) override;  // "invalid bundle value ..."
  std::string String() const override { return selected; }
  std::function<void()> Save() override;
  // The selected bundle's entries as option name -> value text (empty when none selected).
  std::map<std::string, std::string> Values() const;

  std::map<std::string, std::vector<std::string>> options;
  std::string selected;
};

// An option's current value, for reporting.
struct CurrentOption {
  std::string Value;       // text form of the current value
  std::string Source;      // source that set it; "" while it has its default
  bool Sensitive = false;  // marked sensitive
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

namespace detail {
// The typed value behind one option.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  [[nodiscard]] virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::function<void()> Save() = 0;
  virtual bool IsBool() const { return false; }
  virtual Bundle* AsBundle() { return nullptr; }
};

[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s);
[[nodiscard]] Result<double> ParseFloat(std::string_view s);
[[nodiscard]] Result<bool> ParseBool(std::string_view s);

template <typename T>
class Scalar final : public FlagValue {
 public:
  explicit Scalar(T* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::function<void()> Save() override {
    return [p = p_, v = *p_] { *p = v; };
  }
  bool IsBool() const override { return std::is_same_v<T, bool>; }

 private:
  T* p_;
};

// An enum registered as its underlying integer.
template <typename E>
class Enum final : public FlagValue {
 public:
  using U = std::underlying_type_t<E>;
  explicit Enum(E* p) : p_(p) {}
  Status Set(std::string_view text) override {
    U u = static_cast<U>(*p_);
    Scalar<U> s(&u);
    QN_TRY(s.Set(text));
    *p_ = static_cast<E>(u);
    return Ok();
  }
  std::string String() const override {
    U u = static_cast<U>(*p_);
    return Scalar<U>(&u).String();
  }
  std::function<void()> Save() override {
    return [p = p_, v = *p_] { *p = v; };
  }

 private:
  E* p_;
};

class Custom final : public FlagValue {
 public:
  explicit Custom(Value* v) : v_(v) {}
  Status Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  std::function<void()> Save() override { return v_->Save(); }
  Bundle* AsBundle() override { return dynamic_cast<Bundle*>(v_); }

 private:
  Value* v_;
};

// The integer kinds: every integral type but bool and the character types.
template <typename T>
inline constexpr bool kIsIntKind =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

inline Error ErrParse() { return Error("parse error"); }
inline Error ErrRange() { return Error("value out of range"); }

template <typename T>
Status Scalar<T>::Set(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    QN_ASSIGN_OR_RETURN(*p_, ParseBool(text));
  } else if constexpr (std::is_same_v<T, std::string>) {
    p_->assign(text);
  } else if constexpr (std::is_same_v<T, double>) {
    QN_ASSIGN_OR_RETURN(*p_, ParseFloat(text));
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    auto d = text::ParseDuration(text);
    if (!d) return std::unexpected(ErrParse());
    *p_ = *d;
  } else if constexpr (std::is_signed_v<T>) {
    QN_ASSIGN_OR_RETURN(int64_t v, ParseInt(text));
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(ErrRange());
    *p_ = static_cast<T>(v);
  } else {
    QN_ASSIGN_OR_RETURN(uint64_t v, ParseUint(text));
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(ErrRange());
    *p_ = static_cast<T>(v);
  }
  return Ok();
}

template <typename T>
std::string Scalar<T>::String() const {
  if constexpr (std::is_same_v<T, bool>) {
    return *p_ ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *p_;
  } else if constexpr (std::is_same_v<T, double>) {
    return text::FormatFloat(*p_);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return text::FormatDuration(*p_);
  } else {
    return std::to_string(*p_);
  }
}

template <typename T, bool = std::is_enum_v<T>>
inline constexpr bool kIsIntEnum = false;
template <typename T>
inline constexpr bool kIsIntEnum<T, true> = kIsIntKind<std::underlying_type_t<T>>;
}  // namespace detail

// The option set: the table of registered options and the argument-list parser. Options
// are visited in ascending byte order of their names.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // text form at registration
    std::unique_ptr<detail::FlagValue> value;
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers an option; the variable keeps its current value, which becomes the default.
  void Register(std::string name, std::string usage, std::unique_ptr<detail::FlagValue> v);
  // Registry-owned storage for the variable-returning forms.
  template <typename T>
  T* Own(T init) {
    auto p = std::make_shared<T>(std::move(init));
    owned_.push_back(p);
    return p.get();
  }

  // Sets a registered option from text and counts it as set.
  [[nodiscard]] Status Set(const std::string& name, std::string_view text);
  // Parses an argument list (see config.cc for the syntax). The names of the options it set,
  // in order, go to *set_names when given.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args,
                             std::vector<std::string>* set_names = nullptr);

  const Flag* Lookup(const std::string& name) const;
  Flag* Lookup(const std::string& name);
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }
  const std::map<std::string, Flag>& All() const { return formal_; }
  std::set<std::string>& Actual() { return actual_; }
  const std::string& Name() const { return name_; }

  // Names whose values are never written into error texts ("<sensitive>" instead).
  std::function<bool(const std::string&)> secret;

 private:
  std::string name_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::shared_ptr<void>> owned_;
};

class SsmClient;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  // Comma-separated JSON configuration files; bound to option config-file.
  std::string ConfigFile;
  // Environment-name prefix without its "_".
  std::string EnvPrefix;
  // Comma-separated parameter-store path prefixes; bound to option parameter-store-prefix.
  std::string ParameterStorePrefix;

  // Creates the option set with the built-in options on the first call; every call starts
  // the per-source bookkeeping afresh.
  void Init();

  // Registers an option bound to *var, its current value the default. The kind follows the
  // type: bool, an integer type, double, std::chrono::nanoseconds, std::string, a `Value`,
  // or an enum (registered as its underlying integer). Anything else is a crash.
  template <typename T>
  void Add(T* var, const std::string& name, const std::string& usage);

  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void UintVar(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void Float64Var(double* p, const std::string& name, double def, const std::string& usage);
  void DurationVar(std::chrono::nanoseconds* p, const std::string& name,
                   std::chrono::nanoseconds def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def,
                 const std::string& usage);
  // A custom value; its current text is the default. The object must outlive the registry.
  void Var(Value* v, const std::string& name, const std::string& usage);
  // Options whose variable the registry owns; the pointer stays valid as long as it.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  void Hide(std::initializer_list<std::string> names);
  void Hide(const std::vector<std::string>& names);
  void MarkSensitive(std::initializer_list<std::string> names);
  void MarkSensitive(const std::vector<std::string>& names);

  // Fills the options from every source. Without a list the arguments are the process's
  // own (SetArgs, else /proc/self/cmdline) after the program name, source "cmdline"; with
  // one they are that list, source "args". Ends the process with status 0 after printing the
  // version line, the usage or the JSON usage when asked.
  [[nodiscard]] Status Parse();
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);

  // Applies values under a source name to the options no stronger source has set; names
  // that are not registered and refused texts are skipped (a refused text with a warning).
  void SetMultipleWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig();

  // The usage text (hidden options only when all) on standard output.
  void Usage(bool all);
  // The JSON usage on standard output, compact or indented by two blanks.
  void UsageJSON(bool all, bool indent);
  // The JSON usage of all options with their scopes.
  [[nodiscard]] Result<std::string> MarshalJSON();

  // The process's arguments (argv[0] included), for Parse without a list.
  void SetArgs(int argc, char** argv);
  // Replaces the process environment as Parse and the parameter-store client see it
  // ("NAME=value" entries); for tests.
  void SetEnviron(std::vector<std::string> env);
  // The clock the parameter-store client signs and waits with (default RealClock()).
  void SetClock(Clock& clock) { clock_ = &clock; }

  // The option set (for the registration forms above and tests).
  FlagSet& Options();

  // The usage text and JSON usage as Usage and UsageJSON print them.
  std::string UsageText(bool all);
  [[nodiscard]] Result<std::string> marshal(bool all);

 private:
  FlagSet& flags();
  void registerValue(const std::string& name, const std::string& usage,
                     std::unique_ptr<detail::FlagValue> v);
  [[nodiscard]] Status parse(const std::vector<std::string>& args, const std::string& source);
  std::vector<std::string> environ() const;
  std::map<std::string, std::string> normalize() const;
  [[nodiscard]] Status setWithSource(const std::string& source,
                                     const std::map<std::string, std::string>& values, bool warn);
  // quiet: the bundle pre-scan, which logs nothing (the real pass does).
  [[nodiscard]] Status readConfigFiles(bool quiet);
  [[nodiscard]] Status collectBundleHits(const std::vector<std::string>& args,
                                         const std::string& source);
  [[nodiscard]] Result<std::map<std::string, std::string>> readParameterStore();
  bool masked(const std::string& name) const;
  std::string quoteValue(const std::string& name, std::string_view value) const;

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<SsmClient> ssm_client_;
  std::optional<std::vector<std::string>> args_;
  std::optional<std::vector<std::string>> environ_;
  Clock* clock_;
  bool version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// The config-file reader's decoding step: one JSON object of option names to values, each
// value turned into the text an option is set from (strings as they are, true/false,
// numbers in their shortest form, arrays as their elements' texts joined by ","). A member
// whose value has no text form (null, an object) carries an error, which matters only when
// the member names an option.
struct ConfigMember {
  std::string name;
  Result<std::string> value;
};
[[nodiscard]] Result<std::vector<ConfigMember>> DecodeConfigObject(std::string_view data);

template <typename T>
void Config::Add(T* var, const std::string& name, const std::string& usage) {
  if constexpr (std::is_base_of_v<Value, T>) {
    registerValue(name, usage, std::make_unique<detail::Custom>(var));
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                       std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::chrono::nanoseconds> || detail::kIsIntKind<T>) {
    registerValue(name, usage, std::make_unique<detail::Scalar<T>>(var));
  } else if constexpr (detail::kIsIntEnum<T>) {
    registerValue(name, usage, std::make_unique<detail::Enum<T>>(var));
  } else {
    throw Crash("variable type not supported for option " + name);
  }
}

}  // namespace qn::config
