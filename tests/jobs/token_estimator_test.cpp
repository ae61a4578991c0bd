// The token estimator: golden vectors of both encodings (the tokenizer package's test plans and
// counts of the reference implementation), the published split patterns and special tokens, the
// model lookup, the heuristic, and long single pieces.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "job_processors/bpe_encoding.hpp"
#include "job_processors/token_estimator.hpp"
#include "vantrel/source_dir.hpp"

namespace vantrel::job_processors {
namespace {

// Points into the source tree, so the tests that read it need the tokenizer packages installed
// there. The other tests do without these files.
const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tools/tokenizer_data/node_modules";

const BpeEncoding& encoding(std::string_view name) {
  auto e = BpeEncoding::get(name);
  EXPECT_TRUE(e.has_value());
  return **e;
}

struct Plan {
  std::string encoding;
  std::string sample;
  std::vector<TokenId> ids;
};

// Each record is spread over prefixed lines, and the "Encoded: " line completes it. A file that
// cannot be opened gives an empty list and no error, which the caller catches by asking for a
// minimum number of plans.
std::vector<Plan> test_plans() {
  std::ifstream in(kData + "/gpt-tokenizer/data/TestPlans.txt");
  std::vector<Plan> out;
  std::string line;
  Plan p;
  while (std::getline(in, line)) {
    // The offsets 14, 8 and 9 are the lengths of the prefixes, each with its trailing blank. The
    // rest of the line is taken as it stands, so blanks within a sample survive.
    if (line.starts_with("EncodingName: ")) p.encoding = line.substr(14);
    else if (line.starts_with("Sample: ")) p.sample = line.substr(8);
    else if (line.starts_with("Encoded: ")) {
      // The ids are written as a JSON array. The plan is copied and not reset, so a field that the
      // next record leaves out keeps its previous value.
      p.ids = nlohmann::json::parse(line.substr(9)).get<std::vector<TokenId>>();
      out.push_back(p);
    }
  }
  return out;
}

TEST(TokenEstimator, MatchesThePublishedTestPlansOfBothEncodings) {
  const auto plans = test_plans();
  int checked = 0;
  for (const Plan& p : plans) {
    if (p.encoding != "cl100k_base" && p.encoding != "o200k_base") continue;
    EXPECT_EQ(encoding(p.encoding).encode(p.sample), p.ids) << p.encoding << ": " << p.sample;
    // Counting is checked apart from encoding, as the two have to agree for callers that only need
    // the number.
    EXPECT_EQ(encoding(p.encoding).count(p.sample), p.ids.size());
    ++checked;
  }
  EXPECT_GE(checked, 100) << "the test plans of the tokenizer package were not found under " << kData;
}

// An empty id list means that only the count is compared. This keeps the long repeated inputs
// readable.
TEST(TokenEstimator, MatchesTheReferenceOnSpecialTokensWhiteSpaceAndLongPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cl100k, o200k;
    std::vector<TokenId> cl100k_ids, o200k_ids;
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Some counts can be checked by hand. 500 letters are 62 tokens of eight and one of four, so 63.
  // 300 digits split into groups of three, so 100. In the run of spaces the split leaves the last
  // one to the letter, so 299 spaces take three tokens and " x" the fourth.
  const std::vector<Case> cases = {
      {"one letter", repeat("a", 500), 63, 63, {}, {}},
      {"two letters", repeat("ab", 300), 300, 150, {}, {}},
      {"spaces before a letter", repeat(" ", 300) + "x", 4, 4, {58040, 58040, 3425, 865}, {72056, 72056, 6322, 1215}},
      {"digits", repeat("1234567890", 30), 100, 100, {}, {}},
      {"emoji", repeat("😀🎉👍🏽", 50), 550, 300, {}, {}},
      {"cjk", repeat("日本語のテキストと中文文本", 20), 260, 180, {}, {}},
      {"special tokens and white space",
       "Hello<|endoftext|>world <|endofprompt|> ſt \u180e x\u00a0y\r\n\r\n  \n\tz",
       17,
       18,
       {9906, 100257, 14957, 220, 100276, 27006, 123, 83, 87189, 254, 236, 865, 4194, 88, 881, 2355, 21499},
       {13225, 199999, 24169, 220, 200018, 20757, 123, 83, 220, 157, 254, 236, 1215, 5310, 88, 1414, 4066, 52196}},
      {"case-folded contractions", "I\u212a they\u2019re IT'S O'NEILL's", 12, 12,
       {40, 15284, 103, 814, 3207, 8871, 13575, 507, 6, 4031, 9410, 596},
       {40, 10104, 103, 1023, 3462, 8734, 31233, 532, 6, 8553, 16050, 885}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding("cl100k_base").count(c.text), c.cl100k);
    EXPECT_EQ(encoding("o200k_base").count(c.text), c.o200k);
    if (!c.cl100k_ids.empty()) {
      EXPECT_EQ(encoding("cl100k_base").encode(c.text), c.cl100k_ids);
    }
    if (!c.o200k_ids.empty()) {
      EXPECT_EQ(encoding("o200k_base").encode(c.text), c.o200k_ids);
    }
  }
}

TEST(TokenEstimator, AVeryLongSinglePieceIsMergedWhole) {
  // The one-letter and two-letter runs above (500 and 600 bytes) already take the heap merge and
  // match the reference; a 64 KiB run shows it stays exact at length (8-letter tokens).
  const std::string run(1 << 16, 'a');
  // 65536 letters in tokens of eight are exactly 8192. A merge that went wrong anywhere along the
  // run would leave shorter tokens and raise the count.
  EXPECT_EQ(encoding("cl100k_base").count(run), 8192u);
  EXPECT_EQ(encoding("o200k_base").count(run), 8192u);
}

TEST(TokenEstimator, PublishedPatternsAndSpecialTokensAreThoseOfTheReferencePackage) {
  for (const EncodingDefinition* definition : {&cl100k_base_definition(), &o200k_base_definition()}) {
    SCOPED_TRACE(definition->name);
    std::ifstream in(kData + "/tiktoken/encoders/" + std::string(definition->name) + ".json");
    ASSERT_TRUE(in) << "the reference package is not installed under " << kData;
    const auto published = nlohmann::json::parse(in);
    EXPECT_EQ(published["pat_str"], std::string(definition->pattern));
    std::map<std::string, TokenId> ours;
    // Both sides are put into maps, so the order in which the definition lists its special tokens
    // does not matter, only the pairs of text and id.
    for (const SpecialToken& s : definition->special_tokens) ours[std::string(s.text)] = s.id;
    const auto special = published["special_tokens"].get<std::map<std::string, TokenId>>();
    EXPECT_EQ(special, ours);
  }
  // \s and \S become the White_Space class, inside and outside brackets.
  const std::string p = pcre2_pattern(R"(\s+(?!\S)|[^\s\p{L}])");
  EXPECT_EQ(p.find("\\s"), std::string::npos) << p;
  EXPECT_EQ(p.find("\\S"), std::string::npos) << p;
  // Inside a bracket the members have to be written straight into the existing class. The negated
  // bracket of the sample must therefore begin with the spelled-out characters.
  EXPECT_NE(p.find("[^\\t\\n"), std::string::npos) << p;
  // Ranks cover ordinary tokens only. The special ids, such as 100257 here and 199999 in the other
  // encoding, lie beyond these counts.
  EXPECT_EQ(encoding("cl100k_base").rank_count(), 100256u);
  EXPECT_EQ(encoding("o200k_base").rank_count(), 199998u);
}

TEST(TokenEstimator, ModelNamesChooseTheirEncoding) {
  struct Case {
    const char* model;
    const char* encoding;  // "" : the heuristic table decides
  };
  // This lookup minds case and knows no provider prefix: "openai/gpt-4o" finds nothing although
  // "gpt-4o" does. Dated names such as "gpt-4-0613" are still matched.
  for (const Case& c : {Case{"gpt-4", "cl100k_base"}, Case{"gpt-4-0613", "cl100k_base"}, Case{"gpt-4o", "o200k_base"},
                        Case{"gpt-4o-mini-2024-07-18", "o200k_base"}, Case{"gpt-4.1-nano", "o200k_base"},
                        Case{"gpt-3.5-turbo-16k", "cl100k_base"}, Case{"o3-mini", "o200k_base"}, Case{"gpt-5", "o200k_base"},
                        Case{"text-embedding-3-small", "cl100k_base"}, Case{"Claude-3-Opus", ""}, Case{"openai/gpt-4o", ""},
                        Case{"davinci", ""}}) {
    auto e = encoding_name_for_model(c.model);
    EXPECT_EQ(e.value_or(""), c.encoding) << c.model;
  }
  struct Prefix {
    const char* lower_model;
    const char* tokenizer;
  };
  // The more specific prefix has to win: "gpt-4-turbo-x" also begins with "gpt-4", and
  // "gpt-4o-future" must not end up with the encoding of "gpt-4". The answer is either an encoding
  // name or the name of a known model, and an unknown name without a provider gets cl100k_base.
  for (const Prefix& p : {Prefix{"claude-3-opus", "cl100k_base"}, Prefix{"gpt-4o-future", "gpt-4o"},
                          Prefix{"gpt-4-turbo-x", "gpt-4-turbo"}, Prefix{"gpt-4x", "gpt-4"},
                          Prefix{"text-embedding-3-foo", "text-embedding-3-large"}, Prefix{"mistral-large", "cl100k_base"},
                          Prefix{"openai/gpt-4o", ""}}) {
    EXPECT_EQ(provider_tokenizer_for(p.lower_model).value_or(""), p.tokenizer) << p.lower_model;
  }
  EXPECT_FALSE(get_tokenizer_encoding_for_model("p50k_base").has_value());
  EXPECT_EQ((*get_tokenizer_encoding_for_model("gpt-4o"))->name(), "o200k_base");
}

TEST(TokenEstimator, EstimatesFollowTheModelAndFallBackToCharacters) {
  const std::string text = "The quick brown fox 🦊 jumps over the lazy dog.";
  // Empty text is zero tokens whatever the model, even when the model name is empty too.
  EXPECT_EQ(estimate_tokens("", "gpt-4"), 0u);
  EXPECT_EQ(estimate_tokens("", ""), 0u);
  EXPECT_EQ(estimate_tokens(text, "gpt-4"), encoding("cl100k_base").count(text));
  EXPECT_EQ(estimate_tokens(text, "gpt-4o"), encoding("o200k_base").count(text));
  EXPECT_EQ(estimate_tokens(text, "Claude-3-Opus"), encoding("cl100k_base").count(text));
  // The exact lookup has no such name. In lower case it matches the "gpt-4o" prefix, which leads
  // to o200k_base.
  EXPECT_EQ(estimate_tokens(text, "GPT-4O-future"), encoding("o200k_base").count(text));
  EXPECT_EQ(estimate_tokens(text, "anthropic/claude-3"), encoding("cl100k_base").count(text));
  EXPECT_EQ(estimate_tokens(text, "text-embedding-3-whatever"), encoding("cl100k_base").count(text));
  // Special-token text counts as its one token.
  EXPECT_EQ(estimate_tokens("<|endoftext|>", "gpt-4"), 1u);
  // The heuristic: characters (not bytes) divided by four, rounded up.
  EXPECT_EQ(heuristic_token_count("abcde"), 2u);
  EXPECT_EQ(heuristic_token_count("abcd"), 1u);
  EXPECT_EQ(heuristic_token_count("abcd\u00e9"), 2u);
  EXPECT_EQ(heuristic_token_count(""), 0u);
  // Text that is not UTF-8 is counted with replacement characters rather than refused.
  EXPECT_GT(estimate_tokens(std::string("ab\xff\xfe", 4), "gpt-4"), 0u);
}

}  // namespace
}  // namespace vantrel::job_processors
