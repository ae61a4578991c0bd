#pragma once
// The signed-in user and the server's sign-in / token-renewal answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

// Read from the user-information answer and inside AuthDataResponse; written to the page.
struct FrontendUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::string role;

  friend bool operator==(const FrontendUser&, const FrontendUser&) = default;
  static Result<FrontendUser> from_json(const nlohmann::json& value, std::string_view path = {});
  // Strict read of an answer body (a key given twice fails).
  static Result<FrontendUser> parse(std::string_view text);
  nlohmann::ordered_json to_json() const;
  // {"id":..,"email":..,"name":..|null,"role":..}
  std::string to_json_string() const;
};

// The JSON text of an optional user: the user's object, or null.
std::string optional_user_to_json_string(const std::optional<FrontendUser>& user);

// Read only: the answer to a token renewal or a finished browser sign-in.
struct AuthDataResponse {
  FrontendUser user;
  std::string token;
  std::string token_type;
  std::int64_t expires_in = 0;

  friend bool operator==(const AuthDataResponse&, const AuthDataResponse&) = default;
  static Result<AuthDataResponse> from_json(const nlohmann::json& value, std::string_view path = {});
  static Result<AuthDataResponse> parse(std::string_view text);
};

}  // namespace vantrel::models
