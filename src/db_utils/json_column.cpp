/*
 * Parses the text only to check it and returns the caller's own characters, not a rewritten form,
 * so spacing and key order reach the column unchanged.
 */
#include "db_utils/json_column.hpp"

#include "runtime/json.hpp"

namespace vantrel::db_utils {

Result<std::optional<std::string>> json_column_text(std::optional<std::string_view> text, std::string_view column) {
  if (!text || text->empty()) return std::optional<std::string>();
  auto parsed = runtime::json::parse(*text);
  if (!parsed)
    return fail(AppError::ValidationError(std::string(column) + " is not valid JSON: " + parsed.error().message()));
  return std::optional<std::string>(std::string(*text));
}

}  // namespace vantrel::db_utils
