#include "db_utils/stored_state_document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "db_utils/stored_voice_preferences.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace vantrel::db_utils {
namespace {

namespace rj = runtime::json;

const log::Logger* logger() { return log::get("app::db_utils::stored_state"); }
using Kind = StateDocument::Member::Kind;

// The strict reader's bound on nested arrays and objects, which the whole text must keep.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kVoicePreferences = 8;

constexpr bool is_list(std::size_t index) { return index == kRecordingsMember || index == kVoiceItemsMember; }

std::optional<std::size_t> member_index(std::string_view name) {
  for (std::size_t i = 0; i < kStateMembers.size(); ++i)
    if (kStateMembers[i] == name) return i;
  return std::nullopt;
}

AppError invalid(std::string_view why) { return AppError::ValidationError("Invalid state edit: " + std::string(why)); }

// ---- walking a text already known to be valid JSON ----

constexpr bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// From an opening quote to past the closing one: the first quote after it that an even number of
// backslashes comes before (the opening quote ends every run of them).
std::size_t string_end(std::string_view s, std::size_t i) {
  const char* const begin = s.data();
  const char* p = begin + i + 1;
  for (;;) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(begin + s.size() - p)));
    std::size_t backslashes = 0;
    while (quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - begin) + 1;
    p = quote + 1;
  }
}

// Where a walk through a value stops: quotes, brackets and braces.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"{}[]")) t[c] = true;
  return t;
}();

// The end of the value that starts at `i`; `depth` gets its deepest nesting of arrays and objects.
std::size_t value_end(std::string_view s, std::size_t i, std::size_t& depth) {
  depth = 0;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
    return i;
  }
  std::size_t level = 0;
  for (;;) {
    while (!kStructural[static_cast<unsigned char>(s[i])]) ++i;
    const char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      depth = std::max(depth, ++level);
    } else if (--level == 0) {
      return i;
    }
  }
}

// The elements of the array or the members of the object that starts at `i`: for an object each
// key's span (quotes included) and its value's span.
struct Entry {
  std::string_view key;
  std::string_view value;
};
std::vector<Entry> entries(std::string_view s, std::size_t i) {
  std::vector<Entry> out;
  const bool object = s[i] == '{';
  i = skip_space(s, i + 1);
  if (s[i] == '}' || s[i] == ']') return out;
  for (;;) {
    Entry e;
    if (object) {
      const std::size_t key_end = string_end(s, i);
      e.key = s.substr(i, key_end - i);
      i = skip_space(s, skip_space(s, key_end) + 1);  // past the colon
    }
    std::size_t depth = 0;
    const std::size_t end = value_end(s, i, depth);
    e.value = s.substr(i, end - i);
    out.push_back(e);
    i = skip_space(s, end);
    if (s[i] != ',') return out;
    i = skip_space(s, i + 1);
  }
}

// A key's text: its span without quotes, decoded when it holds an escape.
std::string key_text(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto decoded = rj::parse_strict(quoted);
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
}

// The members of a text valid as the strict reader takes it: none when it is not, or not an object.
std::optional<std::vector<Entry>> top_members(std::string_view text) {
  if (!rj::parse_strict_member(text, "voicePreferences")) return std::nullopt;
  const std::size_t start = skip_space(text, 0);
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  return entries(text, start);
}

std::vector<StateDocument::Item> items_of(std::string_view array) {
  std::vector<StateDocument::Item> items;
  for (const Entry& e : entries(array, 0)) items.push_back(std::make_shared<const std::string>(e.value));
  return items;
}

// ---- as the page writes it ----

bool hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A string's text between its quotes, escaped only as the page's serialisation escapes.
bool page_string(std::string_view inner) {
  for (std::size_t i = inner.find('\\'); i != std::string_view::npos; i = inner.find('\\', i)) {
    const char e = inner[i + 1];
    if (e == 'u') {
      const std::string_view hex = inner.substr(i + 2, 4);
      if (!std::ranges::all_of(hex, hex_lower) || hex[0] != '0' || hex[1] != '0' || hex[2] > '1') return false;
      const int code = (hex[2] - '0') * 16 + (hex[3] <= '9' ? hex[3] - '0' : hex[3] - 'a' + 10);
      if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
      i += 6;
      continue;
    }
    if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
    i += 2;
  }
  return true;
}

// A key the page's objects put before all others whatever their order: an array index.
bool index_key(std::string_view inner) {
  if (inner.empty() || inner.size() > 10 || !std::ranges::all_of(inner, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (inner.size() > 1 && inner[0] == '0') return false;
  return std::strtoull(std::string(inner).c_str(), nullptr, 10) < 4294967295ULL;
}

}  // namespace

// ---- what is kept between the page's writes ----

struct StateKept {
  runtime::AsyncMutex mutex;
  // Under the mutex: the base's identity (empty: none), the last edit's sequence, and the base
  // itself, split, or still the text read under it (a null text: no row).
  // The documents are shared, never changed: one split of a long history is the base, what is
  // served and what the row holds at once, without a copy of its items.
  std::string id;
  std::uint64_t seq = 0;
  std::shared_ptr<const StateDocument> doc;
  bool read_pending = false;
  std::shared_ptr<const std::string> read;
  // The text last served in parts under `id`, whose lists the page reads piece by piece while it
  // edits (none: nothing was served in parts; one without lists: there was no row).
  std::shared_ptr<const StateDocument> served;
  // What the row holds, split, while its updated_at is still `stored_at`, and whether it can be
  // served in parts; none: read the row.
  std::shared_ptr<const StateDocument> stored;
  std::int64_t stored_at = 0;
  bool in_parts = false;
  // Whether the row is byte for byte the text `stored` composes.
  bool exact = false;

  void forget() {
    id.clear();
    seq = 0;
    doc.reset();
    read_pending = false;
    read.reset();
    served.reset();
  }
};

namespace {

using Kept = StateKept;

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<DbPool>, std::shared_ptr<Kept>>> kept;  // one a database pool
};

Registry& registry() {
  static auto* r = new Registry();  // lives to the process's end
  return *r;
}

std::shared_ptr<Kept> kept_for(const DbPoolPtr& pool) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  std::erase_if(r.kept, [](const auto& k) { return k.first.expired(); });
  for (auto& [p, k] : r.kept)
    if (!p.owner_before(pool) && !pool.owner_before(p)) return k;
  return r.kept.emplace_back(pool, std::make_shared<Kept>()).second;
}

// The state's lock at `turn`, or at the back of the order now when the turn is none or not this
// database's.
runtime::Task<runtime::AsyncMutex::Guard> lock_in_turn(std::shared_ptr<Kept> kept, StateTurn turn) {
  if (turn.place && turn.kept == kept) co_return co_await std::move(turn.place).lock();
  turn = StateTurn{};  // out of the order before this one waits in it
  co_return co_await kept->mutex.lock();
}

// Whether a split text can be served in parts: every item of a history list an object, and with
// `as_written` also written as the page writes it (a text the page did not write itself).
bool servable_in_parts(const StateDocument& doc, bool as_written) {
  for (std::size_t index : {kRecordingsMember, kVoiceItemsMember}) {
    const StateDocument::Member& m = doc.member(index);
    if (m.kind != Kind::list) continue;
    for (const StateDocument::Item& item : m.items)
      if (item->empty() || item->front() != '{' || (as_written && !written_as_the_page_writes(*item))) return false;
  }
  return true;
}

// Keeps `doc` as what the row now holds (none: not known), with the row's updated_at.
runtime::Task<void> keep_stored(const SettingsRepository& repo, Kept& kept, std::shared_ptr<const StateDocument> doc,
                                bool in_parts, bool exact) {
  kept.stored.reset();
  if (!doc) co_return;
  auto at = co_await repo.get_updated_at(std::string(kStateKey));
  if (!at || !*at) co_return;
  kept.stored = std::move(doc);
  kept.stored_at = **at;
  kept.in_parts = in_parts;
  kept.exact = exact;
}

// Whether two documents compose the same text.
bool same_document(const StateDocument& a, const StateDocument& b) {
  for (std::size_t i = 0; i < kStateMembers.size(); ++i) {
    const StateDocument::Member &x = a.member(i), &y = b.member(i);
    if (x.kind != y.kind || x.text != y.text || x.items.size() != y.items.size()) return false;
    for (std::size_t j = 0; j < x.items.size(); ++j)
      if (x.items[j] != y.items[j] && *x.items[j] != *y.items[j]) return false;
  }
  return true;
}

std::optional<StoredVoicePreferences> preferences_of(const StateDocument::Member& m) {
  if (m.kind != Kind::text) return std::nullopt;
  return parse_voice_preferences_member(m.text);
}

}  // namespace

std::string page_number_text(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  std::string out;
  if (d < 0) {
    out = "-";
    d = -d;
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string_view shortest(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = shortest.find('e');
  std::string digits(1, shortest[0]);
  if (e > 1) digits.append(shortest.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = shortest.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    out += digits[0];
    if (k > 1) out += "." + digits.substr(1);
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

bool written_as_the_page_writes(std::string_view s) {
  std::vector<char> open;  // '{' or '[' of each container the walk is in
  bool key_next = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case ' ': case '\n': case '\r': case '\t': return false;
      case '{': open.push_back(c); key_next = true; ++i; break;
      case '[': open.push_back(c); ++i; break;
      case '}': case ']': open.pop_back(); ++i; break;
      case ',': key_next = !open.empty() && open.back() == '{'; ++i; break;
      case ':': key_next = false; ++i; break;
      case '"': {
        const std::size_t end = string_end(s, i);
        const std::string_view inner = s.substr(i + 1, end - i - 2);
        if (!page_string(inner) || (key_next && index_key(inner))) return false;
        key_next = false;
        i = end;
        break;
      }
      case 't': case 'n': i += 4; break;
      case 'f': i += 5; break;
      default: {
        std::size_t j = i;
        while (j < s.size() && std::string_view("0123456789+-.eE").find(s[j]) != std::string_view::npos) ++j;
        // An integer of up to 15 digits reads back exactly: the page writes it with no leading
        // zero and no sign on a zero.
        const std::string_view number = s.substr(i, j - i);
        const std::string_view digits = number.substr(number[0] == '-' ? 1 : 0);
        if (!digits.empty() && digits.size() <= 15 &&
            std::ranges::all_of(digits, [](char d) { return d >= '0' && d <= '9'; })) {
          if ((digits[0] == '0' && digits.size() > 1) || (digits == "0" && digits.size() != number.size())) return false;
          i = j;
          break;
        }
        double d = 0;
        const auto read = std::from_chars(s.data() + i, s.data() + j, d);
        if (read.ec != std::errc() || page_number_text(d) != s.substr(i, j - i)) return false;
        i = j;
      }
    }
  }
  return true;
}

bool valid_state_base(std::string_view base) {
  return !base.empty() && base.size() <= 64 && std::ranges::all_of(base, [](char c) { return c > 0x20 && c < 0x7F; });
}

std::optional<StateDocument> StateDocument::from_written(std::string_view text) {
  auto members = top_members(text);
  if (!members) return std::nullopt;
  StateDocument doc;
  for (Member& m : doc.members_) m.kind = Kind::absent;
  for (const Entry& e : *members) {
    auto index = member_index(key_text(e.key));
    if (!index) continue;  // the page writes only its own members
    Member& m = doc.members_[*index];
    if (is_list(*index) && e.value.front() == '[') {
      m.kind = Kind::list;
      m.items = items_of(e.value);
    } else {
      m.kind = Kind::text;
      m.text = std::string(e.value);
    }
  }
  return doc;
}

StateDocument StateDocument::from_read(std::string_view text) {
  StateDocument doc;
  auto members = top_members(text);
  if (!members) return doc;
  for (const Entry& e : *members) {
    auto index = member_index(key_text(e.key));
    if (!index || !is_list(*index) || e.value.front() != '[') continue;
    auto items = items_of(e.value);
    if (!std::ranges::all_of(items, [](const Item& item) { return written_as_the_page_writes(*item); })) continue;
    doc.members_[*index].kind = Kind::list;
    doc.members_[*index].items = std::move(items);
  }
  return doc;
}

Result<std::string> StateDocument::text(std::size_t most) const {
  std::size_t size = 2;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.kind == Kind::unknown) return fail(invalid("the member `" + std::string(kStateMembers[i]) + "` is not given"));
    size += kStateMembers[i].size() + 4 + m.text.size() + 2;
    for (std::size_t j = 0; j < m.items.size() && j < most; ++j) size += m.items[j]->size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.kind == Kind::absent) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += kStateMembers[i];
    out += "\":";
    if (m.kind == Kind::text) {
      out += m.text;
      continue;
    }
    out += '[';
    for (std::size_t j = 0; j < m.items.size() && j < most; ++j) {
      if (j > 0) out += ',';
      out += *m.items[j];
    }
    out += ']';
  }
  out += '}';
  return out;
}

namespace {

// One piece of an edit: a JSON value on its own, which stays within the reader's bound where it
// stands (`at`: the arrays and objects around it in the whole text).
Status check_piece(const std::string& piece, std::size_t at) {
  if (piece.empty() || static_cast<unsigned char>(piece[0]) == 0xEF || !rj::parse_strict(piece))
    return fail(invalid("a piece is not one JSON value"));
  std::size_t depth = 0;
  value_end(piece, skip_space(piece, 0), depth);
  if (depth + at > kMaxDepth) return fail(invalid("a piece is nested too deeply"));
  return {};
}

}  // namespace

Result<StateEdit> StateEdit::read(std::string_view body) {
  auto parsed = rj::parse_strict(body);
  if (!parsed || !parsed->is_object()) return fail(invalid("not a JSON object"));
  StateEdit edit;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "base" && value.is_string() && valid_state_base(value.get_ref<const std::string&>())) {
      edit.base = value.get<std::string>();
    } else if (key == "seq" && value.is_number_unsigned()) {
      edit.seq = value.get<std::uint64_t>();
    } else if (key != "members" || !value.is_object()) {
      return fail(invalid("`" + key + "` is not expected there"));
    }
  }
  if (edit.base.empty() || edit.seq == 0 || !parsed->contains("members"))
    return fail(invalid("a base, a sequence from 1 and the members are needed"));
  for (const auto& [name, value] : (*parsed)["members"].items()) {
    auto index = member_index(name);
    if (!index) return fail(invalid("`" + name + "` is not a member"));
    Change change;
    if (value.is_null()) {
      change.absent = true;
    } else if (is_list(*index)) {
      if (!value.is_array()) return fail(invalid("`" + name + "` is not a list of segments"));
      for (const auto& segment : value) {
        Segment s;
        if (segment.is_string()) {
          s.item = segment.get<std::string>();
          if (auto checked = check_piece(*s.item, 2); !checked) return fail(checked.error());
        } else if (segment.is_array() && segment.size() == 2 && segment[0].is_number_unsigned() &&
                   segment[1].is_number_unsigned() && segment[0].get<std::uint64_t>() < segment[1].get<std::uint64_t>()) {
          s.from = segment[0].get<std::size_t>();
          s.to = segment[1].get<std::size_t>();
        } else {
          return fail(invalid("a segment of `" + name + "` is neither an item nor a run"));
        }
        change.segments.push_back(std::move(s));
      }
    } else {
      if (!value.is_string()) return fail(invalid("`" + name + "` is not a JSON text"));
      change.text = value.get<std::string>();
      if (auto checked = check_piece(change.text, 1); !checked) return fail(checked.error());
    }
    edit.changes[*index] = std::move(change);
  }
  return edit;
}

Result<StateDocument> StateEdit::apply(const StateDocument& base) const {
  StateDocument out = base;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!changes[i]) continue;
    const Change& change = *changes[i];
    StateDocument::Member& m = out.member(i);
    m = {};
    if (change.absent) {
      m.kind = Kind::absent;
    } else if (!is_list(i)) {
      m.kind = Kind::text;
      m.text = change.text;
    } else {
      const StateDocument::Member& was = base.member(i);
      m.kind = Kind::list;
      for (const Segment& s : change.segments) {
        if (s.item) {
          m.items.push_back(std::make_shared<const std::string>(*s.item));
          continue;
        }
        if (was.kind != Kind::list || s.to > was.items.size())
          return fail(invalid("a run of `" + std::string(kStateMembers[i]) + "` is not among the base's items"));
        m.items.insert(m.items.end(), was.items.begin() + static_cast<std::ptrdiff_t>(s.from),
                       was.items.begin() + static_cast<std::ptrdiff_t>(s.to));
      }
    }
  }
  return out;
}

StateTurn take_state_turn(const SettingsRepository& repo) {
  if (!repo.pool()) return {};
  auto kept = kept_for(repo.pool());
  auto place = kept->mutex.reserve();
  return StateTurn{std::move(kept), std::move(place)};
}

runtime::Task<Status> store_state_text(const SettingsRepository& repo, std::string text,
                                       std::optional<std::string> base, StateTurn turn) {
  if (!repo.pool()) co_return co_await repo.set_value(std::string(kStateKey), std::move(text));
  auto kept = kept_for(repo.pool());
  auto lock = co_await lock_in_turn(kept, std::move(turn));
  if (base && kept->id == *base) co_return Status{};  // it came twice; edits may have followed
  struct Checked {
    std::shared_ptr<const StateDocument> doc;
    std::optional<StoredVoicePreferences> preferences;
    bool in_parts = false;
    bool exact = false;
  };
  auto shared = std::make_shared<std::string>(std::move(text));
  // Bound to a name before the co_await: g++ 12 destroys a lambda temporary there twice.
  auto check = [shared, split = base.has_value()] {
    Checked c;
    if (!split) {
      c.preferences = parse_stored_voice_preferences(*shared);
      return c;
    }
    if (auto doc = StateDocument::from_written(*shared)) c.doc = std::make_shared<const StateDocument>(std::move(*doc));
    if (c.doc) {
      c.preferences = preferences_of(c.doc->member(kVoicePreferences));
      c.in_parts = servable_in_parts(*c.doc, false);
      auto composed = c.doc->text();
      c.exact = composed && *composed == *shared;
    }
    return c;
  };
  Checked checked = co_await runtime::blocking(std::move(check));
  kept->forget();
  kept->stored.reset();
  auto stored = co_await repo.set_value(std::string(kStateKey), std::move(*shared));
  if (!stored) co_return stored;
  remember_voice_preferences(repo, std::move(checked.preferences));
  if (base && checked.doc) {
    kept->id = *base;
    kept->doc = checked.doc;
  }
  co_await keep_stored(repo, *kept, std::move(checked.doc), checked.in_parts, checked.exact);
  co_return Status{};
}

runtime::Task<Status> store_state_edit(const SettingsRepository& repo, std::string body, StateTurn turn) {
  if (!repo.pool()) co_return fail(AppError::ValidationError("The stored state is not the base of this edit"));
  auto kept = kept_for(repo.pool());
  auto lock = co_await lock_in_turn(kept, std::move(turn));
  auto read = [body = std::move(body)] { return StateEdit::read(body); };
  auto edit = co_await runtime::blocking(std::move(read));
  if (!edit) co_return fail(edit.error());
  if (kept->id.empty() || kept->id != edit->base || kept->seq + 1 < edit->seq || kept->seq > edit->seq)
    co_return fail(AppError::ValidationError("The stored state is not the base of this edit"));
  if (kept->seq == edit->seq) co_return Status{};  // applied already
  struct Applied {
    Result<StateDocument> doc;
    std::string text;
    bool in_parts = false;
    bool unchanged = false;
  };
  // The row as the program last stored or split it, for an edit that changes nothing of it.
  auto at = co_await repo.get_updated_at(std::string(kStateKey));
  const bool current = at && *at && kept->stored && kept->exact && **at == kept->stored_at;
  auto shared_edit = std::make_shared<StateEdit>(std::move(*edit));
  auto apply = [kept, shared_edit, current] {
    if (kept->read_pending) {
      kept->doc = std::make_shared<const StateDocument>(
          StateDocument::from_read(kept->read ? std::string_view(*kept->read) : std::string_view()));
      kept->read_pending = false;
      kept->read.reset();
    }
    Applied a{shared_edit->apply(*kept->doc), {}};
    // The page's first edit after a read gives every member again, mostly as they were.
    if (a.doc && current && same_document(*a.doc, *kept->stored)) {
      a.unchanged = true;
      return a;
    }
    if (a.doc) {
      auto text = a.doc->text();
      if (text)
        a.text = std::move(*text);
      else
        a.doc = fail(text.error());
    }
    // The items kept from the base were written as the page writes them, the others the page sent.
    if (a.doc) a.in_parts = servable_in_parts(*a.doc, false);
    return a;
  };
  Applied applied = co_await runtime::blocking(std::move(apply));
  if (!applied.doc) co_return fail(applied.doc.error());
  auto doc = std::make_shared<const StateDocument>(std::move(*applied.doc));
  if (applied.unchanged) {
    kept->doc = std::move(doc);
    kept->seq = shared_edit->seq;
    co_return Status{};
  }
  kept->stored.reset();
  auto stored = co_await repo.set_value(std::string(kStateKey), std::move(applied.text));
  if (!stored) co_return stored;
  if (shared_edit->changes[kVoicePreferences])
    remember_voice_preferences(repo, preferences_of(doc->member(kVoicePreferences)));
  kept->doc = doc;
  kept->seq = shared_edit->seq;
  co_await keep_stored(repo, *kept, std::move(doc), applied.in_parts, true);
  co_return Status{};
}

runtime::Task<Result<std::optional<std::string>>> read_state_text(const SettingsRepository& repo,
                                                                  std::optional<std::string> base, StateTurn turn) {
  if (base && !valid_state_base(*base)) co_return fail(AppError::ValidationError("Invalid state base"));
  if (!repo.pool()) co_return co_await repo.get_value(std::string(kStateKey));
  auto kept = kept_for(repo.pool());
  auto lock = co_await lock_in_turn(kept, std::move(turn));
  auto value = co_await repo.get_value(std::string(kStateKey));
  if (!value || !base) co_return value;
  // The text served becomes the base of the page's edits; a copy is kept, made on the pool for
  // blocking work.
  std::shared_ptr<const std::string> served;
  if (*value) {
    auto text = std::make_shared<std::string>(std::move(**value));
    auto copy = [text] { return std::make_shared<const std::string>(*text); };
    served = co_await runtime::blocking(std::move(copy));
    **value = std::move(*text);
  }
  kept->forget();
  kept->id = std::move(*base);
  kept->read_pending = true;
  kept->read = std::move(served);
  co_return value;
}

namespace {

constexpr std::string_view kNotTheReadBase = "The stored state is not the base of this read";

}  // namespace

namespace {

// Under the state's lock: what the row holds split into `kept.stored` unless it is there already
// (the row's updated_at is the one it was split at). Says whether the row exists; `stored` stays
// none when its text cannot be split.
runtime::Task<Result<bool>> split_stored(const SettingsRepository& repo, Kept& kept) {
  auto at = co_await repo.get_updated_at(std::string(kStateKey));
  if (!at) co_return fail(at.error());
  if (!*at) co_return false;
  if (!kept.stored || kept.stored_at != **at) {
    kept.stored.reset();
    auto value = co_await repo.get_value(std::string(kStateKey));
    if (!value) co_return fail(value.error());
    if (!*value) co_return true;  // a row without a text: read whole, as it is
    struct Split {
      std::optional<StateDocument> doc;
      bool in_parts = false;
      bool exact = false;
    };
    auto text = std::make_shared<const std::string>(std::move(**value));
    auto split = [text] {
      Split s{StateDocument::from_written(*text)};
      if (s.doc) {
        s.in_parts = servable_in_parts(*s.doc, true);
        auto composed = s.doc->text();
        s.exact = composed && *composed == *text;
      }
      return s;
    };
    Split s = co_await runtime::blocking(std::move(split));
    if (!s.doc) co_return true;
    // The text was checked whole as it was split: the dictation start need not read it again.
    remember_voice_preferences(repo, preferences_of(s.doc->member(kVoicePreferences)));
    kept.stored = std::make_shared<const StateDocument>(std::move(*s.doc));
    kept.stored_at = **at;
    kept.in_parts = s.in_parts;
    kept.exact = s.exact;
  }
  co_return true;
}

}  // namespace

runtime::Task<void> split_stored_state_ahead(std::shared_ptr<const SettingsRepository> repo) {
  if (!repo || !repo->pool()) co_return;
  auto kept = kept_for(repo->pool());
  auto lock = co_await kept->mutex.lock();
  auto split = co_await split_stored(*repo, *kept);
  if (!split) logger()->warn("The stored state could not be read ahead: {}", split.error().display());
}

runtime::Task<Result<std::optional<std::string>>> read_state_head(const SettingsRepository& repo, std::string base,
                                                                  std::size_t window, StateTurn turn) {
  if (!valid_state_base(base)) co_return fail(AppError::ValidationError("Invalid state base"));
  if (!repo.pool()) co_return std::optional<std::string>();
  auto kept = kept_for(repo.pool());
  auto lock = co_await lock_in_turn(kept, std::move(turn));
  auto exists = co_await split_stored(repo, *kept);
  if (!exists) co_return fail(exists.error());
  if (!*exists) {
    kept->forget();
    kept->id = std::move(base);
    kept->read_pending = true;
    kept->served = std::make_shared<const StateDocument>();
    co_return std::optional<std::string>(R"({"counts":{"recordings":0,"voiceItems":0},"state":null})");
  }
  if (!kept->stored || !kept->in_parts) co_return std::optional<std::string>();
  const StateDocument& doc = *kept->stored;
  auto head = doc.text(window);
  if (!head) co_return fail(head.error());
  const auto count = [&](std::size_t index) {
    return std::to_string(doc.member(index).kind == Kind::list ? doc.member(index).items.size() : 0);
  };
  std::string out = R"({"counts":{"recordings":)" + count(kRecordingsMember) + R"(,"voiceItems":)" + count(kVoiceItemsMember) + R"(},"state":)";
  out += *head;
  out += '}';
  kept->forget();
  kept->id = std::move(base);
  kept->doc = kept->stored;
  kept->served = kept->stored;
  co_return std::optional<std::string>(std::move(out));
}

runtime::Task<Result<std::string>> read_state_items(const SettingsRepository& repo, std::string base,
                                                    std::size_t list, std::size_t from, StateTurn turn) {
  if (!repo.pool() || (list != kRecordingsMember && list != kVoiceItemsMember))
    co_return fail(AppError::ValidationError(std::string(kNotTheReadBase)));
  auto kept = kept_for(repo.pool());
  auto lock = co_await lock_in_turn(kept, std::move(turn));
  if (kept->id.empty() || kept->id != base || !kept->served)
    co_return fail(AppError::ValidationError(std::string(kNotTheReadBase)));
  const std::vector<StateDocument::Item>& items = kept->served->member(list).items;
  if (from > items.size()) co_return fail(AppError::ValidationError(std::string(kNotTheReadBase)));
  std::size_t to = from, size = 2;
  while (to < items.size() && (to == from || size + items[to]->size() + 1 <= kStatePieceBytes))
    size += items[to++]->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += *items[i];
  }
  out += ']';
  co_return out;
}

}  // namespace vantrel::db_utils
