/*
 * Answers the file, path, settings and logging commands that arrive as invocations. A table maps
 * each command name to a handler, which reads its arguments from the invocation body, calls the
 * command function and turns the result into a resolve or a reject on the reply. Synchronous
 * handlers run inside the dispatching call; the others run in a spawned task that owns the
 * invocation and a copy of the context. Bad arguments are thrown as ArgError from within a handler
 * and become plain-text rejections at the dispatcher, so handlers need no checks of their own.
 */
#include "file_commands/command_rows.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "error/serializable_error.hpp"
#include "file_commands/file_commands.hpp"
#include "file_commands/log_commands.hpp"
#include "file_commands/path_commands.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::file_commands {
namespace {

using framework::Invocation;
using framework::ReplyValue;
using Json = nlohmann::json;

// Argument errors are plain texts: "invalid args `{key}` for command `{command}`: {message}".
struct ArgError {
  // The complete text for the page, prefix included. The type does not derive from std::exception,
  // so a handler that catches std::exception does not swallow it by accident.
  std::string text;
};

// Typed reader over the arguments of one invocation. It keeps only a reference, so it must not
// outlive the invocation, but the values it returns are copies and may be kept, which makes a
// temporary Args(inv) fine for a single argument.
class Args {
 public:
  explicit Args(const Invocation& inv) : inv_(inv) {}

  // A missing key, an explicit null and a JSON body that is not an object all give nullopt. A
  // present value of the wrong type still throws: overwrite sent as the string "yes" is an error,
  // not an absent flag.
  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }
  // Only an absent key counts as missing. An explicit null goes on to convert, which rejects it as
  // a type mismatch, so the two cases give the page different messages.
  template <typename T>
  T required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) throw ArgError{wrap(key, "command " + inv_.command + " missing required key " + std::string(key))};
    return convert<T>(key, *v);
  }

 private:
  std::string wrap(std::string_view key, const std::string& msg) const {
    return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + msg;
  }
  const Json* find(std::string_view key) const {
    // A bytes body has no keys to look up, so this throws even when the caller asked for an
    // optional key.
    if (inv_.body.is_raw())
      throw ArgError{wrap(key, "command " + inv_.command + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload")};
    const Json& body = inv_.body.json();
    // Treated as an object without keys: required then reports the key as missing and optional
    // returns nothing.
    if (!body.is_object()) return nullptr;
    auto it = body.find(std::string(key));
    // The pointer refers into the invocation's own body and holds only while that body is neither
    // moved nor changed.
    return it == body.end() ? nullptr : &*it;
  }
  template <typename T>
  T convert(std::string_view key, const Json& v) const {
    // Names the JSON type, the value and the expectation. A path sent as 5 ends in: invalid type:
    // number 5, expected a string.
    auto mismatch = [&](const char* expected) {
      return ArgError{wrap(key, "invalid type: " + std::string(v.is_null() ? "null" : v.type_name()) + " " +
                                    (v.is_null() ? std::string() : v.dump()) + ", expected " + expected)};
    };
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) throw mismatch("a string");
      return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) throw mismatch("a boolean");
      return v.get<bool>();
    } else {
      // Any other argument type fails to compile here, so a new one needs its own branch above.
      static_assert(std::is_same_v<T, std::vector<std::string>>);
      if (!v.is_array()) throw mismatch("a sequence");
      std::vector<std::string> out;
      for (const auto& e : v) {
        // The message shows the whole array, not the offending element: for ["a",1] it reads:
        // invalid type: array ["a",1], expected a sequence of strings. An empty array passes and
        // gives an empty list.
        if (!e.is_string()) throw mismatch("a sequence of strings");
        out.push_back(e.get<std::string>());
      }
      return out;
    }
  }
  const Invocation& inv_;
};

enum class ErrorForm { Serializable, Text };

// The two forms differ in more than shape: the serializable one goes through
// SerializableError::from, which also starts an error-log task. Call this once per failed command,
// or the failure is logged twice.
void answer_error(const framework::Reply& reply, const AppError& e, ErrorForm form) {
  if (form == ErrorForm::Text) {
    reply.reject_text(e.message());
  } else {
    reply.reject(SerializableError::from(e).to_json());
  }
}

// Settles the reply from a command's result. A result without a value resolves with null, so the
// page still gets an answer on success.
template <typename T>
void answer(const framework::Reply& reply, const Result<T>& r, ErrorForm form = ErrorForm::Serializable) {
  if (!r) return answer_error(reply, r.error(), form);
  if constexpr (std::is_void_v<T>) {
    reply.resolve(nullptr);
  } else {
    reply.resolve(ReplyValue(*r));
  }
}

ReplyValue files_json(const std::vector<models::ProjectFileInfo>& files) {
  // Starts as an array rather than a default null value, so an empty file list is sent as [] and
  // not as null.
  ReplyValue arr = ReplyValue::array();
  for (const auto& f : files) arr.push_back(f.to_json());
  return arr;
}

using Body = std::function<void(Invocation&, const FileCommandContext&)>;          // sync
using AsyncBody = std::function<runtime::Task<void>(Invocation&, const FileCommandContext&)>;

// One of the two is set and the other left empty; the dispatcher tells the kinds apart by testing
// sync first.
struct Row {
  Body sync;
  AsyncBody async;
};

const std::unordered_map<std::string_view, Row>& rows() {
  // Built on first use and never changed afterwards. The keys are views of string literals, which
  // live as long as the program, so a name must not be registered from a temporary string.
  static const std::unordered_map<std::string_view, Row> table = [] {
    std::unordered_map<std::string_view, Row> t;
    // emplace keeps the first entry for a name, so a second registration of the same name, in
    // either kind, is silently ignored.
    auto sync = [&](std::string_view name, Body b) { t.emplace(name, Row{std::move(b), {}}); };
    // These handlers are coroutines taking references, and a coroutine frame stores the reference,
    // not the object. They may use inv and ctx after a co_await only because the spawned task in
    // handle_file_command holds both until the body ends.
    auto async = [&](std::string_view name, AsyncBody b) { t.emplace(name, Row{{}, std::move(b)}); };

    // ---- path commands (sync) ----
    sync("path_join_command", [](Invocation& inv, const auto&) {
      Args a(inv);
      inv.reply.resolve(path_join_command(a.required<std::vector<std::string>>("paths")));
    });
    sync("path_dirname_command", [](Invocation& inv, const auto&) {
      answer(inv.reply, path_dirname_command(Args(inv).required<std::string>("path")));
    });
    sync("path_basename_command", [](Invocation& inv, const auto&) {
      answer(inv.reply, path_basename_command(Args(inv).required<std::string>("path")));
    });
    sync("path_extname_command", [](Invocation& inv, const auto&) {
      inv.reply.resolve(path_extname_command(Args(inv).required<std::string>("path")));
    });
    sync("path_is_absolute_command", [](Invocation& inv, const auto&) {
      inv.reply.resolve(path_is_absolute_command(Args(inv).required<std::string>("path")));
    });
    sync("sanitize_filename_command", [](Invocation& inv, const auto&) {
      inv.reply.resolve(sanitize_filename_command(Args(inv).required<std::string>("name")));
    });
    sync("normalize_path_command", [](Invocation& inv, const auto&) {
      Args a(inv);
      auto path = a.required<std::string>("path");
      // Stays an optional on the way to the command, which can therefore tell an absent flag from
      // false.
      auto slash = a.optional<bool>("addTrailingSlash");
      answer(inv.reply, normalize_path_command(path, slash));
    });
    sync("get_home_directory_command", [](Invocation& inv, const auto&) {
      auto home = get_home_directory_command();
      // The error here is already plain text, not an AppError, so it is rejected directly and
      // starts no error-log task.
      if (home) inv.reply.resolve(*home);
      else inv.reply.reject_text(home.error());
    });
    sync("open_system_settings_section_command", [](Invocation& inv, const FileCommandContext& ctx) {
      auto section = Args(inv).required<std::string>("section");
      // Guards the dereference of the opener below. The section is read first, so a call with a
      // bad argument gets the argument error even when there is no opener.
      if (!ctx.opener) return answer_error(inv.reply, AppError::ExternalServiceError("No settings opener available"), ErrorForm::Serializable);
      answer(inv.reply, open_system_settings_section_command(section, *ctx.opener));
    });

    // ---- directories (async) ----
    async("get_app_data_directory_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      auto result = co_await get_app_data_directory_command();
      answer(inv.reply, result);
    });
    async("get_temp_dir_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      auto result = co_await get_temp_dir_command();
      answer(inv.reply, result);
    });
    async("get_disk_space_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      auto path = Args(inv).required<std::string>("path");
      auto r = co_await get_disk_space_command(path);
      if (!r) co_return answer_error(inv.reply, r.error(), ErrorForm::Serializable);
      // Replies with an object holding one key instead of a bare number, which is why this handler
      // does not end in answer.
      inv.reply.resolve(ReplyValue{{"availableBytes", *r}});
    });

    // ---- recording output ----
    async("create_unique_filepath_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto request_id = a.required<std::string>("requestId");
      auto session = a.required<std::string>("sessionName");
      auto ext = a.required<std::string>("extension");
      auto project = a.optional<std::string>("projectDirectory");
      auto target = a.optional<std::string>("targetDirName");
      auto result = co_await create_unique_filepath_command(request_id, session, ext, project, target);
      answer(inv.reply, result);
    });
    async("append_binary_file_raw_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      std::optional<std::string> header;
      // The body carries the file's bytes, so the path travels in a header. Args cannot be used
      // here, as it throws on a bytes body. A missing header or a body that is not bytes is passed
      // on as an empty value for the command to judge.
      if (auto h = inv.headers.get("x-file-path")) header = std::string(*h);
      // Points into the invocation's body without copying the bytes; it stays valid across the
      // co_await because the task owns the invocation.
      const std::vector<std::uint8_t>* raw = inv.body.is_raw() ? &inv.body.bytes() : nullptr;
      auto result = co_await append_binary_file_raw_command(header, raw);
      answer(inv.reply, result);
    });

    // ---- file content ----
    async("read_file_content_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto path = a.required<std::string>("path");
      auto project = a.optional<std::string>("projectDirectory");
      auto encoding = a.optional<std::string>("encoding");
      auto r = co_await read_file_content_command(path, project, encoding);
      if (!r) co_return answer_error(inv.reply, r.error(), ErrorForm::Serializable);
      inv.reply.resolve(ReplyValue{{"content", *r}});
    });
    async("write_file_content_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto path = a.required<std::string>("path");
      auto content = a.required<std::string>("content");
      auto project = a.optional<std::string>("projectDirectory");
      auto result = co_await write_file_content_command(path, content, project);
      answer(inv.reply, result);
    });
    async("delete_file_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto path = a.required<std::string>("path");
      auto project = a.optional<std::string>("projectDirectory");
      auto result = co_await delete_file_command(path, project);
      answer(inv.reply, result);
    });
    async("create_directory_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto path = a.required<std::string>("path");
      auto project = a.optional<std::string>("projectDirectory");
      auto result = co_await create_directory_command(path, project);
      answer(inv.reply, result);
    });
    async("move_file_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto src = a.required<std::string>("sourcePath");
      auto dst = a.required<std::string>("destinationPath");
      auto project = a.optional<std::string>("projectDirectory");
      auto overwrite = a.optional<bool>("overwrite");
      auto result = co_await move_file_command(src, dst, project, overwrite);
      answer(inv.reply, result);
    });
    async("list_project_files_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      auto project = Args(inv).required<std::string>("projectDirectory");
      auto r = co_await list_project_files_command(project);
      // The listing error is text already and is sent as it stands, without the code and details
      // keys of the serializable form and without an error-log task.
      if (!r) co_return (void)inv.reply.reject_text(r.error());
      inv.reply.resolve(files_json(*r));
    });
    async("get_files_metadata_command", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto paths = a.required<std::vector<std::string>>("filePaths");
      auto project = a.optional<std::string>("projectDirectory");
      auto r = co_await get_files_metadata_command(paths, project);
      if (!r) co_return (void)inv.reply.reject_text(r.error());
      inv.reply.resolve(files_json(*r));
    });

    // ---- settings ----
    async("get_key_value_command", [](Invocation& inv, const FileCommandContext& ctx) -> runtime::Task<void> {
      auto key = Args(inv).required<std::string>("key");
      // The context holds a provider, not a repository, and it is asked anew for each command.
      // With no provider set, a null repository goes to the command.
      SettingsRepositoryPtr repo = ctx.settings ? ctx.settings() : nullptr;
      auto r = co_await get_key_value_command(repo, key);
      if (!r) co_return answer_error(inv.reply, r.error(), ErrorForm::Serializable);
      // Two layers: the outer result is the success of the lookup, the inner optional the stored
      // value. A lookup that finds nothing resolves with null and is not an error, while a stored
      // empty string is sent as a string.
      inv.reply.resolve(*r ? ReplyValue(**r) : ReplyValue(nullptr));
    });
    async("set_key_value_command", [](Invocation& inv, const FileCommandContext& ctx) -> runtime::Task<void> {
      Args a(inv);
      auto key = a.required<std::string>("key");
      auto value = a.required<std::string>("value");
      SettingsRepositoryPtr repo = ctx.settings ? ctx.settings() : nullptr;
      auto result = co_await set_key_value_command(repo, key, value);
      answer(inv.reply, result);
    });
    async("is_onboarding_completed_command", [](Invocation& inv, const FileCommandContext& ctx) -> runtime::Task<void> {
      SettingsRepositoryPtr repo = ctx.settings ? ctx.settings() : nullptr;
      auto result = co_await is_onboarding_completed_command(repo, ctx.onboarding);
      answer(inv.reply, result);
    });
    async("set_onboarding_completed_command", [](Invocation& inv, const FileCommandContext& ctx) -> runtime::Task<void> {
      SettingsRepositoryPtr repo = ctx.settings ? ctx.settings() : nullptr;
      auto result = co_await set_onboarding_completed_command(repo, ctx.onboarding);
      answer(inv.reply, result);
    });

    // ---- logging ----
    async("log_client_error", [](Invocation& inv, const FileCommandContext& ctx) -> runtime::Task<void> {
      Args a(inv);
      ClientErrorReport r;
      // The three required fields are read first and in this order, so when several are missing
      // the page hears about level before errorType and message.
      r.level = a.required<std::string>("level");
      r.error_type = a.required<std::string>("errorType");
      r.message = a.required<std::string>("message");
      r.context = a.optional<std::string>("context");
      r.stack = a.optional<std::string>("stack");
      r.metadata = a.optional<std::string>("metadata");
      r.app_version = a.optional<std::string>("appVersion");
      r.platform = a.optional<std::string>("platform");
      db_utils::ErrorLogRepositoryPtr repo = ctx.error_log ? ctx.error_log() : nullptr;
      auto result = co_await log_client_error(repo, std::move(r));
      answer(inv.reply, result);
    });
    async("append_to_log_file", [](Invocation& inv, const auto&) -> runtime::Task<void> {
      Args a(inv);
      auto rel = a.required<std::string>("relPath");
      auto content = a.required<std::string>("content");
      auto result = co_await append_to_log_file(rel, content);
      answer(inv.reply, result);
    });
    return t;
  }();
  return table;
}

}  // namespace

// The names of all rows, sorted because the hash map yields them in no defined order. The list is
// built once, and its views point at the same literals as the table's keys.
const std::vector<std::string_view>& file_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, row] : rows()) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

// False means the name is not in the table; the invocation has then not been moved from, so the
// caller can still offer it elsewhere. True means the command was taken over, not that it
// succeeded: an asynchronous one may be answered only after this returns.
bool handle_file_command(Invocation&& invocation, const FileCommandContext& context) {
  auto it = rows().find(invocation.command);
  if (it == rows().end()) return false;
  const Row& row = it->second;
  if (row.sync) {
    try {
      row.sync(invocation, context);
    } catch (const ArgError& e) {
      invocation.reply.reject_text(e.text);
    }
    return true;
  }
  // From here on the parameter is moved from, so the code below reads the command name through
  // inv. The row stays valid because it lives in the static table.
  auto inv = std::make_shared<Invocation>(std::move(invocation));
  // Copied, as the caller's context is only borrowed and the task may run after this call has
  // returned.
  auto ctx = std::make_shared<FileCommandContext>(context);
  AsyncBody body = row.async;
  runtime::spawn(
      [inv, ctx, body]() -> runtime::Task<void> {
        // An ArgError thrown in the body surfaces at the co_await, long after the dispatcher's own
        // try could catch it, so the task needs its own handler. The text is copied out and the
        // rejection sent once the catch block has ended.
        std::optional<std::string> arg_error;
        try {
          co_await body(*inv, *ctx);
        } catch (const ArgError& e) {
          arg_error = e.text;
        }
        if (arg_error) inv->reply.reject_text(*arg_error);
      },
      std::string(inv->command));
  return true;
}

}  // namespace vantrel::file_commands
