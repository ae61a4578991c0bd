// Token counting: our estimator and the reference tokenizer (@anysphere/tiktoken-node, the native
// Rust BPE core, under node) count one generated mixed corpus of more than 1 MB in the same run.
// Each encoding prints one measure line of throughput (MB/s, single thread, ours then the
// reference, ratio = ours / reference) and one of a 1 MiB single piece of one letter beside 1 MiB
// of the corpus (seconds, ratio = piece / corpus: stays near 1 while long pieces cost O(n log n)).
// Every count is checked segment by segment in the same run; exit status 1 when one differs
// (never on a time).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "job_processors/bpe_encoding.hpp"
#include "vantrel/source_dir.hpp"

// Data flows one way: a seeded generator builds text segments, main joins them into one string and
// writes them as a JSON array to a temporary file, and a node child process reads that file and
// prints one JSON object per encoding. Only after the child has finished does main time
// BpeEncoding on the joined string. Both sides must see identical text in identical order, because
// the results are matched by segment index. Counts decide the exit status, while times are only
// printed.
extern char** environ;

namespace {

using vantrel::job_processors::BpeEncoding;
using Clock = std::chrono::steady_clock;

// Encodes one code point by range, putting the high bits in a lead byte and six bits in each
// following byte. For example 0x4E00 gives E4 B8 80. The value is not validated, so callers must
// pass real code points outside the surrogate range D800 to DFFF.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A deterministic mixed corpus: prose, code, CJK and other scripts, emoji, long runs of one
// character, special tokens.
class Corpus {
 public:
  // All generators draw from this one engine, so the text depends on the seed and on the exact
  // sequence of draws. Adding, removing or reordering a pick() changes everything generated after
  // it. The mapping done by uniform_int_distribution is also left to the standard library, so
  // another library may yield another corpus.
  explicit Corpus(unsigned seed) : rng_(seed) {}

  // Appends whole segments until the total reaches min_bytes, so the result can overshoot by up to
  // one segment, and 0 gives an empty list. Segments are never trimmed, which keeps each one valid
  // UTF-8.
  std::vector<std::string> build(std::size_t min_bytes) {
    std::vector<std::string> segments;
    std::size_t total = 0;
    while (total < min_bytes) {
      std::string s;
      // The case labels act as weights out of ten: three for prose, two for code and one for each
      // other kind.
      switch (pick(10)) {
        case 0: case 1: case 2: s = prose(); break;
        case 3: case 4: s = code(); break;
        case 5: s = cjk(); break;
        case 6: s = other_scripts(); break;
        case 7: s = emoji(); break;
        case 8: s = run_of_one(); break;
        default: s = specials(); break;
      }
      total += s.size();
      segments.push_back(std::move(s));
    }
    return segments;
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap
  // around to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // N is deduced from the array, so a table can grow without touching its callers. When called
  // with a braced list, the returned reference points into a temporary that lives only to the end
  // of the full expression, so the element must be used there, as the += callers do.
  template <typename T, std::size_t N>
  const T& one_of(const T (&items)[N]) { return items[pick(N)]; }

  std::string prose() {
    static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "it's",
                                  "they're", "we'll", "I'M", "don't", "Hello", "WORLD", "naïve", "café", "résumé",
                                  "tokenizer", "international", "2024", "3.14159", "e-mail", "co-operate", "O'Neill",
                                  "state-of-the-art", "U.S.A.", "$100", "50%", "well,", "however;", "(see", "above)"};
    std::string out;
    const std::size_t sentences = 5 + pick(20);
    for (std::size_t i = 0; i < sentences; ++i) {
      const std::size_t n = 4 + pick(14);
      for (std::size_t w = 0; w < n; ++w) {
        if (w) out += pick(25) == 0 ? "  " : " ";
        std::string word = one_of(words);
        // Only ASCII lowercase first bytes are shifted, for example 'f' (102) to 'F' (70). Words
        // starting with a digit or a sign such as "$100" stay as they are.
        if (w == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        out += word;
      }
      out += one_of({".", "!", "?", "...", ".\n", ".\n\n", ":\n  - "});
      out += pick(3) == 0 ? "\n" : " ";
    }
    return out;
  }

  std::string code() {
    static const char* lines[] = {
        "int main(int argc, char** argv) {", "  for (std::size_t i = 0; i < n; ++i) sum += v[i] * 0x1F;",
        "\treturn std::make_unique<Foo>(bar, 42);", "}", "def parse(self, text: str) -> dict[str, int]:",
        "    if not text.strip():  # nothing to do", "        raise ValueError(f\"bad input: {text!r}\")",
        "{\"key\": [1, 2, 3], \"nested\": {\"a\": null, \"b\": true}}", "const x = await fetch(`/api/v1/${id}`);",
        "SELECT id, name FROM users WHERE created_at > $1 ORDER BY id;", "    // TODO(me): 1234567890 ++i --j <<= >>=",
        "#include <vector>", "    \r\n", "fn main() -> Result<(), Box<dyn Error>> { Ok(()) }",
        "        \t\t  indented_with_mixed_whitespace = 1", "<div class=\"x\">&nbsp;&lt;tag&gt;</div>"};
    std::string out;
    const std::size_t n = 5 + pick(40);
    for (std::size_t i = 0; i < n; ++i) {
      out += one_of(lines);
      out += pick(8) == 0 ? "\n\n" : "\n";
    }
    return out;
  }

  std::string cjk() {
    std::string out;
    const std::size_t n = 50 + pick(400);
    for (std::size_t i = 0; i < n; ++i) {
      switch (pick(6)) {
        // pick() excludes its argument, so this reaches 0x9FA4 at most. The Hangul case below ends
        // at 0xD7A3, just under the surrogates, which utf8() could not encode validly.
        case 0: case 1: out += utf8(0x4E00 + static_cast<char32_t>(pick(0x51A5))); break;  // CJK unified
        case 2: out += utf8(0x3041 + static_cast<char32_t>(pick(0x56))); break;           // Hiragana
        case 3: out += utf8(0x30A1 + static_cast<char32_t>(pick(0x5A))); break;           // Katakana
        case 4: out += utf8(0xAC00 + static_cast<char32_t>(pick(0x2BA4))); break;         // Hangul
        default: out += one_of({"。", "、", "「", "」", "！", "？", " ", "\n", "１２３", "ＡＢＣ"}); break;
      }
    }
    return out;
  }

  std::string other_scripts() {
    // The later entries are edge cases for splitting and case handling: letters with unusual case
    // mappings, a no-break space, an em space, zero-width characters and stacked combining
    // accents.
    static const char* parts[] = {"Привет, мир! ", "Как дела? ", "مرحبا بالعالم ", "שלום עולם ", "Γειά σου Κόσμε ",
                                  "नमस्ते दुनिया ", "สวัสดีชาวโลก ", "Ünïcödé façade ", "ſtraße ", "Ǆemal ", "İstanbul ",
                                  "x\u00a0y\u2003z ", "a\u180eb ", "\u200bzero\u200dwidth ", "e\u0301\u0302 "};
    std::string out;
    const std::size_t n = 10 + pick(60);
    for (std::size_t i = 0; i < n; ++i) out += one_of(parts);
    return out;
  }

  std::string emoji() {
    // Several entries are one visible symbol made of many code points, joined by zero-width
    // joiners, skin tone modifiers, variation selectors or regional indicator pairs. They are
    // appended without separators, so neighbours touch.
    static const char* parts[] = {"😀", "🎉", "👍🏽", "👨‍👩‍👧‍👦", "🇪🇸", "🇯🇵", "❤️", "🦊", "☕", "🏳️‍🌈",
                                  "👩🏿‍💻", " ", "!", "\n", "✨🔥", "1️⃣"};
    std::string out;
    const std::size_t n = 20 + pick(200);
    for (std::size_t i = 0; i < n; ++i) out += one_of(parts);
    return out;
  }

  std::string run_of_one() {
    // n runs from 200 to 4199. The newline and "é" cases divide it, so the shortest runs are 50
    // newlines or 66 two-byte letters.
    const std::size_t n = 200 + pick(4000);
    switch (pick(6)) {
      case 0: return std::string(n, 'a');
      case 1: return std::string(n, ' ') + "x";
      case 2: return std::string(n / 4, '\n');
      case 3: return std::string(n, '9');
      case 4: {
        std::string out;
        for (std::size_t i = 0; i < n / 3; ++i) out += "é";
        return out;
      }
      default: return std::string(n, '=');
    }
  }

  // Places markers, near-markers and bare delimiters directly against ordinary text, so they are
  // met in mid-segment as well as next to spaces.
  std::string specials() {
    static const char* parts[] = {"<|endoftext|>", "<|endofprompt|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
                                  "<|not_special|>", "<|", "|>", "text<|endoftext|>text", " <|endoftext|> "};
    std::string out = prose();
    const std::size_t n = 1 + pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      out += one_of(parts);
      std::string tail = prose();
      // Limits the tail to 40 bytes, then the loop steps back while the first dropped byte is a
      // continuation byte. If "é" fills bytes 39 and 40, cut becomes 39 and the whole letter is
      // dropped. A split character would make the JSON dump in main throw on invalid UTF-8.
      std::size_t cut = std::min<std::size_t>(40, tail.size());
      while (cut > 0 && cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) --cut;
      out += tail.substr(0, cut);
    }
    return out;
  }

  std::mt19937 rng_;
};

// Runs argv with the child's standard output captured.
bool run_capture(const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, while its standard error stays the
  // parent's, so its messages remain visible and out of the captured text.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn call returns. argv
  // needs at least one entry, because args[0] is the program looked up on PATH.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must close its own write end before reading, otherwise read() would never report
  // end of file and the loop below would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block on write and never exit if the parent waited first.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal counts as failure, just like a nonzero exit code. Output captured up to then
  // stays in out, which is appended to and not cleared.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t min_bytes = 2'000'000;
  if (argc > 1) min_bytes = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const std::string standard_modules = std::string(VANTREL_SOURCE_DIR) + "/tools/tokenizer_data/node_modules";

  const std::vector<std::string> segments = Corpus(20251215).build(min_bytes);
  std::string corpus;
  for (const auto& s : segments) corpus += s;
  // Decimal megabytes (1e6 bytes), unlike the binary 1 MiB used for the single-piece measure.
  const double mb = static_cast<double>(corpus.size()) / 1e6;
  fmt::print("corpus: {:.2f} MB in {} segments (prose, code, CJK, other scripts, emoji, runs, special tokens)\n", mb,
             segments.size());

  // The process id in the name keeps simultaneous runs from overwriting each other's corpus.
  const std::filesystem::path corpus_file =
      std::filesystem::temp_directory_path() / fmt::format("vantrel-token-corpus-{}.json", ::getpid());
  // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
  // closed before the child opens it.
  std::ofstream(corpus_file) << nlohmann::json(segments).dump();

  // The reference first (its own process, so it does not share caches with ours).
  std::string reference_out;
  const bool reference_ok =
      run_capture({"node", VANTREL_TOKEN_BENCH_REFERENCE, corpus_file.string(), standard_modules}, reference_out);
  // Removed before the result is examined, so the failure return below leaves no file behind
  // either.
  std::filesystem::remove(corpus_file);
  if (!reference_ok) {
    fmt::print(stderr,
               "reference: node with @anysphere/tiktoken-node failed (npm ci in bench/token_estimator, "
               "and scripts/setup for tools/tokenizer_data)\n");
    return 1;
  }
  // Keyed by encoding name, so the child may print its lines in any order. A repeated name keeps
  // the last line, and a nonblank line that is not JSON makes parse() throw.
  std::map<std::string, nlohmann::json> reference;
  std::istringstream lines(reference_out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) {
      auto j = nlohmann::json::parse(line);
      reference[j["encoding"].get<std::string>()] = j;
    }

  // 1 MiB of the corpus, cut at a character boundary, for the single piece's baseline.
  std::size_t cut = std::min<std::size_t>(1 << 20, corpus.size());
  while (cut > 0 && cut < corpus.size() && (static_cast<unsigned char>(corpus[cut]) & 0xC0) == 0x80) --cut;
  // A view into corpus, which must not change or go away while the loop below uses it. When the
  // corpus is shorter than 1 MiB, it covers all of it.
  const std::string_view corpus_mib(corpus.data(), cut);

  bool all_equal = true;
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    // Loading is timed apart from counting, so its cost appears only as the load figure and not in
    // the throughput.
    const auto load_start = Clock::now();
    auto encoding = BpeEncoding::get(name);
    const double load = seconds_since(load_start);
    if (!encoding) {
      fmt::print(stderr, "{}: {}\n", name, encoding.error().display());
      return 1;
    }
    // The fastest of three passes is kept, which reduces noise from other activity on the machine.
    double best = 1e9;
    std::size_t count = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const auto start = Clock::now();
      count = (*encoding)->count(corpus);
      best = std::min(best, seconds_since(start));
    }
    if (!reference.contains(name)) {
      fmt::print(stderr, "reference: no counts for {}\n", name);
      return 1;
    }
    // Const lookups on this object add no missing keys, so the child's line must hold every field
    // read here: seconds, perSegment, publishedSegments, publishedCount and count.
    const nlohmann::json& ref = reference.at(name);
    const double ref_seconds = ref["seconds"].get<double>();
    const auto& per_segment = ref["perSegment"];
    const auto& published_segments = ref["publishedSegments"];
    const std::size_t published_count = ref["publishedCount"].get<std::size_t>();
    std::size_t differing = 0;
    std::size_t checked_native = 0;
    std::size_t checked_published = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::size_t ours = (*encoding)->count(segments[i]);
      // publishedSegments is an object keyed by the decimal segment index. If it has a key "7",
      // segment 7 is compared with that value; otherwise entry 7 of the perSegment array is used.
      const auto published = published_segments.find(std::to_string(i));
      const bool by_published = published != published_segments.end();
      const std::size_t theirs = by_published ? published->get<std::size_t>() : per_segment[i].get<std::size_t>();
      (by_published ? checked_published : checked_native) += 1;
      if (ours != theirs) {
        // Only the first five differences are printed, though all are counted. The JSON form shows
        // line breaks as escapes, so each excerpt stays on one line.
        if (differing < 5)
          fmt::print("  {} segment {}: ours {} reference {}: {}\n", name, i, ours, theirs,
                     nlohmann::json(segments[i]).dump().substr(0, 80));
        ++differing;
      }
    }
    // The whole-corpus count is checked separately because tokens may span the joins between
    // segments, so it need not equal the sum of the segment counts. It is compared with
    // publishedCount, not with the count field printed below.
    const bool equal = count == published_count && differing == 0;
    all_equal = all_equal && equal;
    fmt::print("{}: ours {} tokens in {:.3f} s (load {:.0f} ms); @anysphere/tiktoken-node {} tokens in {:.3f} s; "
               "{} segments checked against it, {} holding a special token its set lacks or adds against the "
               "published counter; {}\n",
               name, count, best, load * 1000, ref["count"].get<std::size_t>(), ref_seconds, checked_native,
               checked_published,
               equal ? "counts equal (whole corpus and every segment)"
                     : fmt::format("COUNTS DIFFER ({} segments)", differing));
    // The megabytes cancel out of the ratio. With 2 MB, 0.1 s for ours and 0.2 s for the
    // reference, the line shows 20.00, 10.00 and 2.00.
    fmt::print("measure token_count_{}_mb_per_s {:.2f} {:.2f} {:.2f}\n", name, mb / best, mb / ref_seconds,
               ref_seconds / best);

    const std::string piece(1 << 20, 'a');
    double piece_best = 1e9;
    double text_best = 1e9;
    // Piece and text are timed alternately within each pass, so a slow spell on the machine tends
    // to affect both sides of the ratio. The counts are discarded, and only the best times matter.
    for (int pass = 0; pass < 3; ++pass) {
      auto start = Clock::now();
      (void)(*encoding)->count(piece);
      piece_best = std::min(piece_best, seconds_since(start));
      start = Clock::now();
      (void)(*encoding)->count(corpus_mib);
      text_best = std::min(text_best, seconds_since(start));
    }
    fmt::print("measure token_single_piece_1mib_{}_s {:.4f} {:.4f} {:.2f}\n", name, piece_best, text_best,
               piece_best / text_best);
  }
  // A difference in one encoding does not stop the loop, so both are reported before the status is
  // decided.
  return all_equal ? 0 : 1;
}
