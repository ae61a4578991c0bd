// context_gen: turns the application configuration (config/) and the build's configuration
// settings into the constant tables of the application context and the build-configuration
// header. Every value is checked here, so that a bad version, URL, window label, grant key or
// scope identifier stops the build with a message naming the file and the value.
//
// Usage: vantrel_context_gen --config-dir DIR --settings FILE --header OUT.hpp --source OUT.cpp

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "context/base64.hpp"
#include "context/glob_pattern.hpp"
#include "context/http_scope.hpp"
#include "context/url_pattern.hpp"
#include "context/value.hpp"
#include "context/window_config.hpp"
#include "runtime/semver.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace vantrel::context;

namespace {

[[noreturn]] void die(std::string_view where, std::string_view message) {
  std::fprintf(stderr, "context_gen: error: %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(message.size()), message.data());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(path.string(), "cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == content) return;
  }
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die(tmp.string(), "cannot be written");
    out << content;
    if (!out) die(tmp.string(), "cannot be written");
  }
  fs::rename(tmp, path, ec);
  if (ec) die(path.string(), fmt::format("cannot be replaced: {}", ec.message()));
}

// ---- settings (NAME=VALUE lines written by CMake from its cache variables) ----

enum class Kind { version, host, https_url, https_origin, update_feed, pubkey, client_id };

struct SettingSpec {
  std::string_view name;
  std::string_view constant;  // in build_config.hpp; empty: used only inside config/
  Kind kind;
  std::string_view comment;
};

constexpr SettingSpec kSettings[] = {
    {"VANTREL_VERSION", "", Kind::version, ""},
    {"VANTREL_API_EU_HOST", "kApiEuHost", Kind::host, "Host name of the EU regional API server."},
    {"VANTREL_API_US_HOST", "kApiUsHost", Kind::host, "Host name of the US regional API server."},
    {"VANTREL_BUILTIN_SERVER_URL", "kBuiltinServerUrl", Kind::https_origin,
     "The built-in (EU) server base URL: the last fallback when no server is selected or set."},
    {"VANTREL_UPDATER_ENDPOINT", "kUpdaterEndpoint", Kind::update_feed, "The update feed (\"…/latest.json\")."},
    {"VANTREL_UPDATER_PUBKEY", "kUpdaterPubkey", Kind::pubkey,
     "Public key (base64 of a minisign public-key file) that verifies downloaded updates."},
    {"VANTREL_FONT_STYLE_HOST", "kFontStyleHost", Kind::host, "Style-sheet host of the web-font service."},
    {"VANTREL_FONT_FILE_HOST", "kFontFileHost", Kind::host, "Font-file host of the web-font service."},
    {"VANTREL_HTTP_REFERER", "kHttpReferer", Kind::https_url,
     "The project's public web page, sent as HTTP-Referer with server requests."},
    {"VANTREL_AUTH_TENANT_HOST", "kAuthTenantHost", Kind::host, "Host name of the identity provider's tenant."},
    {"VANTREL_AUTH_CLIENT_ID", "kAuthClientId", Kind::client_id, "The application's client identifier there."},
    {"VANTREL_AUTH_AUDIENCE", "kAuthAudience", Kind::https_url, "The API audience requested at sign-in."},
};

bool valid_host(std::string_view host, std::string& why) {
  if (host.empty() || host.size() > 253) {
    why = "a host name has 1 to 253 characters";
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) {
      why = "every dot-separated part of a host name has 1 to 63 characters";
      return false;
    }
    for (char c : label)
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
        why = "a host name holds only lower-case letters, digits, \"-\" and \".\"";
        return false;
      }
    if (label.front() == '-' || label.back() == '-') {
      why = "a part of a host name neither begins nor ends with \"-\"";
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void check_https(std::string_view where, std::string_view value, const ParsedUrl& url) {
  if (url.scheme != "https") die(where, fmt::format("`{}` must be an https URL", value));
  std::string why;
  if (!valid_host(url.host, why)) die(where, fmt::format("`{}`: {}", value, why));
}

void check_setting(const SettingSpec& wanted, const std::string& value) {
  std::string where = fmt::format("setting {}", wanted.name);
  std::string why;
  switch (wanted.kind) {
    case Kind::version:
      if (auto v = vantrel::runtime::Version::parse(value); !v) die(where, v.error().message());
      return;
    case Kind::host:
      if (!valid_host(value, why)) die(where, fmt::format("`{}` is not a host name: {}", value, why));
      return;
    case Kind::client_id:
      if (value.size() != 32 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        die(where, fmt::format("`{}` is not a client identifier of 32 letters and digits", value));
      return;
    case Kind::pubkey: {
      auto file = base64_decode(value);
      std::string text = file ? std::string(file->begin(), file->end()) : std::string();
      std::size_t nl = text.find('\n');
      if (!file || !text.starts_with("untrusted comment:") || nl == std::string::npos)
        die(where, "not the base64 form of a minisign public-key file (a comment line, then the key line)");
      std::string key_line = text.substr(nl + 1);
      while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
      auto key = base64_decode(key_line);
      if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        die(where, "the key line is not an Ed25519 minisign public key (42 bytes beginning with \"Ed\")");
      return;
    }
    default:
      break;
  }
  auto url = parse_url(value);
  if (!url) die(where, url.error().message());
  check_https(where, value, *url);
  if (wanted.kind == Kind::https_origin &&
      ((url->path != "/" && !url->path.empty()) || url->has_query || url->has_fragment || value.ends_with('/')))
    die(where, fmt::format("`{}` must be an https origin without a path", value));
  if (wanted.kind == Kind::update_feed && (!url->path.ends_with("/latest.json") || url->has_query || url->has_fragment))
    die(where, fmt::format("`{}`: the update feed's path ends in \"/latest.json\"", value));
}

std::map<std::string, std::string> read_settings(const fs::path& path) {
  std::map<std::string, std::string> settings;
  std::istringstream in(read_file(path));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t eq = line.find('=');
    std::string where = fmt::format("{}:{}", path.string(), number);
    if (eq == std::string::npos) die(where, "expected NAME=VALUE");
    std::string name = line.substr(0, eq);
    const SettingSpec* wanted = nullptr;
    for (const auto& s : kSettings)
      if (s.name == name) wanted = &s;
    if (wanted == nullptr) die(where, fmt::format("unknown setting `{}`", name));
    if (settings.contains(name)) die(where, fmt::format("setting `{}` is given twice", name));
    settings[name] = line.substr(eq + 1);
  }
  for (const auto& s : kSettings) {
    auto it = settings.find(std::string(s.name));
    if (it == settings.end()) die(path.string(), fmt::format("setting `{}` is missing", s.name));
    check_setting(s, it->second);
  }
  return settings;
}

// ---- JSON sources ----

json read_json(const fs::path& path) {
  std::string text = read_file(path);
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  try {
    return json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) keys.emplace_back();
      else if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
      else if (event == json::parse_event_t::key && !keys.empty()) {
        std::string k = parsed.get<std::string>();
        if (!keys.back().insert(k).second) throw std::runtime_error(fmt::format("the key `{}` is given twice", k));
      }
      return true;
    });
  } catch (const std::exception& e) {
    die(path.string(), e.what());
  }
}

// Replaces every "${NAME}" in the strings of `j` by the setting's value.
void substitute(json& j, const std::map<std::string, std::string>& settings, const std::string& where) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    std::string out;
    std::size_t pos = 0;
    while (true) {
      std::size_t start = s.find("${", pos);
      if (start == std::string::npos) break;
      std::size_t end = s.find('}', start);
      if (end == std::string::npos) die(where, fmt::format("unterminated `${{` in `{}`", s));
      std::string name = s.substr(start + 2, end - start - 2);
      auto it = settings.find(name);
      if (it == settings.end()) die(where, fmt::format("`{}` names an unknown setting `{}`", s, name));
      out += s.substr(pos, start - pos) + it->second;
      pos = end + 1;
    }
    out += s.substr(pos);
    j = out;
  } else if (j.is_array() || j.is_object()) {
    for (auto& item : j) substitute(item, settings, where);
  }
}

void only_keys(const json& obj, std::initializer_list<std::string_view> allowed, const std::string& where) {
  if (!obj.is_object()) die(where, "expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      die(where, fmt::format("unknown key `{}`", it.key()));
}

const json& need(const json& obj, std::string_view key, const std::string& where) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) die(where, fmt::format("the key `{}` is missing", key));
  return *it;
}

std::string need_string(const json& obj, std::string_view key, const std::string& where, bool non_empty = true) {
  const json& v = need(obj, key, where);
  if (!v.is_string()) die(where, fmt::format("`{}` must be a string", key));
  std::string s = v.get<std::string>();
  if (non_empty && s.empty()) die(where, fmt::format("`{}` must not be empty", key));
  return s;
}

std::vector<std::string> string_list(const json& v, const std::string& where) {
  if (!v.is_array()) die(where, "expected a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string() || item.get<std::string>().empty()) die(where, "expected a list of non-empty strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Value to_value(const json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer() && !j.is_number_unsigned()) return Value(j.get<std::int64_t>());
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
    return Value(static_cast<double>(u));
  }
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    Value::List list;
    for (const auto& item : j) list.push_back(to_value(item));
    return Value::list(std::move(list));
  }
  Value::Map map;
  for (auto it = j.begin(); it != j.end(); ++it) map.emplace_back(it.key(), to_value(it.value()));
  return Value::map(std::move(map));
}

// ---- C++ output ----

std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string cpp_str(std::string_view s) { return "std::string(" + cpp_literal(s) + ")"; }

std::string cpp_value(const Value& v) {
  if (v.is_null()) return "Value()";
  if (v.is_bool()) return v.as_bool() ? "Value(true)" : "Value(false)";
  if (v.is_integer()) return fmt::format("Value(std::int64_t{{{}}})", v.as_integer());
  if (v.is_float()) return fmt::format("Value({:.17g})", v.as_float());
  if (v.is_string()) return "Value(" + cpp_str(v.as_string()) + ")";
  if (v.is_list()) {
    std::string s = "Value::list(Value::List{";
    for (std::size_t i = 0; i < v.as_list().size(); ++i) s += (i ? ", " : "") + cpp_value(v.as_list()[i]);
    return s + "})";
  }
  std::string s = "Value::map(Value::Map{";
  bool first = true;
  for (const auto& [k, item] : v.as_map()) {
    s += (first ? "" : ", ") + fmt::format("{{{}, {}}}", cpp_str(k), cpp_value(item));
    first = false;
  }
  return s + "})";
}

std::string cpp_strings(const std::vector<std::string>& list) {
  std::string s = "std::vector<std::string>{";
  for (std::size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + cpp_str(list[i]);
  return s + "}";
}

std::string cpp_values(const std::vector<Value>& list) {
  std::string s = "std::vector<Value>{";
  for (std::size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + cpp_value(list[i]);
  return s + "}";
}

// ---- the icon ----

std::vector<std::uint8_t> read_icon(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    die(path.string(), fmt::format("not a readable PNG image: {}", image.message));
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    die(path.string(), fmt::format("the window icon must be 32 x 32 pixels, not {} x {}", image.width, image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    die(path.string(), fmt::format("cannot be decoded: {}", image.message));
  if (pixels.size() != 4096) die(path.string(), "the decoded icon is not 4096 bytes");
  return pixels;
}

// ---- the grants ----

struct Entry {
  std::vector<std::string> windows;
  std::optional<std::uint64_t> scope;
};

struct Grants {
  std::vector<std::string> manifests;
  std::map<std::string, std::vector<Entry>> allowed;  // byte order
};

bool valid_part(std::string_view s, bool allow_upper) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
           c == '_' || (allow_upper && std::isupper(static_cast<unsigned char>(c)));
  });
}

Grants read_grants(const fs::path& path, const std::set<std::uint64_t>& scope_ids) {
  const std::string where = path.string();
  json doc = read_json(path);
  only_keys(doc, {"manifests", "allowed", "denied"}, where);
  Grants g;
  g.manifests = string_list(need(doc, "manifests", where), where + ": manifests");
  std::set<std::string> manifest_set;
  for (const auto& m : g.manifests)
    if (!manifest_set.insert(m).second) die(where, fmt::format("the manifest `{}` is listed twice", m));

  const json& denied = need(doc, "denied", where);
  if (!denied.is_array() || !denied.empty()) die(where, "`denied` must be an empty list: nothing is denied");

  const json& allowed = need(doc, "allowed", where);
  if (!allowed.is_array()) die(where, "`allowed` must be a list of groups");
  for (std::size_t gi = 0; gi < allowed.size(); ++gi) {
    const json& group = allowed[gi];
    std::string gw = fmt::format("{}: allowed group {}", where, gi + 1);
    only_keys(group, {"keys", "entries"}, gw);
    auto keys = string_list(need(group, "keys", gw), gw);
    const json& entries = need(group, "entries", gw);
    if (!entries.is_array() || entries.empty()) die(gw, "`entries` must be a non-empty list");
    std::vector<Entry> list;
    for (const auto& e : entries) {
      Entry entry;
      const json* windows = &e;
      if (e.is_object()) {
        only_keys(e, {"windows", "scope"}, gw);
        windows = &need(e, "windows", gw);
        if (e.contains("scope")) {
          const json& s = e["scope"];
          if (!s.is_number_unsigned()) die(gw, "a scope identifier is an unsigned integer");
          entry.scope = s.get<std::uint64_t>();
          if (!scope_ids.contains(*entry.scope))
            die(gw, fmt::format("unknown scope id {}: the command scopes hold no such identifier", *entry.scope));
        }
      }
      entry.windows = string_list(*windows, gw);
      if (entry.windows.empty()) die(gw, "a grant entry names at least one window");
      for (const auto& label : entry.windows) {
        auto pattern = GlobPattern::parse(label);
        if (!pattern) die(gw, pattern.error().message());
        if (!is_valid_window_label(label))
          die(gw, fmt::format("bad window label `{}`: a label holds only letters, digits, \"-\", \"/\", \":\" and \"_\"",
                              label));
      }
      list.push_back(std::move(entry));
    }
    for (const auto& key : keys) {
      // "plugin:<plugin>|<command>", the plug-in named by a manifest ("<plugin>" or "core:<plugin>").
      std::size_t bar = key.find('|');
      std::string plugin = key.starts_with("plugin:") && bar != std::string::npos ? key.substr(7, bar - 7) : "";
      std::string command = bar != std::string::npos ? key.substr(bar + 1) : "";
      if (!valid_part(plugin, false) || !valid_part(command, true))
        die(gw, fmt::format("bad grant key `{}`: expected \"plugin:<plugin>|<command>\"", key));
      if (!manifest_set.contains(plugin) && !manifest_set.contains("core:" + plugin))
        die(gw, fmt::format("grant key `{}` names a plug-in without a permission manifest", key));
      if (!g.allowed.emplace(key, list).second) die(gw, fmt::format("duplicate grant key `{}`", key));
    }
  }
  return g;
}

// ---- the scopes ----

struct Scopes {
  std::vector<std::pair<std::uint64_t, std::pair<std::vector<Value>, std::vector<Value>>>> command;
  std::vector<std::pair<std::string, std::pair<std::vector<Value>, std::vector<Value>>>> global;
};

std::pair<std::vector<Value>, std::vector<Value>> read_record(const json& j, const std::string& where) {
  only_keys(j, {"allow", "deny", "id"}, where);
  std::pair<std::vector<Value>, std::vector<Value>> r;
  const json& allow = need(j, "allow", where);
  const json& deny = need(j, "deny", where);
  if (!allow.is_array() || !deny.is_array()) die(where, "`allow` and `deny` are lists of scope values");
  for (const auto& v : allow) r.first.push_back(to_value(v));
  for (const auto& v : deny) r.second.push_back(to_value(v));
  return r;
}

Scopes read_scopes(const fs::path& path, const std::map<std::string, std::string>& settings) {
  const std::string where = path.string();
  json doc = read_json(path);
  substitute(doc, settings, where);
  only_keys(doc, {"command", "global"}, where);
  Scopes s;
  const json& command = need(doc, "command", where);
  if (!command.is_array()) die(where, "`command` must be a list of scope records");
  std::set<std::uint64_t> ids;
  for (const auto& rec : command) {
    std::string rw = where + ": command scope";
    const json& id = need(rec, "id", rw);
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() == 0) die(rw, "`id` is a positive integer");
    std::uint64_t n = id.get<std::uint64_t>();
    if (!ids.insert(n).second) die(rw, fmt::format("the scope id {} is given twice", n));
    s.command.emplace_back(n, read_record(rec, fmt::format("{} {}", rw, n)));
  }
  const json& global = need(doc, "global", where);
  if (!global.is_object()) die(where, "`global` maps plug-in names to scope records");
  for (auto it = global.begin(); it != global.end(); ++it)
    s.global.emplace_back(it.key(), read_record(it.value(), where + ": global scope " + it.key()));
  return s;
}

// ---- the application configuration ----

struct App {
  std::string product_name, version, identifier;
  WindowConfig window;
  std::string policy;
  std::vector<std::string> asset_scope;
  std::vector<std::string> asset_scope_deny;
  std::vector<std::string> capabilities;
  std::string dev_url, front_end_folder;
  bool bundle_active = true;
  std::string bundle_targets = "all";
  std::vector<std::string> icon_files;
  std::string licence_file;
  std::vector<std::string> external_programs;
  std::uint32_t android_min_sdk = 24;
  std::vector<std::pair<std::string, Value>> plugins;
  std::string authors, description, code_name;
  std::string window_icon_file;
};

void check_identifier(const std::string& id, const std::string& where) {
  std::size_t parts = 0, start = 0;
  while (true) {
    std::size_t dot = id.find('.', start);
    std::string part = id.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool ok = !part.empty() && part.front() != '-' && std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    if (!ok) die(where, fmt::format("`{}` is not a reverse-domain identifier (\"com.example\")", id));
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts < 2) die(where, fmt::format("`{}` is not a reverse-domain identifier (\"com.example\")", id));
}

std::string read_policy(const json& csp, const std::string& where) {
  if (!csp.is_object() || csp.empty()) die(where, "`csp` maps directive names to their sources");
  std::string text;
  for (auto it = csp.begin(); it != csp.end(); ++it) {
    const std::string& name = it.key();
    if (!valid_part(name, false)) die(where, fmt::format("`{}` is not a directive name", name));
    auto sources = string_list(it.value(), where + ": " + name);
    if (sources.empty()) die(where, fmt::format("the directive `{}` has no sources", name));
    for (const auto& s : sources) {
      // Scripts come only from the page itself (and its hashes and nonces): no script host.
      if (name == "script-src" && !(s.size() > 2 && s.front() == '\'' && s.back() == '\''))
        die(where, fmt::format("`script-src` names the source `{}`: scripts may come from no host, only from "
                               "'self', hashes and nonces",
                               s));
      if (s.find_first_of(" \t\r\n;,") != std::string::npos)
        die(where, fmt::format("the source `{}` of `{}` holds a blank, \";\" or \",\"", s, name));
      if (s.find("://") != std::string::npos) {
        std::string probe = s;
        if (auto star = probe.find("://*."); star != std::string::npos) probe.replace(star + 3, 1, "x");
        auto url = parse_url(probe);
        if (!url) die(where, fmt::format("the host source `{}` of `{}` is not a URL: {}", s, name, url.error().message()));
        std::string why;
        if (url->host.empty() || url->path != "/" || url->has_query || url->has_fragment)
          die(where, fmt::format("the host source `{}` of `{}` must be a scheme and host only", s, name));
        if (!valid_host(url->host, why) && url->host != "localhost")
          die(where, fmt::format("the host source `{}` of `{}`: {}", s, name, why));
      }
    }
    if (!text.empty()) text += ' ';
    text += name;
    for (const auto& s : sources) text += ' ' + s;
    text += ';';
  }
  return text;
}

App read_app(const fs::path& path, const std::map<std::string, std::string>& settings) {
  const std::string where = path.string();
  json doc = read_json(path);
  substitute(doc, settings, where);
  only_keys(doc, {"productName", "version", "identifier", "app", "build", "bundle", "plugins", "package", "windowIcon"},
            where);
  App a;
  a.product_name = need_string(doc, "productName", where);
  a.version = need_string(doc, "version", where);
  if (auto v = vantrel::runtime::Version::parse(a.version); !v) die(where, v.error().message());
  a.identifier = need_string(doc, "identifier", where);
  check_identifier(a.identifier, where);

  const json& app = need(doc, "app", where);
  only_keys(app, {"windows", "security"}, where + ": app");
  const json& windows = need(app, "windows", where);
  if (!windows.is_array() || windows.size() != 1) die(where, "`app.windows` holds exactly one window, \"main\"");
  auto window = parse_window_config(windows[0].dump());
  if (!window) die(where + ": app.windows[0]", window.error().message());
  if (window->label != "main") die(where, fmt::format("the configured window is labelled `{}`, not \"main\"", window->label));
  a.window = std::move(*window);

  const json& security = need(app, "security", where);
  only_keys(security, {"csp", "assetProtocol", "capabilities"}, where + ": app.security");
  a.policy = read_policy(need(security, "csp", where), where + ": app.security.csp");
  const json& asset = need(security, "assetProtocol", where);
  only_keys(asset, {"enable", "scope"}, where + ": app.security.assetProtocol");
  if (!need(asset, "enable", where).is_boolean() || asset["enable"].get<bool>())
    die(where, "`assetProtocol.enable` stays false");
  // The scope is a plain list of allowed paths, or {"allow": [...], "deny": [...]}.
  const json& scope = need(asset, "scope", where);
  const std::string sw = where + ": assetProtocol.scope";
  if (scope.is_object()) {
    only_keys(scope, {"allow", "deny"}, sw);
    a.asset_scope = string_list(need(scope, "allow", sw), sw + ".allow");
    a.asset_scope_deny = string_list(need(scope, "deny", sw), sw + ".deny");
  } else {
    a.asset_scope = string_list(scope, sw);
  }
  auto check_asset_path = [&](const std::string& p) {
    static constexpr std::string_view kVariables[] = {"$APPDATA/", "$DOCUMENT/", "$CACHE/", "$DATA/"};
    bool known = std::any_of(std::begin(kVariables), std::end(kVariables), [&](auto v) { return p.starts_with(v); });
    if (!known && !p.starts_with('/'))
      die(where, fmt::format("the asset path `{}` begins with neither a known path variable nor \"/\"", p));
    if (p.find("/../") != std::string::npos || p.ends_with("/.."))
      die(where, fmt::format("the asset path `{}` must not contain \"..\"", p));
    if (auto g = GlobPattern::parse(p); !g) die(where, g.error().message());
  };
  for (const auto& p : a.asset_scope) check_asset_path(p);
  for (const auto& p : a.asset_scope_deny) check_asset_path(p);
  a.capabilities = string_list(need(security, "capabilities", where), where + ": capabilities");
  std::set<std::string> caps;
  for (const auto& c : a.capabilities) {
    if (!valid_part(c, false)) die(where, fmt::format("`{}` is not a capability identifier", c));
    if (!caps.insert(c).second) die(where, fmt::format("the capability `{}` is listed twice", c));
  }

  const json& build = need(doc, "build", where);
  only_keys(build, {"devUrl", "frontendDist"}, where + ": build");
  a.dev_url = need_string(build, "devUrl", where);
  auto dev = parse_url(a.dev_url);
  if (!dev) die(where + ": build.devUrl", dev.error().message());
  if (dev->scheme != "http" && dev->scheme != "https")
    die(where + ": build.devUrl", fmt::format("`{}` must be an http(s) URL", a.dev_url));
  a.front_end_folder = need_string(build, "frontendDist", where);

  const json& bundle = need(doc, "bundle", where);
  only_keys(bundle, {"active", "targets", "icon", "licenseFile", "externalBin", "android"}, where + ": bundle");
  if (!need(bundle, "active", where).is_boolean()) die(where, "`bundle.active` is a boolean");
  a.bundle_active = bundle["active"].get<bool>();
  a.bundle_targets = need_string(bundle, "targets", where);
  a.icon_files = string_list(need(bundle, "icon", where), where + ": bundle.icon");
  a.licence_file = need_string(bundle, "licenseFile", where);
  a.external_programs = string_list(need(bundle, "externalBin", where), where + ": bundle.externalBin");
  const json& android = need(bundle, "android", where);
  only_keys(android, {"minSdkVersion"}, where + ": bundle.android");
  const json& sdk = need(android, "minSdkVersion", where);
  if (!sdk.is_number_unsigned() || sdk.get<std::uint64_t>() > 0xffffffffu)
    die(where, "`bundle.android.minSdkVersion` is an unsigned 32-bit integer");
  a.android_min_sdk = static_cast<std::uint32_t>(sdk.get<std::uint64_t>());

  const json& plugins = need(doc, "plugins", where);
  if (!plugins.is_object()) die(where, "`plugins` maps plug-in names to their settings");
  for (auto it = plugins.begin(); it != plugins.end(); ++it) a.plugins.emplace_back(it.key(), to_value(it.value()));
  if (auto it = plugins.find("updater"); it != plugins.end()) {
    std::string uw = where + ": plugins.updater";
    only_keys(*it, {"endpoints", "pubkey"}, uw);
    auto endpoints = string_list(need(*it, "endpoints", uw), uw);
    if (endpoints.empty()) die(uw, "`endpoints` lists at least one update feed");
    for (const auto& e : endpoints) check_setting({"endpoint", "", Kind::update_feed, ""}, e);
    check_setting({"pubkey", "", Kind::pubkey, ""}, need_string(*it, "pubkey", uw));
  }

  const json& package = need(doc, "package", where);
  only_keys(package, {"authors", "description", "codeName"}, where + ": package");
  a.authors = need_string(package, "authors", where);
  a.description = need_string(package, "description", where);
  a.code_name = need_string(package, "codeName", where);
  a.window_icon_file = need_string(doc, "windowIcon", where);
  return a;
}

// ---- output ----

std::string header_text(const App& app, const std::map<std::string, std::string>& settings) {
  std::string out =
      "#pragma once\n"
      "// Generated by vantrel_context_gen from the build's configuration settings (CMake cache\n"
      "// variables) and config/vantrel.conf.json. Do not edit.\n\n"
      "#include <string_view>\n\n"
      "namespace vantrel::build_config {\n\n";
  out += fmt::format("inline constexpr std::string_view kProductName = {};\n", cpp_literal(app.product_name));
  out += fmt::format("inline constexpr std::string_view kAppIdentifier = {};\n", cpp_literal(app.identifier));
  out += fmt::format("inline constexpr std::string_view kAppVersion = {};\n\n", cpp_literal(app.version));
  for (const auto& s : kSettings) {
    if (s.constant.empty()) continue;
    out += fmt::format("// {}\ninline constexpr std::string_view {} = {};\n", s.comment, s.constant,
                       cpp_literal(settings.at(std::string(s.name))));
  }
  out += fmt::format("\n// Base URLs of the two regional API servers.\n");
  out += fmt::format("inline constexpr std::string_view kApiEuBaseUrl = {};\n",
                     cpp_literal("https://" + settings.at("VANTREL_API_EU_HOST")));
  out += fmt::format("inline constexpr std::string_view kApiUsBaseUrl = {};\n",
                     cpp_literal("https://" + settings.at("VANTREL_API_US_HOST")));
  out += "\n}  // namespace vantrel::build_config\n";
  return out;
}

std::string source_text(const App& app, const Grants& grants, const Scopes& scopes, const std::vector<std::uint8_t>& icon) {
  std::string out =
      "// Generated by vantrel_context_gen from config/. Do not edit.\n\n"
      "#include <array>\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n"
      "#include \"context/context.hpp\"\n\n"
      "namespace vantrel::context {\n\nnamespace {\n\n"
      "constexpr std::uint8_t kWindowIcon[4096] = {";
  for (std::size_t i = 0; i < icon.size(); ++i) {
    if (i % 24 == 0) out += "\n   ";
    out += fmt::format(" {},", icon[i]);
  }
  out += "\n};\n\n}  // namespace\n\nGeneratedTables generated_tables() {\n  GeneratedTables t;\n";
  out += fmt::format("  t.product_name = {};\n", cpp_str(app.product_name));
  out += fmt::format("  t.version = {};\n", cpp_str(app.version));
  out += fmt::format("  t.identifier = {};\n", cpp_str(app.identifier));
  out += window_config_to_cpp(app.window, "t.main_window");
  out += fmt::format("  t.content_policy = {};\n", cpp_str(app.policy));
  out += fmt::format("  t.asset_scope = {};\n", cpp_strings(app.asset_scope));
  out += fmt::format("  t.asset_scope_deny = {};\n", cpp_strings(app.asset_scope_deny));
  out += fmt::format("  t.capabilities = {};\n", cpp_strings(app.capabilities));
  out += fmt::format("  t.dev_server_url = {};\n", cpp_str(app.dev_url));
  out += fmt::format("  t.front_end_folder = {};\n", cpp_str(app.front_end_folder));
  out += fmt::format("  t.bundle.active = {};\n", app.bundle_active ? "true" : "false");
  out += fmt::format("  t.bundle.targets = {};\n", cpp_str(app.bundle_targets));
  out += fmt::format("  t.bundle.icon_files = {};\n", cpp_strings(app.icon_files));
  out += fmt::format("  t.bundle.licence_file = {};\n", cpp_str(app.licence_file));
  out += fmt::format("  t.bundle.external_programs = {};\n", cpp_strings(app.external_programs));
  out += fmt::format("  t.bundle.android.min_sdk_version = {}u;\n", app.android_min_sdk);
  for (const auto& [name, value] : app.plugins)
    out += fmt::format("  t.plugins.emplace_back({}, {});\n", cpp_str(name), cpp_value(value));
  out += fmt::format("  t.package_authors = {};\n", cpp_str(app.authors));
  out += fmt::format("  t.package_description = {};\n", cpp_str(app.description));
  out += fmt::format("  t.package_code_name = {};\n", cpp_str(app.code_name));
  out += fmt::format("  t.manifests = {};\n", cpp_strings(grants.manifests));
  out += fmt::format("  t.allowed.reserve({});\n", grants.allowed.size());
  for (const auto& [key, entries] : grants.allowed) {
    std::string list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      list += fmt::format("{}GrantEntrySpec{{{}, {}}}", i ? ", " : "", cpp_strings(e.windows),
                          e.scope ? fmt::format("std::optional<std::uint64_t>{{{}u}}", *e.scope) : "std::nullopt");
    }
    out += fmt::format("  t.allowed.push_back(GrantSpec{{{}, {{{}}}}});\n", cpp_str(key), list);
  }
  for (const auto& [id, record] : scopes.command)
    out += fmt::format("  t.command_scopes.emplace_back({}u, ScopeRecord{{{}, {}}});\n", id, cpp_values(record.first),
                       cpp_values(record.second));
  for (const auto& [name, record] : scopes.global)
    out += fmt::format("  t.global_scopes.emplace_back({}, ScopeRecord{{{}, {}}});\n", cpp_str(name),
                       cpp_values(record.first), cpp_values(record.second));
  out += "  t.window_icon = kWindowIcon;\n  t.window_icon_width = 32;\n  t.window_icon_height = 32;\n";
  out += "  return t;\n}\n\n}  // namespace vantrel::context\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--config-dir", "--settings", "--header", "--source"})
    if (!args.contains(required)) {
      std::fprintf(stderr,
                   "usage: vantrel_context_gen --config-dir DIR --settings FILE --header OUT.hpp --source OUT.cpp\n");
      return 2;
    }
  const fs::path config_dir = args["--config-dir"];
  const auto settings = read_settings(args["--settings"]);
  const App app = read_app(config_dir / "vantrel.conf.json", settings);
  const Scopes scopes = read_scopes(config_dir / "scopes.json", settings);
  std::set<std::uint64_t> scope_ids;
  for (const auto& [id, record] : scopes.command) scope_ids.insert(id);
  const Grants grants = read_grants(config_dir / "grants.json", scope_ids);

  // The records that HTTP grants name must hold valid URL patterns.
  for (const auto& [key, entries] : grants.allowed) {
    if (!key.starts_with("plugin:http|")) continue;
    for (const auto& e : entries) {
      if (!e.scope) continue;
      for (const auto& [id, record] : scopes.command)
        if (id == *e.scope)
          if (auto parsed = parse_http_scope_list(record.first, record.second); !parsed)
            die((config_dir / "scopes.json").string(), fmt::format("command scope {}: {}", id, parsed.error().message()));
    }
  }
  for (const auto& [name, record] : scopes.global)
    if (name == "http")
      if (auto parsed = parse_http_scope_list(record.first, record.second); !parsed)
        die((config_dir / "scopes.json").string(), fmt::format("global scope http: {}", parsed.error().message()));

  const auto icon = read_icon(config_dir / app.window_icon_file);
  write_if_changed(args["--header"], header_text(app, settings));
  write_if_changed(args["--source"], source_text(app, grants, scopes, icon));
  return 0;
}
