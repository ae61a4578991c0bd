/*
 * Splits shortcut ids into parts and reads modifier words and flag words into one common form.
 * Normalizing and parsing both build on shortcut_parts, so they agree on what a part is. Ids and
 * event flags both end up as a ModifierSet, which lets a wanted set be compared with the held one
 * by equality. The functions share no state.
 */
#include "shortcuts/shortcut_ids.hpp"

#include "utils/text_utils.hpp"

namespace vantrel::shortcuts {
namespace {

std::vector<std::string_view> raw_parts(std::string_view id) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = id.find('+', start);
    // The views point into id and are valid only as long as its text. Empty parts are kept here:
    // "A++B" gives "A", "" and "B", and an empty id gives one empty part.
    out.push_back(id.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> shortcut_parts(std::string_view id) {
  std::vector<std::string> out;
  for (std::string_view part : raw_parts(id)) {
    std::string_view trimmed = utils::trim_unicode_whitespace(part);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string normalize_shortcut_id(std::string_view id) {
  std::string out;
  for (const auto& part : shortcut_parts(id)) {
    // Parts are never empty, so out is empty only before the first one: " Command + + D" becomes
    // "Command+D".
    if (!out.empty()) out += '+';
    out += part;
  }
  return out;
}

ModifierSet modifiers_from_flags(std::uint64_t flags) {
  // The values must follow the field order of ModifierSet: ctrl, alt, shift, cmd. For example,
  // 0x130000 gives shift and cmd, and its caps lock bit is ignored.
  return ModifierSet{(flags & kFlagControl) != 0, (flags & kFlagOption) != 0, (flags & kFlagShift) != 0,
                     (flags & kFlagCommand) != 0};
}

std::optional<Modifier> modifier_word(std::string_view word) {
  std::string w = utils::ascii_lower(word);
  if (w == "ctrl" || w == "control") return Modifier::ctrl;
  if (w == "alt" || w == "option") return Modifier::alt;
  if (w == "shift") return Modifier::shift;
  if (w == "cmd" || w == "command" || w == "meta" || w == "super") return Modifier::cmd;
  return std::nullopt;
}

std::optional<ModifierSet> parse_modifier_set(std::string_view id) {
  auto parts = shortcut_parts(id);
  // An id without parts must not become the empty set, which would equal the state with no
  // modifier held.
  if (parts.empty()) return std::nullopt;
  ModifierSet set;
  for (const auto& part : parts) {
    auto m = modifier_word(part);
    // One other key rejects the whole id, as in "Ctrl+D"; repeated words are harmless, so
    // "Ctrl+Control" is just ctrl.
    if (!m) return std::nullopt;
    switch (*m) {
      case Modifier::ctrl:
        set.ctrl = true;
        break;
      case Modifier::alt:
        set.alt = true;
        break;
      case Modifier::shift:
        set.shift = true;
        break;
      case Modifier::cmd:
        set.cmd = true;
        break;
    }
  }
  return set;
}

bool is_modifier_only_shortcut(std::string_view id) { return parse_modifier_set(id).has_value(); }

bool contains_legacy_command_or_control_token(std::string_view id) {
  for (std::string_view part : raw_parts(id))
    if (utils::ascii_lower(utils::trim_unicode_whitespace(part)) == "commandorcontrol") return true;
  return false;
}

}  // namespace vantrel::shortcuts
