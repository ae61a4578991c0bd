/*
 * Checks how the AI configuration is read from camelCase JSON and written back. A helper splices
 * task, model and top-level fragments into one valid frame, and a second one parses the text and
 * builds the record, so each case shows only the part it varies. The tests cover a full round
 * trip, the exact error for each broken field, how temperatures narrow and print, and what becomes
 * of unknown keys. Reading tolerates missing optionals and extra keys, whereas writing always
 * emits the full set of known keys.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "models/runtime_ai_config.hpp"
#include "runtime/json.hpp"

namespace vantrel::models {
namespace {

namespace json = runtime::json;

// A configuration with one task and one provider; `task` and `model` are spliced in.
std::string config_text(const std::string& task = R"({"model":"m1","maxTokens":4096,"temperature":0.7})",
                        const std::string& model = R"({"id":"m1","name":"M One","provider":"p","providerName":"P",)"
                                                   R"("priceInputPerMillion":"3","priceOutputPerMillion":"15"})",
                        const std::string& extra = "") {
  // The task lands under text_improvement and the model becomes the only entry of the only
  // provider, which fixes the places seen in error messages: tasks.text_improvement and
  // providers[0].models[0]. The extra text follows the providers list directly, so it must begin
  // with its own comma, as in ,"maxConcurrentJobs":8.
  return R"({"tasks":{"text_improvement":)" + task + R"(},"providers":[{"provider":{"code":"p","name":"P"},"models":[)" +
         model + "]}]" + extra + "}";
}

// Parses first and builds the record second, passing a syntax error on in the same result type, so
// callers check one outcome. It uses the lenient parser, under which a repeated key keeps its
// later value instead of failing.
Result<RuntimeAIConfig> read(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  return RuntimeAIConfig::from_json(*tree);
}

TEST(RuntimeAIConfig, MinimalConfigurationReadsAndWritesEveryKey) {
  auto c = read(config_text());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Refers into c, which must outlive it; at() throws if the task is missing, so a lost entry
  // cannot go unnoticed.
  const auto& task = c->tasks.at("text_improvement");
  EXPECT_EQ(task.model, "m1");
  EXPECT_EQ(task.max_tokens, 4096u);
  // The text 0.7 is narrowed to float on reading, so it has to be compared with 0.7f; the double
  // 0.7 is a different number.
  EXPECT_EQ(task.temperature, 0.7f);
  EXPECT_FALSE(c->max_concurrent_jobs.has_value());
  EXPECT_FALSE(c->codex_cli.has_value());
  // Absent optionals are written as null here, not left out, so the output shows every key the
  // record knows. Keys follow a fixed order, and prices stay strings.
  EXPECT_EQ(c->to_json_string(),
            R"({"tasks":{"text_improvement":{"model":"m1","maxTokens":4096,"temperature":0.7,"systemPrompt":null,)"
            R"("copyButtons":null,"allowedModels":null}},"providers":[{"provider":{"code":"p","name":"P"},)"
            R"("models":[{"id":"m1","name":"M One","provider":"p","providerName":"P","description":null,)"
            R"("contextWindow":null,"priceInputPerMillion":"3","priceOutputPerMillion":"15","priceCacheRead":null,)"
            R"("priceCacheWrite":null}]}],"maxConcurrentJobs":null,"codexCli":null})");
  // What is written reads back to the same record.
  auto again = read(c->to_json_string());
  ASSERT_TRUE(again.has_value());
  // Holds because an optional read as null ends up the same as one that was missing.
  EXPECT_EQ(*again, *c);
}

// Covers required fields, integer ranges, null handling and the place given in each message, for
// records nested in both maps and lists.
TEST(RuntimeAIConfig, FieldRules) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // empty: accepted
  };
  // Left open on purpose: it ends in a comma, so each case adds the price keys and the closing
  // brace itself.
  const std::string model_head = R"({"id":"m1","name":"M","provider":"p","providerName":"P",)";
  // Where a bad map value is named depends on what the map holds. A task is a record, so it
  // appears as a place, tasks.x; an override is a plain string, so it appears in the field name,
  // modelOverrides.c. When several keys are missing, the reader's own field order decides which is
  // named, so a task with only a temperature reports model. The snake_case max_concurrent_jobs is
  // accepted merely as an unknown key.
  const Case cases[] = {
      {"maxTokens 4096.0", config_text(R"({"model":"m","maxTokens":4096.0,"temperature":1})"),
       "invalid type: floating point `4096.0`, expected u32 for field `maxTokens` in struct TaskSpecificModelConfig "
       "at tasks.text_improvement"},
      {"maxTokens -1", config_text(R"({"model":"m","maxTokens":-1,"temperature":1})"),
       "invalid value: integer `-1`, expected u32 for field `maxTokens` in struct TaskSpecificModelConfig at "
       "tasks.text_improvement"},
      {"maxTokens u32 max", config_text(R"({"model":"m","maxTokens":4294967295,"temperature":1})"), ""},
      {"maxTokens u32 max + 1", config_text(R"({"model":"m","maxTokens":4294967296,"temperature":1})"),
       "invalid value: integer `4294967296`, expected u32 for field `maxTokens` in struct TaskSpecificModelConfig at "
       "tasks.text_improvement"},
      {"price as number", config_text(R"({"model":"m","maxTokens":1,"temperature":1})",
                   model_head + R"("priceInputPerMillion":3,"priceOutputPerMillion":"15"})"),
       "invalid type: integer `3`, expected a string for field `priceInputPerMillion` in struct ModelInfo at "
       "providers[0].models[0]"},
      {"priceCacheRead null",
       config_text(R"({"model":"m","maxTokens":1,"temperature":1})",
                   model_head + R"("priceInputPerMillion":"3","priceOutputPerMillion":"15","priceCacheRead":null})"),
       ""},
      {"model without providerName",
       config_text(R"({"model":"m","maxTokens":1,"temperature":1})",
                   R"({"id":"m1","name":"M","provider":"p","priceInputPerMillion":"3","priceOutputPerMillion":"1"})"),
       "missing field `providerName` in struct ModelInfo at providers[0].models[0]"},
      {"missing temperature", config_text(R"({"model":"m","maxTokens":1})"),
       "missing field `temperature` in struct TaskSpecificModelConfig at tasks.text_improvement"},
      {"several missing: first in table order", config_text(R"({"temperature":1})"),
       "missing field `model` in struct TaskSpecificModelConfig at tasks.text_improvement"},
      {"model null", config_text(R"({"model":null,"maxTokens":1,"temperature":1})"),
       "invalid type: null, expected a string for field `model` in struct TaskSpecificModelConfig at "
       "tasks.text_improvement"},
      {"empty tasks and providers", R"({"tasks":{},"providers":[]})", ""},
      {"missing providers", R"({"tasks":{}})", "missing field `providers` in struct RuntimeAIConfig"},
      {"tasks as a list", R"({"tasks":[],"providers":[]})",
       "invalid type: sequence, expected a map for field `tasks` in struct RuntimeAIConfig"},
      {"task not an object", R"({"tasks":{"x":"m"},"providers":[]})",
       "invalid type: string \"m\", expected struct TaskSpecificModelConfig at tasks.x"},
      {"modelOverrides with a number", config_text(R"({"model":"m","maxTokens":1,"temperature":1})",
                   model_head + R"("priceInputPerMillion":"3","priceOutputPerMillion":"1"})",
                   R"(,"codexCli":{"modelOverrides":{"a":"b","c":1}})"),
       "invalid type: integer `1`, expected a string for field `modelOverrides.c` in struct CodexCliSettings at "
       "codexCli"},
      {"maxConcurrentJobs fraction", R"({"tasks":{},"providers":[],"maxConcurrentJobs":2.5})",
       "invalid type: floating point `2.5`, expected u32 for field `maxConcurrentJobs` in struct RuntimeAIConfig"},
      {"camelCase only", R"({"tasks":{},"providers":[],"max_concurrent_jobs":3})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = read(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // Ends the test on a wrongly accepted input, since the checks below need an error to read.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RuntimeAIConfig, TemperatureNarrowsToFloatAndWritesShortest) {
  struct Case {
    const char* temperature;
    const char* written;
  };
  // 0.69999998807907104 is 0.7f written out as a double, so it narrows to the same float as 0.7
  // and prints just as short. 1e39 overflows to infinity, which JSON cannot hold, hence null.
  const Case cases[] = {{"1", "1.0"}, {"0.7", "0.7"}, {"0.69999998807907104", "0.7"}, {"2", "2.0"},
                        {"1e39", "null"}, {"0.1", "0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temperature);
    auto r = read(config_text(std::string(R"({"model":"m","maxTokens":1,"temperature":)") + c.temperature + "}"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto written = task_configs_to_json_string(r->tasks);
    // The trailing comma makes the match exact: without it, "0.7" would also match the start of
    // 0.70001. It relies on another key following temperature in the output.
    EXPECT_NE(written.find(std::string("\"temperature\":") + c.written + ","), std::string::npos) << written;
  }
  auto inf = read(config_text(R"({"model":"m","maxTokens":1,"temperature":1e39})"));
  ASSERT_TRUE(inf.has_value());
  // The stored temperature really is infinity, so the null seen above comes from writing, not from
  // reading.
  EXPECT_TRUE(std::isinf(inf->tasks.at("text_improvement").temperature));
}

TEST(RuntimeAIConfig, OptionalsCarriedValuesAndUnknownKeys) {
  // Adds unknown keys at task, model and top level in one text, next to optionals that are null,
  // filled or given as an empty object.
  auto r = read(config_text(
      R"({"model":"m","maxTokens":1,"temperature":1,"systemPrompt":null,"copyButtons":[3,"copy",{"b":[1],"a":null}],)"
      R"("allowedModels":["m","n"],"futureKey":{"x":1}})",
      R"({"id":"m1","name":"M","provider":"p","providerName":"P","priceInputPerMillion":"3",)"
      R"("priceOutputPerMillion":"1","contextWindow":200000,"vendorOnly":true})",
      R"(,"maxConcurrentJobs":8,"codexCli":{},"topLevelExtra":[1,2])"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& task = r->tasks.at("text_improvement");
  EXPECT_FALSE(task.system_prompt.has_value());
  ASSERT_TRUE(task.copy_buttons.has_value());
  // Buttons are carried as raw JSON values, so a number, a string and an object can share one
  // list, and a null inside the object survives.
  ASSERT_EQ(task.copy_buttons->size(), 3u);
  EXPECT_EQ((*task.copy_buttons)[0], 3);
  EXPECT_EQ((*task.copy_buttons)[1], "copy");
  EXPECT_EQ((*task.copy_buttons)[2], json::Value::parse(R"({"a":null,"b":[1]})"));
  EXPECT_EQ(r->max_concurrent_jobs, 8u);
  ASSERT_TRUE(r->codex_cli.has_value());
  // An empty object gives a present record with all fields at their defaults, which is not the
  // same as an absent codexCli.
  EXPECT_EQ(*r->codex_cli, CodexCliSettings{});

  std::string written = r->to_json_string();
  // Unknown keys are accepted on reading but not kept, so writing a configuration back loses them.
  for (const char* dropped : {"futureKey", "vendorOnly", "topLevelExtra"})
    EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
  // The input had "b" before "a"; carried objects come out with their keys sorted, unlike the
  // record's own keys, which keep their fixed order.
  EXPECT_NE(written.find(R"("copyButtons":[3,"copy",{"a":null,"b":[1]}])"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("systemPrompt":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("contextWindow":200000)"), std::string::npos);
  // A present but empty codexCli is written as an object with each key null; an absent one would
  // be a single null.
  EXPECT_NE(written.find(
                R"("codexCli":{"preferredModel":null,"miniModel":null,"fallbackModel":null,"modelOverrides":null,)"
                R"("reasoningEffort":null,"miniReasoningEffort":null})"),
            std::string::npos)
      << written;
  // Empty collections are written as an empty list and an empty object, not as null.
  EXPECT_EQ(providers_to_json_string({}), "[]");
  EXPECT_EQ(task_configs_to_json_string({}), "{}");
}

}  // namespace
}  // namespace vantrel::models
