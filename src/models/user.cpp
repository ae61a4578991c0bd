/*
 * Reads the signed-in user and the server's sign-in answer from JSON, and writes the user back as
 * JSON. AuthDataResponse nests a FrontendUser, and both types offer parse for text and from_json
 * for a tree.
 */
#include "models/user.hpp"

#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

Result<FrontendUser> FrontendUser::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "FrontendUser", path);
  FrontendUser u;
  // name is the one key that may be absent; the writer still passes it on, and it then appears as
  // null.
  r.required("id", u.id).required("email", u.email).optional("name", u.name).required("role", u.role);
  return std::move(r).finish(std::move(u));
}

Result<FrontendUser> FrontendUser::parse(std::string_view text) { return json::decode_text<FrontendUser>(text); }

json::OrderedValue FrontendUser::to_json() const {
  return json::ObjectWriter().field("id", id).field("email", email).field("name", name).field("role", role).take();
}

std::string FrontendUser::to_json_string() const { return json::to_text(to_json()); }

// Encodes the optional itself, so callers need no separate branch for a missing user.
std::string optional_user_to_json_string(const std::optional<FrontendUser>& user) {
  return json::to_text(json::encode(user));
}

Result<AuthDataResponse> AuthDataResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "AuthDataResponse", path);
  AuthDataResponse a;
  // The user object is required along with the token fields, so an answer with a token but no user
  // fails.
  r.required("user", a.user).required("token", a.token).required("tokenType", a.token_type).required("expiresIn", a.expires_in);
  return std::move(r).finish(std::move(a));
}

Result<AuthDataResponse> AuthDataResponse::parse(std::string_view text) {
  return json::decode_text<AuthDataResponse>(text);
}

}  // namespace vantrel::models
