#pragma once
// Values for JSON columns that the schema indexes with json_extract (background_jobs.metadata):
// SQLite evaluates those expressions on every written row, so any text that is not JSON makes the
// INSERT or UPDATE fail ("malformed JSON"). Writers pass their text through json_column_text.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::db_utils {

// None or empty text gives NULL (none); valid JSON is kept as it is; anything else is refused with
// ValidationError "<column> is not valid JSON: <reason>".
Result<std::optional<std::string>> json_column_text(std::optional<std::string_view> text,
                                                    std::string_view column = "metadata");

}  // namespace vantrel::db_utils
