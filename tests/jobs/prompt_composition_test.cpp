// Prompt composition against the fake server and a real project_system_prompts table: the
// project's own template first, else the server's default (with one refresh after a 401), the
// failures of each step, the user prompt and the estimates.

#include <gtest/gtest.h>

#include "api_clients/server_error.hpp"
#include "job_processors/prompt_composition.hpp"
#include "job_processors/token_estimator.hpp"
#include "processor_test_support.hpp"

namespace vantrel::jobs::testing {
namespace {

using fake_server::Reply;
using job_processors::ComposedPrompt;
using job_processors::UnifiedPromptContext;
using job_processors::UnifiedPromptProcessor;

// Calls compose_prompt directly, with a context in place of a job row. A test prepares the source
// of the template, either a row in the project table or replies scripted for this path, and then
// checks the filled text, the reported source or the error. The request count shows whether the
// server was asked at all, which separates an own template or a failed table read from the
// fallback to the default.
constexpr const char* kDefaults = "/api/system-prompts/defaults/task_refinement";

class PromptComposition : public ProcessorHost {
 protected:
  // Fills only the directory, the description and the task type. Optional parts such as model
  // name, session name and files stay unset, so each test adds just what it examines.
  UnifiedPromptContext context() {
    UnifiedPromptContext c;
    c.project_directory = project.string();
    c.task_description = "Fix the bug";
    c.task_type = models::TaskType::TaskRefinement;
    return c;
  }
  Result<ComposedPrompt> compose(const UnifiedPromptContext& c) {
    return run(UnifiedPromptProcessor::compose_prompt(c, app.handle()));
  }
};

TEST_F(PromptComposition, TheServerDefaultAfterTheStatusItAnswers) {
  // The template holds a placeholder, so a success shows both the fetch and the filling:
  // {{TASK_TYPE}} becomes task_refinement, while the reported template keeps its braces.
  const std::string default_body = default_prompt("task_refinement", "Default for {{TASK_TYPE}}.");
  const std::string error_body = R"({"error_type":"internal_error","message":"boom"})";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<std::string> system_prompt;  // none: the composition fails with `error`
    std::optional<AppError> error;
    // Requests to the defaults path alone; the token refresh is counted separately.
    std::size_t requests;
    bool refreshes = false;  // the token is renewed between two sends
  };
  // The 500 and 401 errors are computed with the same mapping function from status and body, so
  // the rows require that composition passes both through unchanged. In the 401 rows the second
  // reply decides: 200 gives the prompt, another 401 the mapped error, each after exactly one
  // refresh and two requests.
  const std::vector<Case> cases = {
      {"200", {Reply::json(200, default_body)}, "Default for task_refinement.", {}, 1},
      {"404", {Reply::json(404, "{}")}, {}, AppError::ConfigError("Missing required system prompt for task type 'task_refinement'"), 1},
      {"500", {Reply::json(500, error_body)}, {}, api_clients::map_server_proxy_error(500, error_body), 1},
      {"401 then 200", {Reply::json(401, "{}"), Reply::json(200, default_body)}, "Default for task_refinement.", {}, 2, true},
      {"401 twice", {Reply::json(401, "{}"), Reply::json(401, "{}")}, {}, api_clients::map_server_proxy_error(401, "{}"), 2, true},
      {"not a prompt", {Reply::json(200, R"({"systemPrompt":1})")}, {}, AppError::ServerProxyError(""), 1},
      {"blank prompt", {Reply::json(200, default_prompt("task_refinement", " \n "))}, {},
       AppError::ConfigError("Resolved system prompt is empty for task type 'task_refinement'"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts and log are both cleared, so that a reply left unused by one case cannot answer the
    // next and the counts start from zero.
    server.clear_scripts();
    server.clear_log();
    for (const Reply& r : c.replies) server.enqueue("GET", kDefaults, r);
    auto composed = compose(context());
    EXPECT_EQ(server.request_count(kDefaults), c.requests);
    EXPECT_EQ(server.request_count("/api/auth0/refresh-app-token"), c.refreshes ? 1u : 0u);
    if (c.system_prompt) {
      ASSERT_TRUE(composed) << composed.error().display();
      EXPECT_EQ(composed->system_prompt, *c.system_prompt);
      EXPECT_EQ(composed->system_prompt_template, "Default for {{TASK_TYPE}}.");
      EXPECT_EQ(composed->system_prompt_source, "default");
      // The last request is the one that succeeded; after a 401 that is the send with the renewed
      // token.
      auto sent = server.requests(kDefaults).back();
      EXPECT_EQ(sent.header("X-Title"), "Vantrel Desktop");
      EXPECT_TRUE(sent.bearer().has_value());
    } else {
      ASSERT_FALSE(composed);
      EXPECT_EQ(composed.error().kind(), c.error->kind());
      // The rest of this message is the parser's own wording, so only the kind and the prefix are
      // compared, and the empty message in the table is never used.
      if (std::string_view(c.name) == "not a prompt")
        EXPECT_TRUE(composed.error().message().starts_with("Failed to parse default system prompt response: "))
            << composed.error().message();
      else
        EXPECT_EQ(composed.error(), *c.error);
    }
  }
}

TEST_F(PromptComposition, TheProjectsOwnTemplateWinsAndABlankOneFails) {
  // This text uses another placeholder than the server's default, so the filled result alone tells
  // which template was taken.
  project_prompt(project.string(), "task_refinement", "Custom for {{SESSION_NAME}}");
  UnifiedPromptContext c = context();
  c.session_name = "S";
  auto composed = compose(c);
  ASSERT_TRUE(composed) << composed.error().display();
  EXPECT_EQ(composed->system_prompt, "Custom for S");
  EXPECT_EQ(composed->system_prompt_source, "custom");
  // The project's template is found first and the server is not contacted, not even to compare.
  EXPECT_EQ(server.request_count(kDefaults), 0u);

  // The directory text is hashed as given: a trailing slash is another project.
  UnifiedPromptContext slash = context();
  slash.project_directory += "/";
  auto other = compose(slash);
  ASSERT_TRUE(other);
  // No row matches the hash of the longer text, so the fixed default reply from SetUp is used.
  EXPECT_EQ(other->system_prompt_source, "default");

  // A blank project template fails although the server has a default.
  project_prompt(project.string(), "task_refinement", "   ");
  // Uses the same context as the first call, so only the replaced row can cause the different
  // outcome.
  auto blank = compose(c);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), AppError::ConfigError("Resolved system prompt is empty for task type 'task_refinement'"));
}

TEST_F(PromptComposition, AProjectRowThatCannotBeReadFailsWithoutAskingTheServer) {
  // The column is_custom gets the text 'yes' where project_prompt writes the number 1, so the row
  // matches but cannot be read.
  sql("INSERT INTO project_system_prompts (project_hash, task_type, system_prompt, is_custom, created_at, updated_at) "
      "VALUES ('" + utils::generate_project_hash(project.string()) + "', 'task_refinement', 'x', 'yes', 0, 0)");
  auto composed = compose(context());
  ASSERT_FALSE(composed);
  EXPECT_EQ(composed.error().kind(), ErrorKind::SqlError);
  // An unreadable row is not treated as a missing one; falling back to the default would hide that
  // the project has its own template.
  EXPECT_EQ(server.request_count(kDefaults), 0u);
}

TEST_F(PromptComposition, WithoutAServerClientTheClientErrorIsTheAnswer) {
  // The ApiClient slot still holds its client, so this error shows that the default prompt is
  // fetched through the proxy slot. There is no project row, so the fetch cannot be avoided.
  run(proxy_slot->replace(nullptr));
  auto composed = compose(context());
  ASSERT_FALSE(composed);
  EXPECT_EQ(composed.error(), AppError::InitializationError("API client not initialized. Please select a server region and log in."));
}

TEST_F(PromptComposition, UserPromptSectionsAndEstimates) {
  UnifiedPromptContext c = context();
  c.task_description = "";
  // Present but empty. The section is still listed as used, although the user prompt gets no file
  // block.
  c.file_contents = job_processors::FileContents{};
  auto composed = compose(c);
  ASSERT_TRUE(composed) << composed.error().display();
  // An empty description leaves its line between the tags, hence the two line feeds.
  EXPECT_EQ(composed->user_prompt, "<task>\n\n</task>");
  EXPECT_EQ(composed->context_sections, std::vector<std::string>{"file_contents"});
  // The context names no model, so the estimates are made for "gpt-4".
  EXPECT_EQ(composed->estimated_user_tokens, job_processors::estimate_tokens("<task>\n\n</task>", "gpt-4"));
  EXPECT_GT(*composed->estimated_user_tokens, 0u);
  EXPECT_EQ(composed->estimated_system_tokens, job_processors::estimate_tokens(composed->system_prompt, "gpt-4"));
  // The total is the plain sum of the two parts, with nothing added for the message format.
  EXPECT_EQ(*composed->estimated_total_tokens, *composed->estimated_system_tokens + *composed->estimated_user_tokens);

  c.model_name = "gpt-4o";
  // Text with characters of several bytes, so the estimate must be made on the whole prompt
  // exactly as composed.
  c.task_description = "Ünïcode tâsk 日本語";
  auto with_model = compose(c);
  ASSERT_TRUE(with_model);
  // Once the context names a model, that name replaces "gpt-4" in the estimate.
  EXPECT_EQ(with_model->estimated_user_tokens, job_processors::estimate_tokens(with_model->user_prompt, "gpt-4o"));
}

}  // namespace
}  // namespace vantrel::jobs::testing
