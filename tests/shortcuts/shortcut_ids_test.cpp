// Shortcut ids: normalisation, modifier words, the legacy CommandOrControl part, and the flag
// words of the modifier sources.

#include <gtest/gtest.h>

#include "shortcuts/modifier_source.hpp"
#include "shortcuts/shortcut_ids.hpp"

namespace vantrel::shortcuts {
namespace {

// Only white space around parts and empty parts go; spelling and order stay as typed, so
// "Shift+Cmd" and "Cmd+Shift" remain different ids after normalisation.
TEST(ShortcutIds, NormalizationTrimsAndDropsEmptyPartsButKeepsCaseAndOrder) {
  struct Case {
    std::string_view in, out;
  };
  // An id with nothing but separators or white space becomes the empty string: "+" splits into two
  // empty parts and both are dropped.
  const Case cases[] = {
      {"Cmd + Shift", "Cmd+Shift"},
      {"  Command +  shift ", "Command+shift"},
      {"command+Shift", "command+Shift"},
      {"Shift+Cmd", "Shift+Cmd"},
      {"Cmd++Shift+", "Cmd+Shift"},
      {"+", ""},
      {"   ", ""},
      {"", ""},
      {"\u00a0Option\u2003", "Option"},  // Unicode white space
      {"Ctrl+ K", "Ctrl+K"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_shortcut_id(c.in), c.out) << c.in;
}

// The four ModifierSet fields stand in the order control, option, shift, command, as the
// single-word rows show. Words match in any case, and alt, meta and super are other spellings of
// option and command.
TEST(ShortcutIds, ModifierOnlyShortcutsAndTheirSets) {
  struct Case {
    std::string_view id;
    std::optional<ModifierSet> set;
  };
  // One part that is no modifier word spoils the whole id: "Cmd+K" gives nullopt, not a set with
  // command alone. An id without parts gives nullopt too, not an empty set.
  const Case cases[] = {
      {"Option", ModifierSet{false, true, false, false}},
      {"alt", ModifierSet{false, true, false, false}},
      {"CONTROL+ctrl", ModifierSet{true, false, false, false}},  // repeats change nothing
      {"Command+Shift", ModifierSet{false, false, true, true}},
      {"meta", ModifierSet{false, false, false, true}},
      {"Super + Alt + Shift + Control", ModifierSet{true, true, true, true}},
      {"Cmd+K", std::nullopt},
      {"fn", std::nullopt},
      {"CapsLock", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_modifier_set(c.id), c.set) << c.id;
    // Both functions must agree on each id, since the yes or no answer is expected exactly where a
    // set can be parsed.
    EXPECT_EQ(is_modifier_only_shortcut(c.id), c.set.has_value()) << c.id;
  }
}

TEST(ShortcutIds, LegacyCommandOrControlPartInAnyCase) {
  EXPECT_TRUE(contains_legacy_command_or_control_token("CommandOrControl+Shift+D"));
  EXPECT_TRUE(contains_legacy_command_or_control_token("shift+ commandOrControl +D"));
  EXPECT_TRUE(contains_legacy_command_or_control_token("COMMANDORCONTROL"));
  EXPECT_FALSE(contains_legacy_command_or_control_token("CmdOrCtrl+D"));
  EXPECT_FALSE(contains_legacy_command_or_control_token("Command+Shift+D"));
  // The whole part has to match; a longer word that merely begins with the legacy one does not
  // count.
  EXPECT_FALSE(contains_legacy_command_or_control_token("CommandOrControlX+D"));
}

TEST(ShortcutIds, FlagWordsIgnoreCapsLockFunctionAndDeviceBits) {
  EXPECT_EQ(modifiers_from_flags(0), ModifierSet{});
  EXPECT_EQ(modifiers_from_flags(kFlagOption), (ModifierSet{false, true, false, false}));
  // Bits outside the four modifier flags are masked away, so option held along with them still
  // equals plain option.
  EXPECT_EQ(modifiers_from_flags(kFlagOption | kFlagCapsLock | kFlagFunction | 0x20 | 0x100 | 0x200000),
            (ModifierSet{false, true, false, false}));
  EXPECT_EQ(modifiers_from_flags(kFlagCapsLock | kFlagFunction), ModifierSet{});
  EXPECT_EQ(modifiers_from_flags(kFlagCommand | kFlagShift | kFlagControl),
            (ModifierSet{true, false, true, true}));
}

TEST(ShortcutIds, X11KeysMapToFlagsLeftAndRightAlike) {
  EXPECT_EQ(modifier_flag_of_keysym_name("Shift_L"), kFlagShift);
  EXPECT_EQ(modifier_flag_of_keysym_name("Shift_R"), kFlagShift);
  EXPECT_EQ(modifier_flag_of_keysym_name("Control_R"), kFlagControl);
  EXPECT_EQ(modifier_flag_of_keysym_name("Alt_L"), kFlagOption);
  EXPECT_EQ(modifier_flag_of_keysym_name("Super_R"), kFlagCommand);
  // Caps Lock and ordinary keys map to 0, which adds nothing when flags are combined.
  EXPECT_EQ(modifier_flag_of_keysym_name("Caps_Lock"), 0u);
  EXPECT_EQ(modifier_flag_of_keysym_name("a"), 0u);
}

}  // namespace
}  // namespace vantrel::shortcuts
