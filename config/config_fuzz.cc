// Fuzz harnesses of the configuration sources, one binary each (QN_CONFIG_FUZZ_* selects):
//   configfile  a configuration file's bytes: DecodeConfigObject, then each member set on a
//               registry of every option kind; a refused text never changes an option.
//   cmdline     arguments, one a line, parsed by the option set.
//   environ     environment entries, one a line ("QN_NAME=value"), read by Parse.
//   awsprofile  an AWS credentials/config file: ParseAwsProfileFile.
// What must hold besides no crash: refused values leave options unchanged, a sensitive
// value never shows in an error or the usage text, and every parse ends.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/fuzz/fuzz.h"
#include "config/config.h"
#include "config/ssm.h"
#include "log/log.h"

namespace cf = qn::config;

namespace {

// The value planted in the sensitive option.
const std::string kSecret = std::string("s3cr\0t-", 7) + "value";
std::string_view g_input;

struct AllKinds {
  AllKinds() {
    cfg.Name = "fuzz";
    cfg.SetEnviron({});
    cfg.Add(&b, "b", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&u, "u", "");
    cfg.Add(&f, "f", "");
    cfg.Add(&d, "d", "");
    cfg.Add(&s, "s", "");
    cfg.Add(&list, "list", "");
    cfg.Add(&choice, "choice", "");
    cfg.Add(&bundle, "bundle", "");
    cfg.Add(&secret, "secret-key", "");
    cfg.MarkSensitive({"secret-key"});
  }
  cf::Config cfg;
  bool b = false;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::string s;
  cf::StringSlice list;
  cf::StringChoose choice = cf::NewStringChoose("one", {"two"});
  cf::Bundle bundle{std::map<std::string, std::vector<std::string>>{{"x", {"n=1", "b"}}}};
  std::string secret = kSecret;
};

// Lines as std::getline gives them: a last line needs no '\n', and a final '\n' ends one.
[[maybe_unused]] std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// CurrentConfig carries sensitive values (flagged) for the masked configuration report; the
// usage text and error texts never show them.
[[maybe_unused]] void noSecretShown(AllKinds& k, const std::string& err) {
  // The engine learns the planted value from the comparisons below and may put it in an
  // argument or a name of its own; only a value the input did not bring counts as shown.
  if (g_input.find(kSecret) != std::string_view::npos) return;
  QN_FUZZ_CHECK(err.find(kSecret) == std::string::npos);
  // The usage text quotes every default and current value, and quoting escapes the NUL of
  // the planted value, so it could show up raw only in the parts no input shapes (names,
  // usage lines, the heading): checked on the first input, which sees them as every other
  // would. Building the text is half of a parse's cost.
  static const bool usage_checked = [&] {
    QN_FUZZ_CHECK(k.cfg.UsageText(true).find(kSecret) == std::string::npos);
    return true;
  }();
  (void)usage_checked;
  QN_FUZZ_CHECK(k.cfg.CurrentConfig()["secret-key"].Sensitive);
}

void quiet() {
  static bool once = [] {
    qn::log::SetLevel(0);
    return true;
  }();
  (void)once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
#if defined(QN_CONFIG_FUZZ_CONFIGFILE)
  AllKinds k;
  auto members = cf::DecodeConfigObject(text);
  if (!members) {
    QN_FUZZ_CHECK(!members.error().message().empty());
    return 0;
  }
  for (const auto& m : *members) {
    if (!m.value || !k.cfg.Options().Lookup(m.name) || m.name == "secret-key") continue;
    const std::string before = k.cfg.CurrentConfig()[m.name].Value;
    auto st = k.cfg.Options().Set(m.name, *m.value);
    // A list keeps what it had when refused; the others keep their text.
    if (!st && m.name != "list") QN_FUZZ_CHECK(k.cfg.CurrentConfig()[m.name].Value == before);
    if (!st) noSecretShown(k, st.error().message());
  }
  noSecretShown(k, "");
#elif defined(QN_CONFIG_FUZZ_CMDLINE)
  AllKinds k;
  auto args = lines(text);
  auto st = k.cfg.Options().Parse(args);
  if (!st) QN_FUZZ_CHECK(!st.error().message().empty());
  noSecretShown(k, st ? "" : st.error().message());
#elif defined(QN_CONFIG_FUZZ_ENVIRON)
  AllKinds k;
  std::vector<std::string> env;
  for (auto& e : lines(text)) {
    // Entries that would make Parse read files or the parameter store, print and exit are
    // left out: the harness reads the environment, not the machine.
    std::string upper;
    for (char c : e) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("CONFIG") != std::string::npos || upper.find("PARAMETER") != std::string::npos ||
        upper.find("HELP") != std::string::npos || upper.find("VERSION") != std::string::npos ||
        upper.find("AWS") != std::string::npos || upper.find("BUNDLE") != std::string::npos ||
        upper.substr(0, upper.find('=')).ends_with("_H"))
      continue;
    env.push_back(std::move(e));
  }
  k.cfg.ConfigFile.clear();
  k.cfg.ParameterStorePrefix.clear();
  k.cfg.SetEnviron(env);
  auto st = k.cfg.Parse(std::vector<std::string>{});
  noSecretShown(k, st ? "" : st.error().message());
#elif defined(QN_CONFIG_FUZZ_AWSPROFILE)
  auto file = cf::ParseAwsProfileFile(text);
  for (const auto& [section, keys] : file) {
    QN_FUZZ_CHECK(section.find('\n') == std::string::npos);
    for (const auto& [key, value] : keys) {
      QN_FUZZ_CHECK(key.find('\n') == std::string::npos);
      QN_FUZZ_CHECK(value.find('\n') == std::string::npos);
    }
  }
#else
#error "select a harness with QN_CONFIG_FUZZ_*"
#endif
  return 0;
}
