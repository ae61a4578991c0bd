/*
 * Implements the owning JSON holder out of line, because creating, copying and destroying the
 * pointed-to value needs the complete nlohmann type.
 */
#include "jobs/json_value.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::jobs {

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// Starts from a fresh null value and swaps, so the source still owns a valid object.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::make_unique<nlohmann::json>()) {
  value_.swap(other.value_);
}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *value_ = *other.value_;
  return *this;
}
// Swaps instead of freeing, so the source ends up holding this object's previous value.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) value_.swap(other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;

bool operator==(const JsonValue& a, const JsonValue& b) { return *a.value_ == *b.value_; }

}  // namespace vantrel::jobs
