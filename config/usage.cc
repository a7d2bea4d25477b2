// Usage text, JSON usage and the masking of secrets in them.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/text/uri.h"
#include "config/config.h"

namespace qn::config {

namespace {

// Serializes with ensure_ascii off, so non-ASCII text stays raw UTF-8 and invalid UTF-8 is
// replaced instead of throwing. An indent of -1 gives one line and 2 gives an indented form. The
// result always ends with a newline.
std::string dumpDoc(const text::Json& doc, int indent) {
  std::string s = doc.dump(indent, ' ', false, text::Json::error_handler_t::replace);
  // The two line separators a JavaScript reader would break on stay escaped.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Near the end of s, compare sees fewer than three bytes and returns nonzero, so the check
    // never reads past the string.
    if (s.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";
      // Together with the loop's ++i, this skips all three bytes of the separator.
      i += 2;
    } else if (s.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  out.push_back('\n');
  return out;
}

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::string Config::UsageText(bool all) {
  Init();
  // With all set, no flag is treated as hidden.
  auto hidden = [&](const std::string& n) {
    return !all && std::find(hidden_.begin(), hidden_.end(), n) != hidden_.end();
  };
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (auto& [name, f] : flags().All()) {
    if (hidden(name)) continue;
    std::string l = "  -" + name + "=" + text::Quote(f.def_value);
    // The flag column is padded to 30 characters. A longer entry puts its usage on the next line,
    // indented by 30 spaces.
    if (l.size() <= 30)
      l.resize(30, ' ');
    else
      l += "\n" + std::string(30, ' ');
    out += l + " " + f.usage + "\n";
  }
  out += "\n  Flag                         Current value\n";
  out += std::string(44, '-') + "\n";
  for (auto& [name, f] : flags().All()) {
    if (hidden(name)) continue;
    // A masked flag shows only a placeholder. Any other value has a URI password replaced by
    // "secret" before it is quoted.
    std::string v =
        masked(name) ? "<sensitive>" : text::MaskURIPassword(f.value->String(), "secret");
    out += fmt::format("  -{:<27} {}\n", name, text::Quote(v));
  }
  return out;
}

void Config::Usage(bool all) { print(UsageText(all)); }

Result<std::string> Config::marshal(bool all) {
  Init();
  text::Json doc = text::Json::object();
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  text::Json opts = text::Json::array();
  for (auto& [name, f] : flags().All()) {
    bool is_hidden = std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
    if (is_hidden && !all) continue;
    text::Json o = text::Json::object();
    o["name"] = name;
    o["description"] = f.usage;
    o["default"] = f.def_value;
    // Scope is written only when hidden flags are included, since otherwise every listed flag is
    // public.
    if (all) o["scope"] = is_hidden ? "hidden" : "public";
    opts.push_back(std::move(o));
  }
  doc["options"] = std::move(opts);
  return dumpDoc(doc, -1);
}

void Config::UsageJSON(bool all, bool indent) {
  auto doc = marshal(all);
  if (!doc) throw Crash(doc.error().message());
  if (!indent) {
    print(*doc);
    return;
  }
  // Re-parses the compact text to indent it. The separator escaping is applied again by dumpDoc.
  print(dumpDoc(text::Json::parse(*doc), 2));
}

Result<std::string> Config::MarshalJSON() { return marshal(true); }

}  // namespace qn::config
