/*
 * Sends a piece of text to the server's chat completions endpoint with a system prompt and an
 * instruction, and returns the rewritten text. vantrel_refine_text_entry settles the server
 * address and the model settings first, then hands send_renewing_once two callbacks that share
 * body_text: before_send loads the prompt and fills it, the request builder reads it. The builder
 * therefore relies on before_send having run. The answer goes through
 * extract_refined_text_from_response, which accepts several response shapes, and a successful
 * answer without text gives back the input instead of an error.
 */
#include "dictation/refinement.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ai_config/system_prompt_cache.hpp"
#include "api_clients/http_client.hpp"
#include "api_clients/renewing_send.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "app_state/app_state.hpp"
#include "auth/server_url.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::dictation {
namespace {

namespace rj = runtime::json;
using Json = nlohmann::json;
using api_clients::HttpRequest;

constexpr std::string_view kLogTarget = "app::commands::vantrel_text_commands";
const log::Logger* logger() { return log::get(kLogTarget); }

constexpr std::string_view kNotAuthenticated = "Not authenticated. Please log in and try again.";

std::string trim(std::string_view s) { return std::string(utils::trim_unicode_whitespace(s)); }

// The type check must come first: get_ref throws when the value is not a string. A string of
// whitespace alone counts as none, so callers go on to their next choice.
std::optional<std::string> non_empty_trimmed(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t = trim(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

const std::string_view kBuiltInRefinementPrompt =
    "Fix grammatical errors in the user's text. Nothing else.\n\nRequirements:\n- Preserve the original "
    "meaning, tone, "
    "and intent.\n- Keep structure and wording as close as possible.\n- Do not add new information.\n- Do "
    "not remove "
    "factual content.\n\nReturn only the corrected text.";

// A variable that is blank or not valid UTF-8 counts as unset, so the caller's next fallback
// applies. The value comes back trimmed.
std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utils::is_valid_utf8(value)) return std::nullopt;
  std::string t = trim(value);
  if (t.empty()) return std::nullopt;
  return t;
}

// The limit counts UTF-8 characters, not bytes, so a cut never splits one. With max_chars 2, the
// text "aéb" (4 bytes) reaches index 3 with count 2 and gives "aé...". A text of exactly max_chars
// characters comes back whole, without the dots.
std::string truncate_json_for_error(const Json& value, std::size_t max_chars) {
  std::string text = rj::to_text(value);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; any other byte begins one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return text.substr(0, i) + "...";
      ++count;
    }
  }
  return text;
}

// Recurses through strings, arrays and objects and returns the first text found, or none for
// numbers, booleans, null and blank strings. Only arrays combine several texts: ["a", " ",
// {"text": "b"}] gives "a" and "b" joined by one newline, the blank element leaving no empty line.
std::optional<std::string> extract_text_from_content_value(const Json& value) {
  if (value.is_string()) return non_empty_trimmed(value);
  if (value.is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& element : value) {
      auto part = extract_text_from_content_value(element);
      if (!part) continue;
      std::string t = trim(*part);
      if (t.empty()) continue;
      if (any) joined += "\n";
      joined += *part;
      any = true;
    }
    if (!any) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    // "text" may be a plain string or an object that holds the string under "value": {"text":
    // {"value": "hi"}} gives "hi". When neither has text, the keys below are still tried.
    if (auto it = value.find("text"); it != value.end()) {
      if (auto t = non_empty_trimmed(*it)) return t;
      if (it->is_object())
        if (auto v = it->find("value"); v != it->end())
          if (auto t = non_empty_trimmed(*v)) return t;
    }
    if (auto it = value.find("output_text"); it != value.end())
      if (auto t = non_empty_trimmed(*it)) return t;
    if (auto it = value.find("refusal"); it != value.end())
      if (auto t = non_empty_trimmed(*it)) return t;
    // These keys may hold a string, an array or another object, hence the recursion. The first key
    // that yields text wins; the others are not added to it.
    for (const char* key : {"content", "parts", "output"})
      if (auto it = value.find(key); it != value.end())
        if (auto t = extract_text_from_content_value(*it)) return t;
  }
  return std::nullopt;
}

std::optional<std::string> extract_refined_text_from_response(const Json& response) {
  // The order is the priority. A place that exists but holds no text does not end the search: with
  // {"message": {"content": null, "output_text": "Hi"}} in the first choice, the first pointer
  // finds null and the second, on the whole message, gives "Hi".
  static const char* const kPointers[] = {"/choices/0/message/content",
                                          "/choices/0/message",
                                          "/choices/0/text",
                                          "/output_text",
                                          "/output",
                                          "/candidates/0/content/parts",
                                          "/content"};
  for (const char* pointer : kPointers) {
    Json::json_pointer ptr(pointer);
    const Json* found = nullptr;
    // A lookup that throws on an unexpected shape counts as a missing place, so the remaining
    // pointers are still tried.
    try {
      if (response.contains(ptr)) found = &response.at(ptr);
    } catch (const Json::exception&) {
      found = nullptr;
    }
    if (!found) continue;
    if (auto text = extract_text_from_content_value(*found)) {
      std::string t = trim(*text);
      if (!t.empty()) return t;
    }
  }
  return std::nullopt;
}

// Has no failure result: a missing cache, a failed load, an absent prompt and a blank prompt each
// log a warning and give the built-in prompt, so refinement goes on without the server's prompt.
runtime::Task<std::string> load_transcript_refinement_system_prompt(framework::AppHandle app) {
  auto cache = app.try_state<ai_config::SystemPromptCacheService>();
  if (!cache) {
    logger()->warn(
        "SystemPromptCacheService is not initialized, using built-in fallback prompt for transcript "
        "refinement");
    co_return std::string(kBuiltInRefinementPrompt);
  }
  auto prompt = co_await cache->get_fresh_system_prompt(std::string(kRefinementTaskType));
  if (!prompt) {
    logger()->warn("Failed to load system prompt 'transcript_refinement': {}. Using built-in fallback",
                   prompt.error().display());
    co_return std::string(kBuiltInRefinementPrompt);
  }
  // The result has two layers: the outer one reports a failed load, the inner one a load that
  // worked but found no prompt.
  if (!*prompt) {
    logger()->warn(
        "Default system prompt 'transcript_refinement' is missing on server, using built-in fallback");
    co_return std::string(kBuiltInRefinementPrompt);
  }
  std::string text = trim((*prompt)->system_prompt);
  if (text.empty()) {
    logger()->warn("Default system prompt 'transcript_refinement' is empty, using built-in fallback");
    co_return std::string(kBuiltInRefinementPrompt);
  }
  co_return text;
}

runtime::Task<Result<std::string>> vantrel_refine_text_entry(framework::AppHandle app,
                                                             std::shared_ptr<app_state::AppState> state,
                                                             std::shared_ptr<auth::TokenManager> tokens,
                                                             RefineArguments args) {
  const std::string text = trim(args.text);
  if (text.empty()) co_return fail(AppError::ValidationError("Text is required for refinement"));

  std::string base;
  // The first source that is set wins: the address selected in the state, then the two variables,
  // then the default. Only the variables' values pass through accepted_server_url here.
  if (auto selected = state->get_server_url())
    base = *selected;
  else if (auto env = env_string("VANTREL_SERVER_URL"))
    base = auth::accepted_server_url(*env, "VANTREL_SERVER_URL");
  else if (auto api = env_string("SERVER_API_URL"))
    base = auth::accepted_server_url(*api, "SERVER_API_URL");
  else
    base = std::string(auth::kDefaultServerUrl);

  auth::RefreshContext ctx;
  ctx.tokens = tokens;
  ctx.http = state->client();
  // Captures state by value, so the shared state stays alive after ctx is moved away, and reads
  // the address anew at each call.
  ctx.server_url = [state] { return state->get_server_url(); };

  while (base.ends_with('/')) base.pop_back();
  // The loop above has removed every trailing slash, so a base written with or without one gives
  // the same url.
  const std::string url = base + std::string(api_clients::kChatCompletionsEndpoint);
  std::string model;
  if (args.model)
    model = *args.model;
  else if (auto env = env_string("VANTREL_TEXT_MODEL"))
    model = *env;
  else
    model = std::string(kDefaultRefineModel);
  const float temperature = args.temperature.value_or(0.2f);
  const std::uint32_t max_tokens = args.max_tokens.value_or(512);
  std::string instruction = args.instruction ? trim(*args.instruction) : std::string();
  // A blank instruction is treated like a missing one.
  if (instruction.empty()) instruction = std::string(kDefaultRefineInstruction);

  // The system prompt is loaded once the token is ready, before the first send.
  std::string body_text;
  api_clients::RenewingSendOptions options;
  options.signed_out = kNotAuthenticated;
  options.signed_out_after_renewal = kNotAuthenticated;
  options.transport_error = [](const api_clients::HttpFailure& failure, bool) {
    // An insecure destination keeps its own error; other transport failures become an HttpError
    // with the failure's message.
    if (failure.kind == api_clients::HttpFailureKind::InsecureDestination) return failure.to_app_error();
    return AppError::HttpError(failure.message);
  };
  options.before_send = [&]() -> runtime::Task<Status> {
    // A filled body_text marks the work as done: if this runs again, the prompt is not reloaded
    // and the same body is sent.
    if (!body_text.empty()) co_return Status{};
    std::string system_prompt = co_await load_transcript_refinement_system_prompt(app);
    std::string user_message =
        fmt::format("Original text:\n{}\n\nRefinement instruction:\n{}", text, instruction);
    // A generic value: members in ascending key order when written.
    Json body = Json::object();
    body["max_tokens"] = max_tokens;
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", system_prompt}},
                                    Json{{"role", "user"}, {"content", user_message}}});
    body["model"] = model;
    body["stream"] = false;
    // Widening keeps the float's exact value, so the default 0.2f becomes about 0.200000003, not
    // 0.2.
    body["temperature"] = static_cast<double>(temperature);
    body_text = rj::to_text(body);
    co_return Status{};
  };
  // body_text is still empty here, so it must be captured by reference: the builder reads it when
  // called, after before_send has filled it. A copy would send an empty body.
  api_clients::RequestBuilder build = [&url, &body_text](const std::string& token) {
    HttpRequest request = HttpRequest::post(url);
    api_clients::with_server_headers(request, token, false);
    request.json(body_text);
    return request;
  };
  // The callbacks refer to locals of this coroutine, which stay alive in its frame while it waits
  // for the answer.
  auto sending = api_clients::send_renewing_once(api_clients::create_http_client(), std::move(ctx), std::move(build),
                                                 std::move(options));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  const std::uint16_t status = answer->response.status;
  auto value = rj::parse(answer->response.body);
  // A body that is not JSON is wrapped under "raw", a key the text search does not look at. With a
  // 2xx status it therefore leads to the original text; with another status it reaches the error
  // mapping.
  Json parsed = value ? std::move(*value) : Json{{"raw", answer->response.body}};
  if (status >= 200 && status < 300) {
    if (auto refined = extract_refined_text_from_response(parsed)) co_return std::move(*refined);
    logger()->warn("Refine response missing text content, returning original text unchanged. response={}",
                   truncate_json_for_error(parsed, 800));
    // This is the trimmed input, returned as a success.
    co_return text;
  }
  co_return fail(api_clients::map_server_proxy_error(status, rj::to_text(parsed)));
}

}  // namespace vantrel::dictation
