// The stored job formats: payload variants, metadata documents, conversion of rows into jobs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/job_model.hpp"

namespace vantrel::jobs {
namespace {

// Joins the document as raw text instead of building it with the JSON library, so malformed
// payloads and the exact order of keys reach the parser untouched. The default rest supplies the
// required taskData; a test that passes its own rest must include taskData itself unless its
// absence is the point.
std::string meta_with(std::string_view payload, std::string_view rest = R"("taskData":{})") {
  return std::string(R"({"jobPayloadForWorker":)") + std::string(payload) + "," + std::string(rest) + "}";
}

// A row that converts without error as long as the metadata is readable. The creation time is in
// milliseconds, and nullopt stands for a NULL metadata column.
BackgroundJob row(std::optional<std::string> metadata, std::string task_type = "video_analysis") {
  BackgroundJob r;
  r.id = "job-1";
  r.session_id = "s-1";
  r.task_type = std::move(task_type);
  r.status = "queued";
  r.prompt = "p";
  r.created_at = 1'700'000'000'000;
  r.metadata = std::move(metadata);
  return r;
}

// One payload text with its expected outcome; the name identifies the row in failure output, since
// all rows share one loop.
struct PayloadCase {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads; otherwise the start of the message
};

// Covers the limits of each variant's fields first, then the envelope: the tag, missing and
// repeated keys, and the array forms. A record may be given as an array in field order, so the
// seven-element video array reads while the four-element one is refused by length. Key order and
// unknown keys are free, but a repeated known key is an error and not a case of the last one
// winning.
TEST(JobPayload, ReadsEveryVariantAndRefusesWrongOrMissingFields) {
  // The numeric rows sit on the borders of their types: 4294967296 is one more than an unsigned
  // 32-bit value can hold, and 1.5 is refused for the integer duration instead of being truncated.
  // Positions count from the start of the text: in the row with the missing stream, column 57 is
  // the brace that closes data, the point where the field can no longer turn up.
  const PayloadCase cases[] = {
      {"llm", R"({"type":"OpenRouterLlm","data":{"prompt":"p","model":"m","maxTokens":5,"temperature":0.7,"stream":true}})", nullptr},
      {"llm without optionals", R"({"type":"OpenRouterLlm","data":{"prompt":"p","model":"m","stream":false}})", nullptr},
      {"llm maxTokens negative", R"({"type":"OpenRouterLlm","data":{"prompt":"p","model":"m","maxTokens":-1,"stream":false}})",
       "invalid value: integer `-1`, expected u32 at line 1 column"},
      {"llm maxTokens too big", R"({"type":"OpenRouterLlm","data":{"prompt":"p","model":"m","maxTokens":4294967296,"stream":false}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"llm stream missing", R"({"type":"OpenRouterLlm","data":{"prompt":"p","model":"m"}})", "missing field `stream` at line 1 column 57"},
      {"refinement empty files", R"({"type":"TaskRefinement","data":{"taskDescription":"d","relevantFiles":[]}})", nullptr},
      {"refinement files missing", R"({"type":"TaskRefinement","data":{"taskDescription":"d"}})", "missing field `relevantFiles`"},
      {"refinement file not text", R"({"type":"TaskRefinement","data":{"taskDescription":"d","relevantFiles":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {"improvement", R"({"type":"TextImprovement","data":{"textToImprove":"t","originalTranscriptionJobId":null}})", nullptr},
      {"improvement text null", R"({"type":"TextImprovement","data":{"textToImprove":null}})", "invalid type: null, expected a string"},
      {"stream", R"({"type":"GenericLlmStream","data":{"promptText":"x","metadata":{"k":[1,2]}}})", nullptr},
      {"stream prompt missing", R"({"type":"GenericLlmStream","data":{"systemPrompt":"s"}})", "missing field `promptText`"},
      {"video", R"({"type":"VideoAnalysis","data":{"videoPath":"/v.mp4","prompt":"p","model":"m","temperature":0.2,"durationMs":1000,"framerate":30}})", nullptr},
      {"video framerate missing", R"({"type":"VideoAnalysis","data":{"videoPath":"/v","prompt":"p","model":"m","temperature":0.2,"durationMs":1}})",
       "missing field `framerate`"},
      {"video fractional duration", R"({"type":"VideoAnalysis","data":{"videoPath":"/v","prompt":"p","model":"m","temperature":0.2,"durationMs":1.5,"framerate":30}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"video framerate text", R"({"type":"VideoAnalysis","data":{"videoPath":"/v","prompt":"p","model":"m","temperature":0.2,"durationMs":1,"framerate":"30"}})",
       "invalid type: string \"30\", expected f32"},
      {"video as array too short", R"({"type":"VideoAnalysis","data":["/v","p","m",0.2]})",
       "invalid length 4, expected struct VideoAnalysisPayload with 7 elements"},
      {"video as array", R"({"type":"VideoAnalysis","data":["/v","p","m",0.2,null,1,25]})", nullptr},
      {"record not an object", R"({"type":"TextImprovement","data":"t"})", "invalid type: string \"t\", expected struct TextImprovementPayload"},
      {"unknown variant", R"({"type":"videoAnalysis","data":{}})",
       "unknown variant `videoAnalysis`, expected one of `OpenRouterLlm`, `TaskRefinement`, `TextImprovement`, `GenericLlmStream`, `VideoAnalysis`"},
      {"tag not text", R"({"type":5,"data":{}})", "invalid type: integer `5`, expected variant identifier"},
      {"type missing", R"({"data":{"textToImprove":"t"}})", "missing field `type`"},
      {"data missing", R"({"type":"TextImprovement"})", "missing field `data`"},
      {"type twice", R"({"type":"TextImprovement","type":"TextImprovement","data":{"textToImprove":"t"}})", "duplicate field `type`"},
      {"data twice", R"({"type":"TextImprovement","data":{"textToImprove":"t"},"data":{}})", "duplicate field `data`"},
      {"field twice", R"({"type":"TextImprovement","data":{"textToImprove":"t","textToImprove":"u"}})", "duplicate field `textToImprove`"},
      {"array form", R"(["TextImprovement",{"textToImprove":"t"}])", nullptr},
      {"array form short", R"(["TextImprovement"])", "invalid length 1, expected adjacently tagged enum JobPayload"},
      {"payload a number", "7", "invalid type: integer `7`, expected adjacently tagged enum JobPayload"},
      {"extra keys skipped", R"({"x":[{"y":1}],"type":"TextImprovement","z":null,"data":{"textToImprove":"t","extra":{}}})", nullptr},
  };
  for (const auto& c : cases) {
    auto p = parse_job_payload(c.text);
    if (!c.error) {
      EXPECT_TRUE(p.has_value()) << c.name << ": " << (p ? "" : p.error().message());
    } else {
      // Fatal, because the lines after it read p.error(), which exists only when parsing failed.
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().kind(), ErrorKind::JsonError) << c.name;
      // Expected texts are prefixes, so most rows need not spell out the column; the next check
      // still demands that a position is present.
      EXPECT_TRUE(p.error().message().starts_with(c.error)) << c.name << ": " << p.error().message();
      EXPECT_NE(p.error().message().find(" at line "), std::string::npos) << c.name << ": " << p.error().message();
    }
  }
}

TEST(JobPayload, DataBeforeTypeReadsTheSameAndValuesRoundTrip) {
  // With data ahead of type, the parser meets the fields before it knows which variant they belong
  // to. Both orders must end in equal values.
  auto a = parse_job_payload(
      R"({"type":"VideoAnalysis","data":{"videoPath":"/v","prompt":"p","model":"m","temperature":0.7,"systemPrompt":"s","durationMs":90000,"framerate":29.97}})");
  auto b = parse_job_payload(
      R"({"data":{"videoPath":"/v","prompt":"p","model":"m","temperature":0.7,"systemPrompt":"s","durationMs":90000,"framerate":29.97},"type":"VideoAnalysis"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  const auto& v = std::get<VideoAnalysisPayload>(*a);
  // The text 29.97 must round to the same float as the literal. Comparing with the double 29.97
  // would fail, because the float widens to a slightly different number.
  EXPECT_EQ(v.framerate, 29.97f);
  EXPECT_EQ(v.debug_string(),
            R"(VideoAnalysisPayload { video_path: "/v", prompt: "p", model: "m", temperature: 0.7, system_prompt: Some("s"), duration_ms: 90000, framerate: 29.97 })");
  // f32 values are written in their shortest form and read back to the same value.
  EXPECT_EQ(job_payload_to_json(*a).dump(),
            R"({"type":"VideoAnalysis","data":{"videoPath":"/v","prompt":"p","model":"m","temperature":0.7,"systemPrompt":"s","durationMs":90000,"framerate":29.97}})");
  // Reading the written text back must give an equal payload, so storing and reloading a job does
  // not change its numbers.
  auto again = parse_job_payload(job_payload_to_json(*a).dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);

  // Whole numbers are accepted for float fields. Writing normalises them: 1 becomes 1.0, 30
  // becomes 30.0, and the absent systemPrompt comes out as an explicit null.
  auto integer_rate = parse_job_payload(
      R"({"type":"VideoAnalysis","data":{"videoPath":"/v","prompt":"p","model":"m","temperature":1,"durationMs":1,"framerate":30}})");
  ASSERT_TRUE(integer_rate);
  EXPECT_EQ(std::get<VideoAnalysisPayload>(*integer_rate).framerate, 30.0f);
  EXPECT_FALSE(std::get<VideoAnalysisPayload>(*integer_rate).system_prompt.has_value());
  EXPECT_EQ(job_payload_to_json(*integer_rate)["data"].dump(),
            R"({"videoPath":"/v","prompt":"p","model":"m","temperature":1.0,"systemPrompt":null,"durationMs":1,"framerate":30.0})");
}

TEST(JobUIMetadata, ReadsAndWritesTheDocument) {
  const std::string payload = R"({"type":"TextImprovement","data":{"textToImprove":"t"}})";
  // The input deliberately has b before a inside taskData and two unknown keys around the end, so
  // that the written text below shows both the sorting and the dropping.
  auto m = JobUIMetadata::parse(meta_with(payload, R"("taskData":{"b":1,"a":2},"displayName":"D","errorDetails":{},"requestId":"r")"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->display_name, "D");
  // Unknown top-level keys are dropped, free JSON is written with sorted keys.
  EXPECT_EQ(m->to_json_string(),
            R"({"jobPayloadForWorker":{"type":"TextImprovement","data":{"textToImprove":"t","originalTranscriptionJobId":null}},"taskData":{"a":2,"b":1},"displayName":"D"})");

  // taskData must be present but may be null. Leaving the key out is a different case and is
  // refused, even though other keys follow the payload.
  EXPECT_TRUE(JobUIMetadata::parse(meta_with(payload, R"("taskData":null)")));
  auto missing = JobUIMetadata::parse(meta_with(payload, R"("model":"m")"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `taskData` at line 1 column ")) << missing.error().message();
  // Text after the closing brace makes the document invalid, while trailing blanks and a newline
  // are accepted.
  auto trailing = JobUIMetadata::parse(meta_with(payload) + " x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message().starts_with("trailing characters")) << trailing.error().message();
  EXPECT_TRUE(JobUIMetadata::parse(meta_with(payload) + " \n"));
  // An array is taken as the positional form of the struct, so an empty one fails on its length, 0
  // instead of 3, and not on its type.
  auto not_object = JobUIMetadata::parse("[]");
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().message().starts_with("invalid length 0, expected struct JobUIMetadata with 3 elements"))
      << not_object.error().message();
  auto multi_line = JobUIMetadata::parse("{\n\"taskData\": {}\n}");
  ASSERT_FALSE(multi_line);
  EXPECT_EQ(multi_line.error().message(), "missing field `jobPayloadForWorker` at line 3 column 1");
}

// Starts from a good row and changes one thing at a time, so each refusal can be traced to the
// metadata or the task type.
TEST(ConvertDbJob, TurnsRowsIntoJobsOrNamesTheFault) {
  const std::string payload = R"({"type":"TextImprovement","data":{"textToImprove":"t"}})";
  auto job = convert_db_job_to_job(row(meta_with(payload)));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->id, "job-1");
  EXPECT_EQ(job->session_id, "s-1");
  EXPECT_EQ(job->task_type, models::TaskType::VideoAnalysis);  // independent of the payload variant
  EXPECT_TRUE(std::holds_alternative<TextImprovementPayload>(job->payload));
  EXPECT_EQ(job->created_at, 1'700'000'000'000);
  EXPECT_FALSE(job->process_after);

  // created_at in seconds (the schema's default) is read as seconds.
  auto seconds_row = row(meta_with(payload));
  // The same instant as the row's default, divided by 1000. Conversion has to recognise the
  // smaller magnitude and scale it back, so both rows give 1,700,000,000,000.
  seconds_row.created_at = 1'700'000'000;
  EXPECT_EQ(convert_db_job_to_job(seconds_row)->created_at, 1'700'000'000'000);

  // "unknown" is itself an accepted task type, unlike a misspelt one.
  EXPECT_TRUE(convert_db_job_to_job(row(meta_with(payload), "unknown")));

  auto none = convert_db_job_to_job(row(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Job error: Job metadata is missing");

  // Built by hand because the document must lack taskData, which meta_with would add by default.
  // The conversion keeps the parser's message and puts its own prefix in front.
  auto bad = convert_db_job_to_job(row(R"({"jobPayloadForWorker":)" + payload + "}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse JobUIMetadata: missing field `taskData` at line 1"))
      << bad.error().message();

  // Task type names are matched with case: a capital V is enough to refuse the row, and the
  // message repeats the offending text.
  auto wrong_case = convert_db_job_to_job(row(meta_with(payload), "Video_analysis"));
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message(),
            "Failed to parse task type 'Video_analysis': Invalid task type: Video_analysis");
}

// The count is read strictly. A string, 2.0 and -1 are not converted, and 4294967296, one past the
// 32-bit maximum, is not wrapped to 0. The row with the type "Nope" holds a usable count of 2, yet
// gives nothing, because the whole document must parse first.
TEST(RetryCount, OnlyANonNegativeIntegerInAReadableDocumentCounts) {
  const std::string payload = R"({"type":"TextImprovement","data":{"textToImprove":"t"}})";
  struct Case {
    std::optional<std::string> metadata;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {meta_with(payload, R"("taskData":{"retryCount":2})"), 2u},
      {meta_with(payload, R"("taskData":{"retryCount":"2"})"), std::nullopt},
      {meta_with(payload, R"("taskData":{"retryCount":2.0})"), std::nullopt},
      {meta_with(payload, R"("taskData":{"retryCount":-1})"), std::nullopt},
      {meta_with(payload, R"("taskData":{"retryCount":4294967296})"), std::nullopt},
      {meta_with(payload, R"("taskData":[2])"), std::nullopt},
      {meta_with(R"({"type":"Nope","data":{}})", R"("taskData":{"retryCount":2})"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Absence is reported as nullopt and not as 0, so a caller can tell "no count stored" from a
  // stored zero.
  for (const auto& c : cases)
    EXPECT_EQ(get_retry_count_from_job(row(c.metadata)), c.expected) << c.metadata.value_or("NULL");
}

TEST(JobModel, CopiesAreDeepAndResponsesHaveTheirText) {
  GenericLlmStreamPayload p;
  p.prompt_text = "x";
  p.metadata = JsonValue(nlohmann::json{{"k", 1}});
  Job a;
  a.payload = p;
  Job b = a;
  // Changes the copy through the mutable reference that get() returns. If both jobs shared one
  // JSON value, the original would now read 2 as well.
  std::get<GenericLlmStreamPayload>(b.payload).metadata->get()["k"] = 2;
  EXPECT_EQ(std::get<GenericLlmStreamPayload>(a.payload).metadata->get()["k"], 1);

  // A missing result gets a fixed sentence, plain text is returned as it is, without JSON quotes,
  // and a JSON result is dumped compactly with its keys sorted, hence a before b.
  EXPECT_EQ(response_text(std::nullopt), "No response content");
  EXPECT_EQ(response_text(JobResultData(std::string("plain"))), "plain");
  EXPECT_EQ(response_text(JobResultData(JsonValue(nlohmann::json{{"b", 1}, {"a", true}}))), R"({"a":true,"b":1})");
}

}  // namespace
}  // namespace vantrel::jobs
