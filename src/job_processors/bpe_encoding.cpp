/*
 * Splits text into the tokens of two byte-pair encodings, or only counts them. BpeEncoding::get
 * loads an encoding on first use: the embedded rank file becomes a hash table from bytes to rank,
 * and the split pattern is compiled with PCRE2. Encoding then cuts the input at special tokens,
 * cuts the stretches between them into pieces with the pattern, and merges each piece's bytes by
 * lowest rank. A sink receives each token, so counting and listing share one path. A loaded
 * encoding is only read, while the matching state that changes belongs to the thread.
 */
#include "job_processors/bpe_encoding.hpp"

// Must stand before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>

#include <fmt/format.h>

#include "utils/text_utils.hpp"

extern "C" {
// Labels around the embedded bytes. They are declared as arrays so that the name itself is the
// address; a file's size is end minus begin.
extern const unsigned char vantrel_cl100k_base_begin[];
extern const unsigned char vantrel_cl100k_base_end[];
extern const unsigned char vantrel_o200k_base_begin[];
extern const unsigned char vantrel_o200k_base_end[];
}

namespace vantrel::job_processors {

namespace {

// Means "no such token". It compares above each loaded rank (at most 999999999), so a search for
// the lowest rank passes over it without a special case.
constexpr TokenId kNoRank = std::numeric_limits<TokenId>::max();

// Unicode White_Space, as a class body.
constexpr std::string_view kWhiteSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the decoded bytes; false for text that is not base64.
bool decode_base64(std::string_view text, std::string& out) {
  // Only the low bits still waiting are read, so older bits may shift out at the top. "IQ==" gives
  // 8 and 16: acc is 8 * 64 + 16 = 528 with 12 bits, and 528 >> 4 = 33 is the byte "!"; the last 4
  // bits are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  return true;
}

// Needs n below 8; the bytes not filled stay zero. Zero bytes at the end of a key still count,
// because hash_bytes puts the length into its seed.
inline std::uint64_t load_tail(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// Spreads the high bits into the low ones, which are the only ones the table's mask keeps.
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0x100000001b3ULL);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) h = (h ^ load_tail(p, n)) * 0x94d049bb133111ebULL;
  return mix(h);
}

// Byte string to rank: open addressing over one buffer of all token bytes.
class RankTable {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    TokenId rank;
  };

  // The slot count is a power of two, at least twice the entries: 100 entries give 256 slots. The
  // mask can then replace a modulo, and there is always an empty slot to end a probe. Of two
  // entries with the same bytes the earlier is found, as it sits first on the probe path.
  void build(std::string bytes, std::vector<Entry> entries) {
    bytes_ = std::move(bytes);
    entries_ = std::move(entries);
    std::size_t size = 16;
    while (size < entries_.size() * 2) size <<= 1;
    mask_ = size - 1;
    slots_.assign(size, 0);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      std::size_t at = hash_bytes(data() + e.offset, e.length) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      // Slots hold the index plus one, because zero marks an empty slot.
      slots_[at] = i + 1;
    }
  }

  // Needs build to have run. It walks on from the hashed slot until the bytes match or an empty
  // slot proves them absent.
  TokenId find(const unsigned char* p, std::size_t n) const {
    std::size_t at = hash_bytes(p, n) & mask_;
    for (;;) {
      std::uint32_t slot = slots_[at];
      if (slot == 0) return kNoRank;
      const Entry& e = entries_[slot - 1];
      if (e.length == n && std::memcmp(data() + e.offset, p, n) == 0) return e.rank;
      at = (at + 1) & mask_;
    }
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  const unsigned char* data() const noexcept { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  // Entries point into this buffer by offset, not by address, so the table can be moved.
  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// Reads lines of base64, a space and a decimal rank: "IQ== 0" gives the one-byte token "!" rank 0.
// Blank lines are skipped but counted, so the line number in an error matches the file. The first
// bad line fails the whole load.
Result<RankTable> load_ranks(std::string_view name, std::string_view file) {
  std::string bytes;
  bytes.reserve(file.size());
  std::vector<RankTable::Entry> entries;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < file.size()) {
    std::size_t end = file.find('\n', pos);
    // The last line may lack its line end.
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
      return fail(AppError::InternalError(fmt::format("Rank file {} line {} has no rank", name, line_no)));
    // Taken before decoding appends to bytes, so that the growth afterwards is the token's length.
    const std::size_t offset = bytes.size();
    if (!decode_base64(line.substr(0, space), bytes))
      return fail(AppError::InternalError(fmt::format("Rank file {} line {} is not base64", name, line_no)));
    std::uint64_t rank = 0;
    std::string_view digits = line.substr(space + 1);
    // Nine digits at most keep the rank within 32 bits and below kNoRank, and the sum below cannot
    // overflow.
    if (digits.empty() || digits.size() > 9)
      return fail(AppError::InternalError(fmt::format("Rank file {} line {} has a bad rank", name, line_no)));
    for (char c : digits) {
      if (c < '0' || c > '9')
        return fail(AppError::InternalError(fmt::format("Rank file {} line {} has a bad rank", name, line_no)));
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
    }
    entries.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(bytes.size() - offset),
                       static_cast<TokenId>(rank)});
  }
  // Fewer than 256 entries cannot cover every single byte, which the merging falls back on.
  if (entries.size() < 256)
    return fail(AppError::InternalError(fmt::format("Rank file {} holds only {} tokens", name, entries.size())));
  RankTable table;
  table.build(std::move(bytes), std::move(entries));
  return table;
}

struct Pcre2Free {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};

// Per-thread matching state for one compiled pattern.
struct MatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchState() {
    // One offset pair is enough, since only the bounds of the whole match are read.
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    // With a null callback PCRE2 takes the last argument as the stack itself. If either allocation
    // failed, matching goes on with PCRE2's default stack.
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    if (stack) pcre2_jit_stack_free(stack);
    if (context) pcre2_match_context_free(context);
    if (data) pcre2_match_data_free(data);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

// One state per thread lets several threads encode at once without a lock. Both encodings share
// it, as nothing in it is bound to one pattern.
MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

}  // namespace

// Rewrites \s and \S so that white space is exactly the set in kWhiteSpaceClass. Outside a class
// \s+ becomes a bracketed class followed by +; inside one, as in [^\s\p{L}], the members go in
// without brackets of their own.
std::string pcre2_pattern(std::string_view published) {
  std::string out;
  out.reserve(published.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < published.size(); ++i) {
    const char c = published[i];
    if (c == '\\' && i + 1 < published.size()) {
      const char next = published[i + 1];
      if (next == 's' || next == 'S') {
        if (in_class) {
          // Only the positive form occurs inside a class in the published patterns.
          if (next == 'S') {
            out += "\\S";
          } else {
            out += kWhiteSpaceClass;
          }
        } else {
          out += next == 's' ? "[" : "[^";
          out += kWhiteSpaceClass;
          out += "]";
        }
        ++i;
        continue;
      }
      // An escape is copied as a pair, so an escaped bracket does not change in_class.
      out += c;
      out += next;
      ++i;
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// The order of the alternatives matters, as the first that matches wins. With \s+(?!\S) before
// \s+, a run of spaces leaves its last one to the next word: "a  b" splits into "a", " " and " b".
const EncodingDefinition& cl100k_base_definition() {
  static const EncodingDefinition definition{
      "cl100k_base",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      {{"<|endoftext|>", 100257},
       {"<|fim_prefix|>", 100258},
       {"<|fim_middle|>", 100259},
       {"<|fim_suffix|>", 100260},
       {"<|endofprompt|>", 100276}}};
  return definition;
}

// Differs from cl100k_base in its word rules: a contraction stays with its word, so "don't" is one
// piece and not "don" and "'t", and a capital after small letters starts a new piece, so
// "HelloWorld" splits into "Hello" and "World".
const EncodingDefinition& o200k_base_definition() {
  static const EncodingDefinition definition{
      "o200k_base",
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}};
  return definition;
}

struct BpeEncoding::Impl {
  // Points to a function-local static, which outlives the loading call.
  const EncodingDefinition* definition = nullptr;
  RankTable ranks;
  std::unique_ptr<pcre2_code, Pcre2Free> code;
  bool jit = false;

  // Calls emit(count) for every piece's token count, or emit_id(id) for every token.
  template <typename Sink>
  void encode_ordinary(const unsigned char* text, std::size_t size, Sink& sink) const {
    MatchState& state = match_state();
    std::size_t offset = 0;
    while (offset < size) {
      // The UTF check can be skipped because encode has repaired the input and cuts it only at the
      // ASCII bounds of special tokens. The whole stretch is passed with an offset, so that
      // lookaheads see the text that follows.
      int rc = jit ? pcre2_jit_match(code.get(), text, size, offset, PCRE2_NO_UTF_CHECK, state.data, state.context)
                   : pcre2_match(code.get(), text, size, offset, PCRE2_NO_UTF_CHECK, state.data, state.context);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        // A matching limit (not seen with these patterns): the rest counts a token a byte, an
        // over-estimate rather than nothing.
        for (std::size_t i = offset; i < size; ++i) sink.token(ranks.find(text + i, 1));
        break;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
      const std::size_t begin = ov[0];
      const std::size_t end = ov[1];
      // Each alternative of both patterns takes at least one character; this keeps the loop moving
      // should a match ever be empty.
      if (end <= begin) {
        offset = end + 1;
        continue;
      }
      encode_piece(text + begin, end - begin, sink);
      offset = end;
    }
  }

  template <typename Sink>
  void encode_piece(const unsigned char* p, std::size_t n, Sink& sink) const {
    if (n == 1) {
      sink.token(ranks.find(p, 1));
      return;
    }
    // A piece that is a token as a whole needs no merging.
    if (TokenId whole = ranks.find(p, n); whole != kNoRank) {
      sink.token(whole);
      return;
    }
    if (n <= 96)
      merge_small(p, n, sink);
    else
      merge_large(p, n, sink);
  }

  TokenId pair_rank(const unsigned char* p, std::size_t from, std::size_t to) const {
    return ranks.find(p + from, to - from);
  }

  // The plain quadratic merge: fine for the short pieces that make up nearly all text.
  template <typename Sink>
  void merge_small(const unsigned char* p, std::size_t n, Sink& sink) const {
    // A part runs from its start to the next part's start; rank belongs to the token it would form
    // with the part after it.
    struct Part {
      std::uint32_t start;
      TokenId rank;
    };
    // A piece of n bytes needs n + 1 entries, the last marking its end: 97 for the longest piece
    // sent here.
    Part parts[98];
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) parts[count++] = {static_cast<std::uint32_t>(i), pair_rank(p, i, i + 2)};
    parts[count++] = {static_cast<std::uint32_t>(n - 1), kNoRank};
    parts[count++] = {static_cast<std::uint32_t>(n), kNoRank};
    auto rank_at = [&](std::size_t i) -> TokenId {
      // Called while the part to be removed is still in the array, hence three places on and not
      // two: the merged token spans three of the old parts.
      return i + 3 < count ? pair_rank(p, parts[i].start, parts[i + 3].start) : kNoRank;
    };
    // Example: in "abc" let "ab" have rank 7 and "bc" rank 3. The starts are 0, 1, 2, 3; the pair
    // at 1 wins, start 2 is removed, and 0, 1, 3 remain, giving "a" and "bc". "ab" can no longer
    // form.
    for (;;) {
      TokenId best = kNoRank;
      std::size_t at = 0;
      // The strict comparison keeps the leftmost of equal ranks, which merge_large matches through
      // its heap key.
      for (std::size_t i = 0; i + 1 < count; ++i)
        if (parts[i].rank < best) {
          best = parts[i].rank;
          at = i;
        }
      if (best == kNoRank) break;
      if (at > 0) parts[at - 1].rank = rank_at(at - 1);
      parts[at].rank = rank_at(at);
      std::memmove(&parts[at + 1], &parts[at + 2], (count - at - 2) * sizeof(Part));
      --count;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) sink.token(pair_rank(p, parts[i].start, parts[i + 1].start));
  }

  // The same merges in O(n log n): parts are a linked list by start offset, candidate pairs sit
  // in a min-heap keyed by (rank, start) so the leftmost of the lowest rank comes first; entries
  // whose pair changed since they were pushed are skipped.
  template <typename Sink>
  void merge_large(const unsigned char* p, std::size_t n, Sink& sink) const {
    // Marks a missing neighbour. Parts are named by their start offset, so next, prev and rank are
    // indexed by byte position.
    constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> next(n), prev(n);
    std::vector<TokenId> rank(n, kNoRank);
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? static_cast<std::uint32_t>(i + 1) : kEnd;
      prev[i] = i > 0 ? static_cast<std::uint32_t>(i - 1) : kEnd;
    }
    auto end_of = [&](std::uint32_t part) -> std::size_t { return next[part] == kEnd ? n : next[part]; };
    // The rank of the token made of `part` and the part after it.
    auto merged_rank = [&](std::uint32_t part) -> TokenId {
      std::uint32_t second = next[part];
      if (second == kEnd) return kNoRank;
      return pair_rank(p, part, end_of(second));
    };
    std::vector<std::uint64_t> heap;
    heap.reserve(n);
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      rank[i] = merged_rank(i);
      // The rank fills the high half and the start the low half: rank 5 at start 3 is 5 *
      // 4294967296 + 3 = 21474836483. Comparing keys thus compares ranks first, then positions.
      if (rank[i] != kNoRank) heap.push_back((static_cast<std::uint64_t>(rank[i]) << 32) | i);
    }
    // The standard heap keeps its largest element in front; greater turns it into a min-heap.
    std::greater<std::uint64_t> cmp;
    std::make_heap(heap.begin(), heap.end(), cmp);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), cmp);
      const std::uint64_t key = heap.back();
      heap.pop_back();
      const auto part = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
      const auto r = static_cast<TokenId>(key >> 32);
      if (rank[part] != r) continue;  // removed or changed since it was pushed
      const std::uint32_t gone = next[part];
      // The links must change before any rank is worked out again, because merged_rank reads them.
      next[part] = next[gone];
      if (next[gone] != kEnd) prev[next[gone]] = part;
      // Makes the heap entries still waiting for the absorbed part stale.
      rank[gone] = kNoRank;
      rank[part] = merged_rank(part);
      if (rank[part] != kNoRank) {
        heap.push_back((static_cast<std::uint64_t>(rank[part]) << 32) | part);
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
      if (prev[part] != kEnd) {
        // The part before now has a longer neighbour, so its old candidate no longer holds either.
        const std::uint32_t before = prev[part];
        rank[before] = merged_rank(before);
        if (rank[before] != kNoRank) {
          heap.push_back((static_cast<std::uint64_t>(rank[before]) << 32) | before);
          std::push_heap(heap.begin(), heap.end(), cmp);
        }
      }
    }
    // A merge removes the second part of a pair, so the part at 0 always survives and starts the
    // list.
    for (std::uint32_t part = 0; part != kEnd; part = next[part]) sink.token(pair_rank(p, part, end_of(part)));
  }

  template <typename Sink>
  void encode(std::string_view input, Sink& sink) const {
    // Declared out here because input may become a view of it for the rest of the call.
    std::string repaired;
    if (!utils::is_valid_utf8(input)) {
      repaired = utils::to_utf8_lossy(input);
      input = repaired;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t start = 0;
    while (start < input.size()) {
      // The next special token: every one begins with "<|" and none is a prefix of another.
      std::size_t found = std::string_view::npos;
      TokenId special = 0;
      std::size_t special_size = 0;
      // A "<|" that begins no special token is passed over and stays ordinary text. In "hi
      // <|endoftext|>x" the match is at 3: "hi " is encoded first, then the special id is sent,
      // and the search resumes at 3 + 13 = 16.
      for (std::size_t at = input.find("<|", start); at != std::string_view::npos; at = input.find("<|", at + 1)) {
        for (const SpecialToken& s : definition->special_tokens)
          if (input.compare(at, s.text.size(), s.text) == 0) {
            found = at;
            special = s.id;
            special_size = s.text.size();
            break;
          }
        if (found != std::string_view::npos) break;
      }
      const std::size_t stop = found == std::string_view::npos ? input.size() : found;
      // Nothing lies between two adjacent special tokens, nor before one that opens the input.
      if (stop > start) encode_ordinary(text + start, stop - start, sink);
      if (found == std::string_view::npos) break;
      sink.token(special);
      start = found + special_size;
    }
  }
};

namespace {

// Counts without storing ids, so a long text needs no list of its tokens.
struct CountSink {
  std::size_t n = 0;
  void token(TokenId) noexcept { ++n; }
};
struct IdSink {
  std::vector<TokenId> ids;
  void token(TokenId id) { ids.push_back(id); }
};

// Loads the ranks, then compiles the pattern; if either fails, the half-built Impl is freed on
// return.
Result<std::unique_ptr<BpeEncoding::Impl>> load_impl(const EncodingDefinition& definition, std::string_view file) {
  auto impl = std::make_unique<BpeEncoding::Impl>();
  impl->definition = &definition;
  auto ranks = load_ranks(definition.name, file);
  if (!ranks) return fail(std::move(ranks).error());
  impl->ranks = std::move(*ranks);
  const std::string pattern = pcre2_pattern(definition.pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return fail(AppError::InternalError(fmt::format("Split pattern of {} does not compile at {}: {}", definition.name,
                                                    error_offset, reinterpret_cast<const char*>(message))));
  }
  impl->code.reset(code);
  // A failed JIT compile is no error: encode_ordinary then uses pcre2_match on the same compiled
  // pattern.
  impl->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return impl;
}

// Once the load has completed, either encoding or error is set, and neither changes again.
struct Loaded {
  std::once_flag once;
  std::unique_ptr<BpeEncoding> encoding;
  std::optional<AppError> error;
};

}  // namespace

BpeEncoding::BpeEncoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
BpeEncoding::~BpeEncoding() = default;

std::string_view BpeEncoding::name() const noexcept { return impl_->definition->name; }
std::size_t BpeEncoding::rank_count() const noexcept { return impl_->ranks.size(); }

std::vector<TokenId> BpeEncoding::encode(std::string_view text) const {
  IdSink sink;
  impl_->encode(text, sink);
  // ids is a member of a local, which a plain return would copy.
  return std::move(sink.ids);
}

std::size_t BpeEncoding::count(std::string_view text) const {
  CountSink sink;
  impl_->encode(text, sink);
  return sink.n;
}

// The pointer stays owned by the static slot, so callers share one encoding per name and must not
// delete it.
Result<const BpeEncoding*> BpeEncoding::get(std::string_view name) {
  struct Source {
    const EncodingDefinition& (*definition)();
    const unsigned char* begin;
    const unsigned char* end;
    Loaded* slot;
  };
  static Loaded cl100k;
  static Loaded o200k;
  Source source;
  if (name == "cl100k_base")
    source = {&cl100k_base_definition, vantrel_cl100k_base_begin, vantrel_cl100k_base_end, &cl100k};
  else if (name == "o200k_base")
    source = {&o200k_base_definition, vantrel_o200k_base_begin, vantrel_o200k_base_end, &o200k};
  else
    return fail(AppError::ConfigError(fmt::format("Unknown encoding: {}", name)));
  // One thread loads while others asking for the same encoding wait. A load that returns an error
  // still counts as done: the error is kept and later calls get it again without another attempt.
  std::call_once(source.slot->once, [&] {
    std::string_view file(reinterpret_cast<const char*>(source.begin), static_cast<std::size_t>(source.end - source.begin));
    auto impl = load_impl(source.definition(), file);
    if (!impl)
      source.slot->error = std::move(impl).error();
    else
      source.slot->encoding.reset(new BpeEncoding(std::move(*impl)));
  });
  if (source.slot->error) return fail(*source.slot->error);
  return static_cast<const BpeEncoding*>(source.slot->encoding.get());
}

}  // namespace vantrel::job_processors
