#pragma once
// Shortcut ids ("Command+Shift+D"), the modifier words of modifier-only shortcuts, and the
// modifier flag words that a modifier source delivers.
//
// An id is normalized by splitting it at every "+", trimming Unicode white space from each part,
// dropping empty parts and joining the rest with "+". Case and order are kept, so normalized ids
// are compared byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::shortcuts {

std::string normalize_shortcut_id(std::string_view id);
// The parts of an id: split at "+", trimmed, empty ones dropped.
std::vector<std::string> shortcut_parts(std::string_view id);

// The exact set of modifiers a modifier-only shortcut needs held.
struct ModifierSet {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool cmd = false;
  friend bool operator==(const ModifierSet&, const ModifierSet&) = default;
};

// Modifier flag words, in the bits of the macOS event flags: every source delivers these, and
// every other bit (caps lock, the function key, the numeric pad, left/right device bits) is
// ignored.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
// Bits that sources may set and that never count (for tests and documentation).
inline constexpr std::uint64_t kFlagCapsLock = 0x10000;
inline constexpr std::uint64_t kFlagFunction = 0x800000;

ModifierSet modifiers_from_flags(std::uint64_t flags);

// The modifier a word names (ASCII case-insensitive): ctrl/control, alt/option, shift,
// cmd/command/meta/super. None for any other word.
enum class Modifier { ctrl, alt, shift, cmd };
std::optional<Modifier> modifier_word(std::string_view word);

// The set an id names when every part is a modifier word; none when a part is not, or when the id
// has no part.
std::optional<ModifierSet> parse_modifier_set(std::string_view id);

// True when the id has at least one part and every part is a modifier word.
bool is_modifier_only_shortcut(std::string_view id);
// True when a part (trimmed) is "CommandOrControl" in any case: the legacy notation.
bool contains_legacy_command_or_control_token(std::string_view id);

}  // namespace vantrel::shortcuts
