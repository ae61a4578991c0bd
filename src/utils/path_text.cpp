/*
 * Splits path text into components that remember their place in the input, and builds the parent,
 * name, prefix and lexical operations on that one split. The components are views into the
 * caller's text, so the text must outlive them; the other functions copy their results into
 * strings. Joining works on the raw text instead, and so keeps "." and repeated separators.
 */
#include "utils/path_text.hpp"

namespace vantrel::utils {

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::Root, path.substr(0, 1), 0});
    i = 1;
  }
  // Starts true only for a relative path, which is why "/./a" loses its "." while "./a" keeps it.
  bool first = out.empty();
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      if (first) out.push_back({ComponentKind::CurDir, part, i});
    } else if (part == "..") {
      out.push_back({ComponentKind::ParentDir, part, i});
    } else {
      out.push_back({ComponentKind::Normal, part, i});
    }
    first = false;
    i = end;
  }
  return out;
}

bool path_is_absolute(std::string_view path) noexcept { return !path.empty() && path[0] == '/'; }

std::optional<std::string> path_parent(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty() || comps.back().kind == ComponentKind::Root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  // Cutting the original text where the component before the last ends keeps its spelling: in
  // "/a//b/" that component is "a", so the parent is "/a".
  const auto& prev = comps[comps.size() - 2];
  return std::string(path.substr(0, prev.offset + prev.text.size()));
}

std::optional<std::string> path_file_name(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

std::optional<std::string> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // A dot at position 0 belongs to the name, so ".profile" has no extension, while "a." has an
  // empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string path_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (path_is_absolute(part)) {
      out = part;
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

std::string path_join(std::string_view a, std::string_view b) {
  return path_join(std::vector<std::string>{std::string(a), std::string(b)});
}

std::string path_lexical_form(std::string_view path) {
  std::string out;
  for (const auto& c : path_components(path)) {
    if (c.kind == ComponentKind::Root) {
      // Not `out = "/"`: g++ 12 reports a false -Wrestrict on that assignment in optimised builds.
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.text;
  }
  return out;
}

namespace {
// Offsets are left out of the comparison, since "/a//b" and "/a/b" hold equal components at
// different places.
bool same_component(const PathComponent& a, const PathComponent& b) {
  return a.kind == b.kind && a.text == b.text;
}
}  // namespace

bool path_starts_with(std::string_view path, std::string_view prefix) {
  // The presence of a result decides, not its length: equal paths strip to "", which is still a
  // match.
  return path_strip_prefix(path, prefix).has_value();
}

std::optional<std::string> path_strip_prefix(std::string_view path, std::string_view prefix) {
  auto p = path_components(path);
  auto q = path_components(prefix);
  // Refusing a longer prefix first keeps p[i] in range in the loop below.
  if (q.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (!same_component(p[i], q[i])) return std::nullopt;
  std::string rest;
  for (std::size_t i = q.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i].text;
  }
  return rest;
}

}  // namespace vantrel::utils
