#pragma once
// The schema script built into the program (migrations/consolidated_schema.sql at build time).

#include <string_view>

namespace vantrel::db_utils {

std::string_view embedded_schema() noexcept;

}  // namespace vantrel::db_utils
