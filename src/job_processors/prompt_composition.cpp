/*
 * Chooses the system prompt template for a task and builds both prompts from it and the context.
 * The project's own database row comes first; the server is asked for its default only when there
 * is no such row. compose_prompt then fills the template, wraps the task text and estimates the
 * tokens of the finished prompts. A failed lookup or a blank template ends the composition with an
 * error, so no prompt is built without a template.
 */
#include "job_processors/prompt_composition.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "api_clients/client_slots.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "jobs/background_job_repository.hpp"
#include "job_processors/token_estimator.hpp"
#include "models/system_prompt.hpp"
#include "runtime/log.hpp"
#include "utils/hash_utils.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::job_processors {

namespace {

const log::Logger* logger() { return log::get("app::utils::unified_prompt_system"); }

struct ProjectPromptRow {
  std::string system_prompt;
};

// The project's own template: none when the table has no row for the project and task.
runtime::Task<Result<std::optional<ProjectPromptRow>>> read_project_prompt(db_utils::DbPool& pool,
                                                                           std::string project_hash,
                                                                           std::string task_type) {
  using Out = Result<std::optional<ProjectPromptRow>>;
  auto work = [project_hash, task_type](SQLite::Database& db) -> Out {
    // Declared outside the try block because the column readers below still need the statement on
    // its row after the block ends.
    std::optional<SQLite::Statement> query;
    bool found = false;
    try {
      query.emplace(db, "SELECT * FROM project_system_prompts WHERE project_hash = $1 AND task_type = $2");
      query->bind(1, project_hash);
      query->bind(2, task_type);
      found = query->executeStep();
    } catch (const std::exception& e) {
      return fail(AppError::DatabaseError(fmt::format("Failed to fetch project system prompt: {}", e.what())));
    }
    if (!found) return std::optional<ProjectPromptRow>();
    // Every column must read as its declared type, although only the prompt is used.
    auto text_column = [&](const char* name) -> Result<std::string> {
      SQLite::Column c = query->getColumn(name);
      if (!c.isText()) return fail(AppError::SqlError(fmt::format("column {} is not a text", name)));
      return c.getString();
    };
    auto integer_column = [&](const char* name) -> Status {
      SQLite::Column c = query->getColumn(name);
      if (!c.isInteger()) return fail(AppError::SqlError(fmt::format("column {} is not an integer", name)));
      return {};
    };
    for (const char* name : {"project_hash", "task_type"})
      if (auto r = text_column(name); !r) return fail(std::move(r).error());
    for (const char* name : {"is_custom", "created_at", "updated_at"})
      if (auto r = integer_column(name); !r) return fail(std::move(r).error());
    auto prompt = text_column("system_prompt");
    if (!prompt) return fail(std::move(prompt).error());
    return std::optional<ProjectPromptRow>(ProjectPromptRow{std::move(*prompt)});
  };
  co_return co_await pool.with_connection(std::move(work));
}

// The server's default template of the task type: none for a 404.
runtime::Task<Result<std::optional<std::string>>> fetch_default_prompt(framework::AppHandle app, std::string task_type) {
  // The slot stays in this coroutine's frame while the call below works with the raw pointer taken
  // from it.
  auto slot = app.try_state<api_clients::ServerProxyClientSlot>();
  auto client = co_await api_clients::get_server_proxy_client(slot.get());
  if (!client) co_return fail(std::move(client).error());
  logger()->info("Fetching default system prompt for task type '{}' from server", task_type);
  std::string url = (*client)->endpoint(std::string(kDefaultSystemPromptsEndpoint) + task_type);
  auto reply = co_await (*client)->authenticated_get_with_retry(std::move(url));
  if (!reply) co_return fail(std::move(reply).error());
  // Must come before the general status check, which would turn a 404 into an error. The empty
  // optional lets the caller name the missing task type in its own message.
  if (reply->status == 404) {
    logger()->info("No default system prompt found for task type '{}'", task_type);
    co_return std::optional<std::string>();
  }
  if (!reply->ok()) {
    logger()->error("Server default system prompt API error: {} - {}", reply->status, reply->body);
    co_return fail(api_clients::map_server_proxy_error(reply->status, reply->body));
  }
  auto parsed = models::DefaultSystemPrompt::parse(reply->body);
  if (!parsed)
    co_return fail(AppError::ServerProxyError(
        fmt::format("Failed to parse default system prompt response: {}", parsed.error().message())));
  logger()->info("Successfully fetched default system prompt for task type '{}'", task_type);
  co_return std::optional<std::string>(std::move(parsed->system_prompt));
}

}  // namespace

// An empty description still gives both tags, with an empty line between them.
std::string build_user_prompt(const std::string& task_description) { return "<task>\n" + task_description + "\n</task>"; }

runtime::Task<Result<std::pair<std::string, std::string>>> get_effective_system_prompt(
    const UnifiedPromptContext& context, framework::AppHandle app) {
  const std::string task_type(models::to_string(context.task_type));
  auto repository = app.try_state<jobs::BackgroundJobRepository>();
  if (!repository)
    co_return fail(AppError::InitializationError(
        "BackgroundJobRepository not available in app state. App initialization may be incomplete."));
  // Held in a local because read_project_prompt takes the pool by reference and must find it alive
  // until it ends.
  db_utils::DbPoolPtr pool = repository->pool();
  const std::string project_hash = utils::generate_project_hash(context.project_directory);

  std::string template_text;
  std::string source;
  // A database error stops here and does not fall back to the server default; only a lookup that
  // finds no row does.
  auto row = co_await read_project_prompt(*pool, project_hash, task_type);
  if (!row) co_return fail(std::move(row).error());
  if (*row) {
    template_text = std::move((*row)->system_prompt);
    source = "custom";
  } else {
    auto fetched = co_await fetch_default_prompt(app, task_type);
    if (!fetched) co_return fail(std::move(fetched).error());
    if (!*fetched)
      co_return fail(AppError::ConfigError(fmt::format("Missing required system prompt for task type '{}'", task_type)));
    template_text = std::move(**fetched);
    source = "default";
  }
  // This covers both sources: a project row holding only white space is an error and is not
  // replaced by the default.
  if (utils::trim_unicode_whitespace(template_text).empty())
    co_return fail(AppError::ConfigError(fmt::format("Resolved system prompt is empty for task type '{}'", task_type)));
  co_return std::make_pair(std::move(template_text), std::move(source));
}

// The estimates are made on the filled prompts, so inserted files and trees count, which they
// would not in the bare template. The context is passed by reference and must outlive the task.
runtime::Task<Result<ComposedPrompt>> UnifiedPromptProcessor::compose_prompt(const UnifiedPromptContext& context,
                                                                            framework::AppHandle app) {
  auto chosen = co_await get_effective_system_prompt(context, app);
  if (!chosen) co_return fail(std::move(chosen).error());
  ComposedPrompt out;
  // Reads the chosen template, so it has to run before that string is moved into the result below.
  out.system_prompt = process_template(chosen->first, context);
  out.user_prompt = build_user_prompt(context.task_description);
  // The fallback name serves the token estimates only; process_template sees the context's own
  // model_name and treats a missing one as having no value.
  const std::string model = context.model_name.value_or("gpt-4");
  const std::uint32_t system_tokens = estimate_tokens(out.system_prompt, model);
  const std::uint32_t user_tokens = estimate_tokens(out.user_prompt, model);
  out.estimated_system_tokens = system_tokens;
  out.estimated_user_tokens = user_tokens;
  // The two estimates are added as they are: 1200 system and 300 user tokens give 1500.
  out.estimated_total_tokens = system_tokens + user_tokens;
  // Lists the optional parts set in the context, whether or not the template has a placeholder for
  // them.
  out.context_sections = get_context_sections_used(context);
  out.system_prompt_template = std::move(chosen->first);
  out.system_prompt_source = std::move(chosen->second);
  co_return out;
}

}  // namespace vantrel::job_processors
