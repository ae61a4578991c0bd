/*
 * Turns stored job documents into typed values and back. Text is parsed into nodes that carry
 * their positions, and key tables whose rows write into local objects drive one record reader, so
 * a mismatch can be reported with its place. A payload's tag is resolved to a number; that number
 * picks the key table and equals the index of the payload's alternative in the variant. Writing
 * runs the other way, through a visitor that builds objects with ordered keys. Converting a
 * database row and finding its retry count both start from that same parse.
 */
#include "jobs/job_model.hpp"

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "jobs/job_json_reader.hpp"
#include "runtime/json.hpp"

namespace vantrel::jobs {

namespace json = runtime::json;
using detail::error_at;
using detail::Node;
using detail::TextPos;

namespace {

// The place in this list is the tag number that read_tag returns, read_payload_record switches on
// and payload_tag looks up by variant index. A new payload needs the same place here, in the
// switch and in JobPayload, or tags and records no longer match.
constexpr std::array<std::string_view, 5> kPayloadTags{"OpenRouterLlm", "TaskRefinement", "TextImprovement",
                                                       "GenericLlmStream", "VideoAnalysis"};
constexpr std::string_view kPayloadExpected = "adjacently tagged enum JobPayload";

// For a value of the wrong kind. The reported position is the end of the value, not its start.
std::unexpected<AppError> invalid_type(const Node& n, std::string_view expected) {
  return fail(error_at(fmt::format("invalid type: {}, expected {}", detail::describe(n), expected), n.end));
}
// For a value of the right kind that does not fit the target, such as 4294967296 for the 32-bit
// maxTokens.
std::unexpected<AppError> invalid_value(const Node& n, std::string_view expected) {
  return fail(error_at(fmt::format("invalid value: {}, expected {}", detail::describe(n), expected), n.end));
}

// ---- field readers ----

Status read(const Node& n, std::string& out) {
  // Nothing is converted: a number or null given for a string fails here. Null is accepted through
  // the std::optional overload below.
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.scalar.get_ref<const std::string&>();
  return {};
}
Status read(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Boolean) return invalid_type(n, "a boolean");
  out = n.scalar.get<bool>();
  return {};
}
Status read(const Node& n, float& out) {
  if (n.kind != Node::Kind::Number) return invalid_type(n, "f32");
  // get<double> converts integers too, so a temperature written as 1 is accepted like 1.0.
  out = json::narrow_to_float(n.scalar.get<double>());
  return {};
}
// bool counts as an integral type in C++, so the constraint keeps it out of this overload.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status read(const Node& n, T& out) {
  constexpr std::string_view name = json::integer_name<T>();
  // A number held as floating point is refused whatever its value, so a fraction is never cut off
  // without notice.
  if (n.kind != Node::Kind::Number || n.scalar.is_number_float()) return invalid_type(n, name);
  if (n.scalar.is_number_unsigned()) {
    auto u = n.scalar.get<std::uint64_t>();
    // The comparison is made in 64-bit unsigned, so a value above the int64 maximum does not wrap
    // to a negative one and slip through. For a 32-bit unsigned target 4294967295 passes and
    // 4294967296 fails.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(n, name);
    out = static_cast<T>(u);
    return {};
  }
  auto i = n.scalar.get<std::int64_t>();
  // For an unsigned target the minimum is 0, so -1 fails the first test. The upper bound is
  // compared as unsigned only when i is positive; without that guard a valid -1 for a signed
  // target would turn into a huge number and be refused.
  if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return invalid_value(n, name);
  out = static_cast<T>(i);
  return {};
}
// Reads element by element and stops at the first failure, which leaves the earlier elements in
// out. The payload readers drop the whole payload in that case.
Status read(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  out.clear();
  for (const auto& item : n.items) {
    std::string s;
    if (auto ok = read(item, s); !ok) return ok;
    out.push_back(std::move(s));
  }
  return {};
}
// Takes a value of any kind as it is, so a required key read this way may hold null but may not be
// left out.
Status read(const Node& n, JsonValue& out) {
  out = JsonValue(detail::to_json(n));
  return {};
}
// Wraps the reader of the inner type. Null is handled before that reader is called, so an optional
// JsonValue becomes absent and does not hold a JSON null. Overloads for built-in and standard
// types must be declared above this point, since name lookup from inside the template would not
// find later ones.
template <typename T>
Status read(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return {};
  }
  // Reading into a local first leaves out as it was when the inner reader fails.
  T value{};
  if (auto ok = read(n, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// ---- records ----

// One key of a record: its name, whether it must be given, and how its value is read.
struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Node&)> read;
};

// Reads an object (keys in document order; unknown keys skipped; a key given twice fails; the
// first missing required key fails at the end) or an array of the values in key order.
Status read_record(const Node& n, std::string_view record, std::span<const Field> fields) {
  // In the array form optional fields count as well: one that is absent must be given as null to
  // keep the later values in place. The TaskRefinement record has two fields, so an array with one
  // element fails with "invalid length 1".
  if (n.kind == Node::Kind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n.items.size())
        return fail(error_at(fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                         record, fields.size()),
                             n.end));
      // Elements are read before the length is known to fit, so a bad first element is reported
      // ahead of a missing second one.
      if (auto ok = fields[i].read(n.items[i]); !ok) return ok;
    }
    if (n.items.size() > fields.size()) return fail(error_at("trailing characters", n.items[fields.size()].end));
    return {};
  }
  if (n.kind != Node::Kind::Object) return invalid_type(n, fmt::format("struct {}", record));
  // One flag for each row of the table; it serves both the duplicate test and the search for
  // missing keys afterwards.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : n.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m.key) continue;
      // Tested before the value is read, so a repeated key fails even if its second value is
      // valid, and the first value is not overwritten.
      if (seen[i]) return fail(error_at(fmt::format("duplicate field `{}`", m.key), m.key_end));
      seen[i] = true;
      if (auto ok = fields[i].read(m.value); !ok) return ok;
      break;
    }
  }
  // Runs in table order, not document order. An optional key that was not seen leaves its member
  // at the initial value.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return fail(error_at(fmt::format("missing field `{}`", fields[i].key), n.end));
  return {};
}

// The lambda keeps a reference to out, so the target must outlive the Field. The callers declare
// the target before the table and move it away only after read_record has returned.
template <typename T>
Field req(std::string_view key, T& out) {
  return Field{key, true, [&out](const Node& v) { return read(v, out); }};
}
// Taking std::optional<T>& makes the null-accepting reader the one that is called; with required
// set to false the key may be missing altogether.
template <typename T>
Field opt(std::string_view key, std::optional<T>& out) {
  return Field{key, false, [&out](const Node& v) { return read(v, out); }};
}

// Expects a tag number from read_tag. The order of rows in each table is also the order of values
// in the array form, so moving a row changes how such documents are read. ["hi","m",null,0.5,true]
// reads as prompt, model, no token limit, temperature 0.5 and stream on.
Result<JobPayload> read_payload_record(std::size_t tag, const Node& n) {
  switch (tag) {
    case 0: {
      OpenRouterLlmPayload p;
      const Field f[] = {req("prompt", p.prompt), req("model", p.model), opt("maxTokens", p.max_tokens),
                         opt("temperature", p.temperature), req("stream", p.stream)};
      if (auto ok = read_record(n, "OpenRouterLlmPayload", f); !ok) return fail(std::move(ok).error());
      return JobPayload(std::move(p));
    }
    case 1: {
      TaskRefinementPayload p;
      const Field f[] = {req("taskDescription", p.task_description), req("relevantFiles", p.relevant_files)};
      if (auto ok = read_record(n, "TaskRefinementPayload", f); !ok) return fail(std::move(ok).error());
      return JobPayload(std::move(p));
    }
    case 2: {
      TextImprovementPayload p;
      const Field f[] = {req("textToImprove", p.text_to_improve),
                         opt("originalTranscriptionJobId", p.original_transcription_job_id)};
      if (auto ok = read_record(n, "TextImprovementPayload", f); !ok) return fail(std::move(ok).error());
      return JobPayload(std::move(p));
    }
    case 3: {
      GenericLlmStreamPayload p;
      const Field f[] = {req("promptText", p.prompt_text), opt("systemPrompt", p.system_prompt),
                         opt("metadata", p.metadata)};
      if (auto ok = read_record(n, "GenericLlmStreamPayload", f); !ok) return fail(std::move(ok).error());
      return JobPayload(std::move(p));
    }
    // Takes tag 4, VideoAnalysis. Being the default, it also gives the function a return on each
    // path.
    default: {
      VideoAnalysisPayload p;
      // Here temperature is required and not optional as in the OpenRouterLlm record, so null
      // fails as a wrong type.
      const Field f[] = {req("videoPath", p.video_path),     req("prompt", p.prompt),
                         req("model", p.model),              req("temperature", p.temperature),
                         opt("systemPrompt", p.system_prompt), req("durationMs", p.duration_ms),
                         req("framerate", p.framerate)};
      if (auto ok = read_record(n, "VideoAnalysisPayload", f); !ok) return fail(std::move(ok).error());
      return JobPayload(std::move(p));
    }
  }
}

// Matches the whole text, case included, and returns the position in kPayloadTags.
Result<std::size_t> read_tag(const Node& n) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "variant identifier");
  const auto& text = n.scalar.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kPayloadTags.size(); ++i)
    if (kPayloadTags[i] == text) return i;
  // Built on the failure path alone: the tags in list order, each in backquotes and separated by
  // commas.
  std::string expected;
  for (std::size_t i = 0; i < kPayloadTags.size(); ++i)
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", kPayloadTags[i]);
  return fail(error_at(fmt::format("unknown variant `{}`, expected one of {}", text, expected), n.end));
}

// Accepts the array form [tag, record] and the object form with "type" and "data" in either order.
// Other keys of the object are ignored.
Result<JobPayload> read_payload(const Node& n) {
  if (n.kind == Node::Kind::Array) {
    // Tested before the tag is looked at, so a lone unknown tag in an array is reported as a
    // length error.
    if (n.items.size() < 2)
      return fail(error_at(fmt::format("invalid length {}, expected {}", n.items.size(), kPayloadExpected), n.end));
    auto tag = read_tag(n.items[0]);
    if (!tag) return fail(std::move(tag).error());
    auto payload = read_payload_record(*tag, n.items[1]);
    if (!payload) return payload;
    if (n.items.size() > 2) return fail(error_at("trailing characters", n.items[2].end));
    return payload;
  }
  if (n.kind != Node::Kind::Object) return invalid_type(n, kPayloadExpected);
  std::optional<std::size_t> tag;
  // Points into n.members, which stays unchanged for the whole call, so the record need not be
  // copied while the tag is still unknown.
  const Node* buffered_data = nullptr;  // "data" seen before "type"
  std::optional<JobPayload> payload;
  bool seen_data = false;
  for (const auto& m : n.members) {
    if (m.key == "type") {
      if (tag) return fail(error_at("duplicate field `type`", m.key_end));
      auto t = read_tag(m.value);
      if (!t) return fail(std::move(t).error());
      tag = *t;
      // The record came first and can be read now that its type is known. Its errors therefore
      // appear after those of the tag, although it stands earlier in the text.
      if (buffered_data) {
        auto p = read_payload_record(*tag, *buffered_data);
        if (!p) return fail(std::move(p).error());
        payload = std::move(*p);
        buffered_data = nullptr;
      }
    } else if (m.key == "data") {
      if (seen_data) return fail(error_at("duplicate field `data`", m.key_end));
      seen_data = true;
      if (tag) {
        auto p = read_payload_record(*tag, m.value);
        if (!p) return fail(std::move(p).error());
        payload = std::move(*p);
      } else {
        buffered_data = &m.value;
      }
    }
  }
  // The tag is checked first: an empty object, or one with "data" alone, reports `type` as
  // missing.
  if (!tag) return fail(error_at("missing field `type`", n.end));
  if (!payload) return fail(error_at("missing field `data`", n.end));
  return std::move(*payload);
}

// The keys and their order here mirror the tables in read_payload_record; a key changed on one
// side alone makes written records unreadable or drops the value.
json::OrderedValue record_json(const JobPayload& payload) {
  struct Visitor {
    json::OrderedValue operator()(const OpenRouterLlmPayload& p) const {
      return json::ObjectWriter()
          .field("prompt", p.prompt)
          .field("model", p.model)
          .field("maxTokens", p.max_tokens)
          .field("temperature", p.temperature)
          .field("stream", p.stream)
          .take();
    }
    json::OrderedValue operator()(const TaskRefinementPayload& p) const {
      return json::ObjectWriter()
          .field("taskDescription", p.task_description)
          .field("relevantFiles", p.relevant_files)
          .take();
    }
    json::OrderedValue operator()(const TextImprovementPayload& p) const {
      return json::ObjectWriter()
          .field("textToImprove", p.text_to_improve)
          .field("originalTranscriptionJobId", p.original_transcription_job_id)
          .take();
    }
    json::OrderedValue operator()(const GenericLlmStreamPayload& p) const {
      json::OrderedValue out =
          json::ObjectWriter().field("promptText", p.prompt_text).field("systemPrompt", p.system_prompt).take();
      // Added after the writer has finished so that metadata stays the last key. An absent value
      // is written as null, which the optional reader turns back into absent.
      out["metadata"] = p.metadata ? json::OrderedValue(p.metadata->get()) : json::OrderedValue(nullptr);
      return out;
    }
    json::OrderedValue operator()(const VideoAnalysisPayload& p) const {
      return json::ObjectWriter()
          .field("videoPath", p.video_path)
          .field("prompt", p.prompt)
          .field("model", p.model)
          .field("temperature", p.temperature)
          .field("systemPrompt", p.system_prompt)
          .field("durationMs", p.duration_ms)
          .field("framerate", p.framerate)
          .take();
    }
  };
  return std::visit(Visitor{}, payload);
}

}  // namespace

std::string_view payload_tag(const JobPayload& payload) noexcept { return kPayloadTags[payload.index()]; }

// The doubled braces are fmt's escape for literal ones.
std::string VideoAnalysisPayload::debug_string() const {
  return fmt::format(
      "VideoAnalysisPayload {{ video_path: {}, prompt: {}, model: {}, temperature: {}, system_prompt: {}, "
      "duration_ms: {}, framerate: {} }}",
      error::debug_quoted(video_path), error::debug_quoted(prompt), error::debug_quoted(model),
      json::float_text(temperature),
      system_prompt ? fmt::format("Some({})", error::debug_quoted(*system_prompt)) : std::string("None"),
      duration_ms, json::float_text(framerate));
}

// Writes "type" ahead of "data", so read_payload can read the record at once when the document
// comes back.
nlohmann::ordered_json job_payload_to_json(const JobPayload& payload) {
  json::OrderedValue out = json::OrderedValue::object();
  out["type"] = std::string(payload_tag(payload));
  out["data"] = record_json(payload);
  return out;
}

Result<JobPayload> parse_job_payload(std::string_view text) {
  auto root = detail::parse_positioned(text);
  if (!root) return fail(std::move(root).error());
  return read_payload(*root);
}

Result<JobUIMetadata> JobUIMetadata::parse(std::string_view text) {
  auto root = detail::parse_positioned(text);
  if (!root) return fail(std::move(root).error());
  std::optional<JobPayload> payload;
  // The payload given here is a placeholder to fill the aggregate; the real one is collected in
  // the optional above and moved in at the end.
  JobUIMetadata out{OpenRouterLlmPayload{}, JsonValue(), std::nullopt};
  const Field f[] = {
      Field{"jobPayloadForWorker", true,
            [&payload](const Node& v) -> Status {
              auto p = read_payload(v);
              if (!p) return fail(std::move(p).error());
              payload = std::move(*p);
              return {};
            }},
      req("taskData", out.task_data),
      opt("displayName", out.display_name),
  };
  if (auto ok = read_record(*root, "JobUIMetadata", f); !ok) return fail(std::move(ok).error());
  // The optional is set here: the key is required, and read_record succeeds only after its reader
  // has run without error.
  out.job_payload_for_worker = std::move(*payload);
  return out;
}

std::string JobUIMetadata::to_json_string() const {
  json::OrderedValue out = json::OrderedValue::object();
  out["jobPayloadForWorker"] = job_payload_to_json(job_payload_for_worker);
  // Written even when it is null, because the key is required on reading.
  out["taskData"] = json::OrderedValue(task_data.get());
  if (display_name) out["displayName"] = *display_name;
  return json::to_text(out);
}

std::string response_text(const std::optional<JobResultData>& response) {
  if (!response) return "No response content";
  if (const auto* text = std::get_if<std::string>(&*response)) return *text;
  return json::to_text(std::get<JsonValue>(*response).get());
}

// Metadata is checked before the task type, so a row with both wrong reports the metadata.
// taskData and displayName are not carried over, and process_after stays unset.
Result<Job> convert_db_job_to_job(const BackgroundJob& row) {
  if (!row.metadata) return fail(AppError::JobError("Job metadata is missing"));
  auto meta = JobUIMetadata::parse(*row.metadata);
  if (!meta) return fail(AppError::JobError(fmt::format("Failed to parse JobUIMetadata: {}", meta.error().message())));
  auto task_type = models::task_type_from_str(row.task_type);
  if (!task_type)
    return fail(AppError::JobError(fmt::format("Failed to parse task type '{}': {}", row.task_type, task_type.error())));
  Job job;
  job.id = row.id;
  job.session_id = row.session_id;
  job.task_type = *task_type;
  job.payload = std::move(meta->job_payload_for_worker);
  job.created_at = created_at_millis(row.created_at);
  return job;
}

std::optional<std::uint32_t> get_retry_count_from_job(const BackgroundJob& row) {
  if (!row.metadata) return std::nullopt;
  auto meta = JobUIMetadata::parse(*row.metadata);
  if (!meta) return std::nullopt;
  const nlohmann::json& data = meta->task_data.get();
  // taskData may be any JSON value, so its kind is checked before a key is looked up.
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("retryCount");
  // A count held as text or as floating point gives none; nothing is converted.
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  auto i = it->get<std::int64_t>();
  // -1 gives none and does not wrap to 4294967295.
  if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

}  // namespace vantrel::jobs
