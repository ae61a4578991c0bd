/*
 * Builds the command table, routes each invocation to its row and sends the outcome back, and also
 * holds the texts for arguments that can't be taken. Control runs from handler through dispatch to
 * the row's function, and the resulting Outcome goes to answer. A table is filled once in build
 * and handed out as const, so rows stay put while calls run. It must be owned by a shared_ptr,
 * because handlers and running async rows hold a reference that keeps it alive.
 */
#include "commands/command_dispatch.hpp"

#include <nlohmann/json.hpp>

#include "error/serializable_error.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::commands {

// Wraps a decoder's or missing-key text, so a call to "f" without "id" reads: invalid args `id`
// for command `f`: command f missing required key id.
std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view message) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(message);
  return out;
}

// Used for non-optional arguments only; a key that is present but null goes to the type's decoder
// instead.
std::string missing_key_message(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return out;
}

// Sent without wrap_arg_error, and type_name is inserted as given, not shortened.
std::string missing_state_message(std::string_view type_name, std::string_view field, std::string_view command) {
  std::string out = "state not managed for field `";
  out.append(field)
      .append("` on command `")
      .append(command)
      .append("`: `")
      .append(type_name)
      .append("` must be registered with manage() before the command can run");
  return out;
}

namespace detail {

// Cuts at the last "::" outside brackets. For "a::B<c::D>" start becomes 3, the inner "::" is
// skipped at depth 1, and the result is "B<c::D>".
std::string unqualified_type_name(std::string_view name) {
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
    }
  }
  return std::string(name.substr(start));
}

std::string invalid_type_text(const runtime::json::Value& got, std::string_view expected) {
  std::string out = "invalid type: " + runtime::json::describe(got) + ", expected ";
  out.append(expected);
  return out;
}

// For a number of the right kind but outside the target's range, such as -1 for a uint32; a wrong
// JSON kind uses invalid_type_text.
std::string invalid_value_text(const runtime::json::Value& got, std::string_view expected) {
  std::string out = "invalid value: " + runtime::json::describe(got) + ", expected ";
  out.append(expected);
  return out;
}

}  // namespace detail

Result<RawFileAppend> read_raw_file_append(const CommandRequest& request) {
  auto header = request.headers.get("x-file-path");
  bool usable = header.has_value();
  if (usable) {
    for (unsigned char c : *header) {
      // Bytes above 126 fail too, so a path with a raw UTF-8 "é" (195, 169) gets the same answer
      // as a missing header.
      if (c != '\t' && (c < 32 || c > 126)) {
        usable = false;
        break;
      }
    }
  }
  if (!usable) return fail(AppError::ValidationError("Missing x-file-path header"));
  if (!request.body.is_raw()) return fail(AppError::ValidationError("Expected raw binary body"));
  return RawFileAppend{std::string(*header), request.body};
}

// ---- the table ----

Result<std::shared_ptr<const CommandTable>> CommandTable::build(std::vector<CommandRow> rows) {
  // The constructor is private, which rules out make_shared; the shared_ptr must own the table for
  // shared_from_this to work later.
  std::shared_ptr<CommandTable> table(new CommandTable());
  for (auto& row : rows) {
    bool has_body = row.mode == Mode::sync ? static_cast<bool>(row.run_sync) : static_cast<bool>(row.run_async);
    if (!has_body) return fail(AppError::InternalError("command " + row.name + " has no body for its mode"));
    // Copied first because the row is moved into the map, while the name is still needed for the
    // error text and order_.
    std::string name = row.name;
    if (!table->rows_.emplace(name, std::move(row)).second)
      return fail(AppError::InternalError("command " + name + " is in the command table twice"));
    table->order_.push_back(std::move(name));
  }
  return std::shared_ptr<const CommandTable>(std::move(table));
}

framework::InvokeHandler CommandTable::handler() const {
  // The handler owns a share of the table, so it stays valid after the caller drops its own
  // pointer.
  auto self = shared_from_this();
  return [self](framework::Invocation&& inv) { return self->dispatch(std::move(inv)); };
}

// The pointer is valid as long as the table lives; null means an unknown name.
const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(std::string(name));
  return it == rows_.end() ? nullptr : &it->second;
}

// Gives the names in the order the rows were passed to build, which the unordered map doesn't
// keep.
std::vector<std::string> CommandTable::names() const { return order_; }

void CommandTable::answer(const framework::Reply& reply, Outcome outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::success:
      reply.resolve(outcome.value);
      break;
    case Outcome::Kind::reject_text:
      reply.reject_text(outcome.text);
      break;
    case Outcome::Kind::app_error:
      // The conversion starts the one error-log write of this reply.
      reply.reject(SerializableError::from(*outcome.error).to_json());
      break;
  }
}

namespace {

// Everything is taken by value so that the coroutine frame holds its own copies across the
// co_await.
runtime::Task<void> run_async_row(std::shared_ptr<const CommandTable> table, framework::Reply reply,
                                  std::shared_ptr<std::optional<runtime::Task<Outcome>>> task) {
  Outcome outcome = co_await std::move(**task);
  CommandTable::answer(reply, std::move(outcome));
  (void)table;  // keeps the row alive until the answer is out
}

}  // namespace

bool CommandTable::dispatch(framework::Invocation&& inv) const {
  const CommandRow* row = find(inv.command);
  // The invocation has not been moved from at this point, so the caller still has it intact.
  if (!row) return false;
  if (row->mode == Mode::sync) {
    framework::Reply reply = inv.reply;
    answer(reply, row->run_sync(inv));
    return true;
  }
  auto self = shared_from_this();
  // Copied before the invocation is moved into the row, since both the catch branch and the
  // spawned task answer through it.
  framework::Reply reply = inv.reply;
  // The row's task is made here, on the dispatching thread in arrival order (a row may take its
  // place in a queue of its own before anything runs), and runs on the runtime.
  auto task = std::make_shared<std::optional<runtime::Task<Outcome>>>();
  // Covers a throw while the task is being created; exceptions from a body run inside
  // detail::run_async are already turned into an Outcome there.
  try {
    task->emplace(row->run_async(std::move(inv)));
  } catch (const std::exception& e) {
    answer(reply, row->errors == ErrorForm::serializable ? Outcome::failed(AppError::InternalError(e.what()))
                                                        : Outcome::rejected(e.what()));
    return true;
  }
  runtime::spawn([self, reply, task]() { return run_async_row(self, reply, task); }, "command " + row->name);
  // Here true means only that the call was accepted; the answer may follow later.
  return true;
}

}  // namespace vantrel::commands
