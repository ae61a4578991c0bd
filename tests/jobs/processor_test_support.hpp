/*
 * Gives each test an application whose managed state the processors and the prompt composition
 * read, and builds the metadata, JSON bodies and stream events that tests script. SetUp registers
 * the shared objects, then creates the clients from the token manager, the HTTP client and the
 * server address, so those must exist before fill_slots runs. The fixture keeps shared pointers to
 * what it registers, so when a test swaps the client in a slot the running code sees the change.
 * The free builder functions return plain values and touch no state.
 */
#pragma once
// A headless application with everything the model-calling processors read from the state: a real
// database (job, session and settings repositories, file lock manager), the runtime AI
// configuration in its cache, a signed-in token, and a real ServerProxyClient for the fake server
// in the server-proxy and ApiClient slots (the ApiClient slot can be left empty).

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ai_config/config_cache.hpp"
#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "fake_server.hpp"
#include "job_test_support.hpp"
#include "jobs/job_model.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/hash_utils.hpp"

namespace vantrel::jobs::testing {

using Json = nlohmann::json;

// A configuration that passes the start-up checks, with a model for every text task.
inline Json processor_config() {
  auto model = [](std::string id) {
    return Json{{"id", id},           {"name", id},           {"provider", "p"},
                {"providerName", "P"}, {"description", nullptr}, {"contextWindow", 128000},
                {"priceInputPerMillion", "1"}, {"priceOutputPerMillion", "2"}};
  };
  // The temperature is the same for all tasks, while the token limit is set per task; tests
  // compare both with the request on the wire.
  auto task = [](std::string model, int max_tokens) {
    return Json{{"model", model}, {"maxTokens", max_tokens}, {"temperature", 0.5}};
  };
  // Tasks refer to models by id, so each id used here is also listed under one of the providers
  // below. A new task model needs an entry in both places.
  return Json{{"tasks",
               {{"video_analysis", task("google/gemini", 4096)},
                {"text_improvement", task("openai/gpt-4o", 1000)},
                {"task_refinement", task("anthropic/claude-3", 2000)},
                {"generic_llm_stream", task("openai/gpt-4o", 1000)}}},
              {"providers",
               Json::array({Json{{"provider", {{"code", "google"}, {"name", "Google"}}},
                                 {"models", Json::array({model("google/gemini")})}},
                            Json{{"provider", {{"code", "openai"}, {"name", "OpenAI"}}},
                                 {"models", Json::array({model("openai/gpt-4o")})}},
                            Json{{"provider", {{"code", "anthropic"}, {"name", "Anthropic"}}},
                                 {"models", Json::array({model("anthropic/claude-3")})}}})},
              {"maxConcurrentJobs", 4},
              {"codexCli", nullptr}};
}

// The payload is a type tag beside its data, and the tag must fit the task type given to insert,
// as the other processors reject a TextImprovement payload. The text is escaped by dump, so quotes
// and line breaks may be passed as they are.
inline std::string text_improvement_metadata(const std::string& text) {
  return Json{{"jobPayloadForWorker", {{"type", "TextImprovement"}, {"data", {{"textToImprove", text}, {"originalTranscriptionJobId", nullptr}}}}},
              {"taskData", Json::object()}}
      .dump();
}
// An empty file list is written as an empty array, not as null.
inline std::string task_refinement_metadata(const std::string& description, const std::vector<std::string>& files) {
  return Json{{"jobPayloadForWorker", {{"type", "TaskRefinement"}, {"data", {{"taskDescription", description}, {"relevantFiles", files}}}}},
              {"taskData", Json::object()}}
      .dump();
}
// The optional fields are present but null, so a job built this way has no system prompt of its
// own.
inline std::string generic_stream_metadata(const std::string& prompt) {
  return Json{{"jobPayloadForWorker",
               {{"type", "GenericLlmStream"}, {"data", {{"promptText", prompt}, {"systemPrompt", nullptr}, {"metadata", nullptr}}}}},
              {"taskData", Json::object()}}
      .dump();
}

// SSE helpers for scripted streams.
inline std::string sse_started(const std::string& id = "req-1") {
  // The id is pasted in without JSON escaping, so it must not contain quotes or backslashes. The
  // blank line at the end is what completes an event.
  return "event: stream_started\ndata: {\"requestId\":\"" + id + "\"}\n\n";
}
inline std::string sse_content(const std::string& text) {
  // Content events have no event name, unlike the start, usage and completion events. The dump
  // turns line breaks in the text into escapes, which keeps the data on one line as SSE needs.
  Json chunk = {{"id", "gen-1"}, {"model", "m"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}
inline std::string sse_usage(int in, int out, double cost) {
  // The total is derived, so 12 in and 3 out give 15. The cost is sent as an estimate; the final
  // one comes with sse_completed.
  Json u = {{"requestId", "req-1"}, {"tokensInput", in}, {"tokensOutput", out}, {"tokensTotal", in + out},
            {"estimatedCost", cost}, {"isFinal", true}};
  return "event: usage_update\ndata: " + u.dump() + "\n\n";
}
// Cache read comes before cache write, the reverse of the order in which the result tests list
// them.
inline std::string sse_completed(int in, int out, double cost, int cache_read = 0, int cache_write = 0) {
  Json c = {{"requestId", "req-1"}, {"finalCost", cost}, {"tokensInput", in}, {"tokensOutput", out},
            {"cacheReadTokens", cache_read}, {"cacheWriteTokens", cache_write}};
  return "event: stream_completed\ndata: " + c.dump() + "\n\n";
}
inline std::string chat_answer(const std::string& text, std::optional<double> cost = 0.0002) {
  // Fixed counts, 30 + 7 = 37, which tests expect literally in the result.
  Json usage = {{"promptTokens", 30}, {"completionTokens", 7}, {"totalTokens", 37}};
  // Without a cost the key is left out altogether, which is different from a cost of 0.
  if (cost) usage["cost"] = *cost;
  Json answer = {{"id", "gen-1"},
                 {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}, {"index", 0}, {"finish_reason", "stop"}}})},
                 {"created", 1700000000},
                 {"model", "m"},
                 {"object", "chat.completion"},
                 {"usage", usage}};
  return answer.dump();
}
// The text goes in unchecked, so a test can also serve a blank prompt or one with placeholders.
inline std::string default_prompt(const std::string& task, const std::string& text) {
  return Json{{"id", "p-" + task}, {"taskType", task}, {"systemPrompt", text}, {"description", nullptr},
              {"version", "1"}, {"createdAt", 0}, {"updatedAt", 0}}
      .dump();
}

// Base fixture for tests that need the managed state, the fake server and the client slots
// together; derived fixtures add only their processors or contexts.
class ProcessorHost : public JobDatabase {
 protected:
  void SetUp() override {
    // Comes first because the directory, the database and the application used below belong to the
    // base fixture.
    JobDatabase::SetUp();
    project = dir.path() / "project";
    fs::create_directories(project);
    // The session s2 is the default of insert, and its directory is the project folder just
    // created.
    sql("INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) VALUES ('s2', "
        "'Refine session', '" + project.string() + "', 'h2', 0, 0)");
    shared_repo = std::make_shared<BackgroundJobRepository>(app.handle(), db.pool);
    auto h = app.handle();
    h.manage(db.pool);
    h.manage(shared_repo);
    h.manage(std::make_shared<db_utils::SessionRepository>(db.pool));
    h.manage(db.settings);
    h.manage(utils::FileLockManager::create());
    {
      // The inner block limits the guard's life, so the cache is unlocked again before it is
      // registered and read by other code.
      auto guard = cache->lock();
      ASSERT_TRUE(guard);
      guard->map()["runtime_ai_config"] = processor_config();
    }
    h.manage(cache);
    tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
    // The token is valid for an hour from now, so it does not run out during a test; a refresh is
    // provoked by scripting a 401.
    run(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
    app_state = std::make_shared<app_state::AppState>(
        std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
    app_state->set_server_url(server.base_url());
    h.manage(app_state);
    // Both slots are registered while still empty. Filling them afterwards works because the
    // application and the fixture share the same slot objects.
    h.manage(proxy_slot);
    h.manage(api_slot);
    fill_slots();
    // Every text task has a default prompt unless a test says otherwise.
    for (const char* task : {"text_improvement", "task_refinement", "generic_llm_stream"})
      server.set_fixed("GET", std::string("/api/system-prompts/defaults/") + task,
                       fake_server::Reply::json(200, default_prompt(task, std::string("You help with ") + task + ".")));
  }

  void TearDown() override {
    // The clients go first: a pooled connection still open would hold up the fake server's stop.
    run(proxy_slot->replace(nullptr));
    run(api_slot->replace(nullptr));
    JobDatabase::TearDown();
  }

  void fill_slots() {
    auth::RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = app_state->client();
    auto state = app_state;
    // Captures a copy of the shared pointer instead of the fixture, so the callback keeps the
    // state alive for as long as a client holds it, and the address is looked up at each call.
    ctx.server_url = [state] { return state->get_server_url(); };
    auto client = std::make_shared<api_clients::ServerProxyClient>(server.base_url(), ctx);
    run(proxy_slot->replace(client));
    // The routed client wraps the same proxy client, so both slots send to the same server with
    // the same tokens.
    run(api_slot->replace(std::make_shared<api_clients::RoutedApiClient>(client)));
  }
  // The proxy slot is left alone, so code that asks it directly still finds a client.
  void empty_api_slot() { run(api_slot->replace(nullptr)); }

  void insert(const std::string& id, const std::string& task_type, const std::string& metadata,
              const std::string& session = "s2", const std::string& status = "queued") {
    // Values are bound, so metadata full of quotes needs no escaping. The prompt is a literal in
    // the statement, which makes metadata parameter 5 although it is the sixth column.
    SQLite::Database conn = connect();
    SQLite::Statement q(conn,
                        "INSERT INTO background_jobs (id, session_id, task_type, status, prompt, metadata, created_at) "
                        "VALUES (?, ?, ?, ?, 'prompt', ?, ?)");
    q.bind(1, id);
    q.bind(2, session);
    q.bind(3, task_type);
    q.bind(4, status);
    q.bind(5, metadata);
    q.bind(6, static_cast<std::int64_t>(1'700'000'000'000));
    q.exec();
  }

  // The row must exist: the lookup gives a result around an optional, and both are dereferenced
  // here. A function that returns a value cannot use ASSERT, so a missing row is recorded but does
  // not stop the code.
  Job job_of(const std::string& id) {
    auto row = run(shared_repo->get_job_by_id(id));
    EXPECT_TRUE(row && *row);
    auto job = convert_db_job_to_job(**row);
    EXPECT_TRUE(job.has_value()) << job.error().display();
    return *job;
  }

  void project_prompt(const std::string& directory, const std::string& task, const std::string& text) {
    SQLite::Database conn = connect();
    // A second call for the same directory and task replaces the first template, which lets one
    // test go from a good template to a blank one.
    SQLite::Statement q(conn, "INSERT OR REPLACE INTO project_system_prompts (project_hash, task_type, system_prompt, "
                              "is_custom, created_at, updated_at) VALUES (?, ?, ?, 1, 0, 0)");
    q.bind(1, utils::generate_project_hash(directory));
    q.bind(2, task);
    q.bind(3, text);
    q.exec();
  }

  void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps line ends as given, and the temporary stream closes at the end of the
    // statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary) << content;
  }

  // The JSON body of the n-th chat request.
  Json chat_request(std::size_t n = 0) {
    auto requests = server.requests("/api/llm/chat/completions");
    // The index starts at 0. When fewer requests were logged, a null value comes back instead of
    // an access past the end.
    if (requests.size() <= n) return Json();
    return Json::parse(requests[n].body);
  }

  fs::path project;
  // Declared before the client holders below, so it is destroyed after them.
  fake_server::FakeServer server;
  std::shared_ptr<BackgroundJobRepository> shared_repo;
  std::shared_ptr<ai_config::ConfigCache> cache = std::make_shared<ai_config::ConfigCache>();
  std::shared_ptr<auth::TokenManager> tokens;
  std::shared_ptr<app_state::AppState> app_state;
  std::shared_ptr<api_clients::ServerProxyClientSlot> proxy_slot = std::make_shared<api_clients::ServerProxyClientSlot>();
  std::shared_ptr<api_clients::ApiClientSlot> api_slot = std::make_shared<api_clients::ApiClientSlot>();
};

}  // namespace vantrel::jobs::testing
