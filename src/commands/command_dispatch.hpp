#pragma once
// The dispatch of the program's command table: finds a row by its exact name, runs a sync row
// inline on the delivering thread and an async row as a task of its own on the shared runtime,
// and answers in the row's form (success value; argument and state texts as JSON strings; body
// failures as SerializableError objects or JSON strings).

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_rows.hpp"
#include "error/app_error.hpp"
#include "framework/invocation.hpp"

namespace vantrel::commands {

class CommandTable : public std::enable_shared_from_this<CommandTable> {
 public:
  // Fails with InternalError when two rows share a name or a row has no body for its mode.
  static Result<std::shared_ptr<const CommandTable>> build(std::vector<CommandRow> rows);

  // The framework's command handler over this table.
  framework::InvokeHandler handler() const;
  // True when the name is a row of the table (the invocation is then answered through its reply,
  // before this returns for a sync row); false without answering for an unknown name.
  bool dispatch(framework::Invocation&& invocation) const;

  const CommandRow* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const noexcept { return rows_.size(); }

  // Sends an outcome through a reply in its form: a SerializableError object (one error-log
  // write) for an AppError, a JSON string for a text.
  static void answer(const framework::Reply& reply, Outcome outcome);

 private:
  CommandTable() = default;
  std::unordered_map<std::string, CommandRow> rows_;
  std::vector<std::string> order_;
};

}  // namespace vantrel::commands
