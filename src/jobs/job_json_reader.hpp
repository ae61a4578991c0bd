#pragma once
// The reader behind the stored job formats: parses a JSON text into a tree that remembers where
// each value and each key ends (line and column, as the error texts show them), so that a record
// read from it can say where it failed. Internal to the job model.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace vantrel::jobs::detail {

// Line from 1; column = bytes of the line read so far (the position after the last byte read).
struct TextPos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Node;
struct Member;

struct Node {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  nlohmann::json scalar;        // Null, Boolean, Number, String
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in document order (a key given twice appears twice)
  TextPos end;                  // after the value's last byte
};

struct Member {
  std::string key;
  TextPos key_end;
  Node value;
};

// Parses one document; only white space may follow it.
Result<Node> parse_positioned(std::string_view text);

// The plain JSON value of a node (of a key given twice the later value holds).
nlohmann::json to_json(const Node& node);

// "integer `5`", "string \"x\"", "map", ... as the error texts name a value.
std::string describe(const Node& node);

// A JsonError "<message> at line L column C".
AppError error_at(std::string_view message, TextPos pos);

}  // namespace vantrel::jobs::detail
