#pragma once
// The page's stored state (`state_v1`) as the program keeps it between the page's writes, so that
// a write costs what changed: the page sends an edit against a base both sides hold, the program
// applies it to its copy and stores the whole text again.
//
// The document holds each member's text (the two history lists item by item), an identity the
// page gave it and the sequence of the last edit applied. A base is set by a whole text the page
// wrote with an identity, or by the stored text the page read under one. The text stored after an
// edit is the one serialisation of the page's state would give: `version` first, the members in
// their order, members without a value left out.
//
// An edit is a JSON object:
//   {"base": "<identity>", "seq": <n>, "members": {"<member>": <change>, ...}}
// where a change of a history list (`recordings`, `voiceItems`) is a list of segments, each a
// run [from, to) of the base list's items kept as they were, or the JSON text of one item; a
// change of any other member (`version` included) is its JSON text; null leaves the member out.
// Members not named keep their text. The edit applies when the document has that identity and
// the sequence n - 1; with the sequence n it was applied already and changes nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

// The members of `state_v1` in their stored order.
inline constexpr std::array<std::string_view, 10> kStateMembers = {
    "version",    "recordings",      "selectedPath",     "autoProcessOnStop",  "preferences",
    "activeView", "voiceItems",      "selectedVoiceId",  "voicePreferences",   "shortcutPreferences"};
// The two history lists among them.
inline constexpr std::size_t kRecordingsMember = 1;
inline constexpr std::size_t kVoiceItemsMember = 6;
static_assert(kStateMembers[kRecordingsMember] == "recordings" && kStateMembers[kVoiceItemsMember] == "voiceItems");

class StateDocument {
 public:
  using Item = std::shared_ptr<const std::string>;

  // What is known of one member: nothing yet (an edit must give it), that it is left out, its
  // text, or for a history list its items.
  struct Member {
    enum class Kind { unknown, absent, text, list } kind = Kind::unknown;
    std::string text;
    std::vector<Item> items;
  };

  // A whole text the page wrote: every member as it stands there. None when the text is not one
  // JSON object the strict reader takes.
  static std::optional<StateDocument> from_written(std::string_view text);
  // A stored text the page read: only the history lists are known, and only those written item by
  // item as the page writes them (the page's reader takes them whole and writes them back the
  // same way); the page's first edit gives every other member.
  static StateDocument from_read(std::string_view text);

  // The whole text, or with at most `most` items of each history list; ValidationError
  // "Invalid state edit: {}" when a member is not known.
  Result<std::string> text(std::size_t most = SIZE_MAX) const;

  const Member& member(std::size_t index) const { return members_[index]; }
  Member& member(std::size_t index) { return members_[index]; }

 private:
  std::array<Member, kStateMembers.size()> members_;
};

// The pieces of an edit, read from its body (ValidationError "Invalid state edit: {}").
struct StateEdit {
  struct Segment {
    std::size_t from = 0, to = 0;  // a run of the base list, when `item` is none
    std::optional<std::string> item;
  };
  struct Change {
    bool absent = false;
    std::string text;               // a member's text
    std::vector<Segment> segments;  // a history list's
  };
  std::string base;
  std::uint64_t seq = 0;
  std::array<std::optional<Change>, kStateMembers.size()> changes;

  static Result<StateEdit> read(std::string_view body);
  // The document this edit makes of `base`.
  Result<StateDocument> apply(const StateDocument& base) const;
};

// Whether a JSON value is written as the page's serialisation writes it: no white space, strings
// escaped only where they must be, numbers in their shortest form, no key that orders itself
// before the others (an array index). `text` must be valid JSON.
bool written_as_the_page_writes(std::string_view text);
// A number as the page's serialisation writes it ("5", "7.3", "1e+21", "-1.5e-7").
std::string page_number_text(double d);

// A base identity: 1 to 64 visible ASCII characters.
bool valid_state_base(std::string_view base);

// A place in the order of the stored state's reads and writes (those below). Requests take theirs
// when they arrive, in the order the page sent them, and are served in that order whatever thread
// runs them and however long each takes to reach the store: a new page's first read cannot
// overtake the last edit of the page before it. A function given no turn takes its place when it
// first runs. A turn given up unused (the request failed before it reached the store) leaves the
// order; one of another database is not used.
struct StateKept;
struct StateTurn {
  std::shared_ptr<StateKept> kept;
  runtime::AsyncMutex::Place place;
};
// None without a database.
StateTurn take_state_turn(const SettingsRepository& repo);

// The state text to be stored as it is (every write of `state_v1` goes through one of these
// two, one at a time, in the order of their turns). With `base` it becomes the base of that name;
// without, no edit applies until a new base is set. The dictation preferences are taken from it.
// A `base` the document has already (the write came twice) changes nothing.
runtime::Task<Status> store_state_text(const SettingsRepository& repo, std::string text,
                                       std::optional<std::string> base, StateTurn turn = {});
// Applies an edit (the body as the page sent it), stores the whole text and takes the dictation
// preferences from the edit's `voicePreferences`; an edit that leaves the text as the row holds it
// (the page's first write after a read) writes nothing. ValidationError "The stored state is not the
// base of this edit" when the document is not the edit's base.
runtime::Task<Status> store_state_edit(const SettingsRepository& repo, std::string body, StateTurn turn = {});
// The stored text (none: no row), read in its turn. With `base` it is served to the page under
// that name: it becomes the base of that name, split when the first edit comes.
runtime::Task<Result<std::optional<std::string>>> read_state_text(const SettingsRepository& repo,
                                                                  std::optional<std::string> base,
                                                                  StateTurn turn = {});

// The stored text for a page that reads it in parts under `base`: its head, every member but
// each history list cut to its first `window` items, as the stored text reads, and each list's
// whole count:
//   {"counts":{"recordings":<n>,"voiceItems":<n>},"state":<the head; null without a row>}
// The text becomes the base of that name, and its lists are what read_state_items then serves.
// The row is read only when it changed since the program last split it (its updated_at), off the
// event loop. None when the stored text cannot be served in parts: not one JSON object the strict
// reader takes, or a list with an item that is not an object written as the page writes it (the
// page then reads it whole, as get_key_value_command serves it).
runtime::Task<Result<std::optional<std::string>>> read_state_head(const SettingsRepository& repo, std::string base,
                                                                  std::size_t window, StateTurn turn = {});
// Splits what the row holds ahead of the page's first read (at the program's start), so that the
// read finds it split; takes its place behind every read and write already in the order. A text
// that cannot be split is left for the read, which then serves it whole.
runtime::Task<void> split_stored_state_ahead(std::shared_ptr<const SettingsRepository> repo);
// About this many bytes of items a piece of a list.
inline constexpr std::size_t kStatePieceBytes = 2 << 20;
// Items of the list `list` (kRecordingsMember or kVoiceItemsMember) of the text served in
// parts under `base`, from `from` on: a JSON array of the items as stored, at least one and about
// kStatePieceBytes in all; empty from the list's end on. ValidationError "The stored state is not
// the base of this read" when `base` is not the last text served in parts, or `from` is past the
// list's end.
runtime::Task<Result<std::string>> read_state_items(const SettingsRepository& repo, std::string base,
                                                    std::size_t list, std::size_t from, StateTurn turn = {});

}  // namespace vantrel::db_utils
