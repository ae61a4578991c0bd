/*
 * Reads the server's default system prompt for a task type, either from a JSON tree already parsed
 * or, through parse, from the text of an answer.
 */
#include "models/system_prompt.hpp"

#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

Result<DefaultSystemPrompt> DefaultSystemPrompt::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "DefaultSystemPrompt", path);
  DefaultSystemPrompt p;
  // Only description may be absent. version is text, while the two times are 64-bit integers.
  r.required("id", p.id)
      .required("taskType", p.task_type)
      .required("systemPrompt", p.system_prompt)
      .optional("description", p.description)
      .required("version", p.version)
      .required("createdAt", p.created_at)
      .required("updatedAt", p.updated_at);
  return std::move(r).finish(std::move(p));
}

Result<DefaultSystemPrompt> DefaultSystemPrompt::parse(std::string_view text) {
  return json::decode_text<DefaultSystemPrompt>(text);
}

}  // namespace vantrel::models
