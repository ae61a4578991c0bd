#pragma once
// A JSON value held by a record without the record's header needing nlohmann/json.hpp in full.
// Copies are deep.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::jobs {

class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(const nlohmann::json& value);  // NOLINT: implicit on purpose
  JsonValue(nlohmann::json&& value);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& get() const noexcept { return *value_; }
  nlohmann::json& get() noexcept { return *value_; }
  const nlohmann::json& operator*() const noexcept { return *value_; }
  const nlohmann::json* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;  // never null (moved-from values hold null JSON)
};

}  // namespace vantrel::jobs
