/*
 * Runs an application on a thread of its own against a headless backend, while the test's thread
 * plays the page. The constructor starts the run and waits for it to be ready. An invoke then
 * hands a call to the backend, gets an id and waits for the reply to that id, which to_result
 * turns into an InvokeResult; page events travel the same way as plugin commands. Both threads
 * share the backend, and the run's result is read only after the thread is joined.
 */
#include "headless_app.hpp"

namespace vantrel::test_support {

namespace {

// Without a reply this returns early, with just the id and, if the call is on record, its delivery
// flag filled in; `answered` is what tells a missing answer from an error.
InvokeResult to_result(std::optional<framework::headless::ReplyRecord> reply,
                       std::optional<framework::headless::CallRecord> call, std::uint64_t id) {
  InvokeResult out;
  out.call_id = id;
  if (call) out.answered_when_delivered = call->answered_when_delivered;
  if (!reply) return out;
  out.answered = true;
  out.ok = reply->ok;
  out.text = reply->value;
  // A reply that is not valid JSON throws here, out of the wait. The ordered type keeps object
  // keys in the order they were sent.
  out.value = nlohmann::ordered_json::parse(reply->value);
  return out;
}

}  // namespace

// Looks only at the shape of the value, not at `ok`, so a successful string reply is returned too.
// Errors sent as objects give an empty string here and are read with the two accessors below.
std::string InvokeResult::error_text() const { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string InvokeResult::error_code() const {
  // The key is checked first because operator[] on a const object must not be given a missing key.
  return value.is_object() && value.contains("code") && value["code"].is_string() ? value["code"].get<std::string>()
                                                                                   : std::string();
}

std::string InvokeResult::error_message() const {
  return value.is_object() && value.contains("message") && value["message"].is_string()
             ? value["message"].get<std::string>()
             : std::string();
}

HeadlessApp::HeadlessApp(framework::Builder builder, HeadlessOptions options)
    : options_(std::move(options)),
      handle_(builder.handle()),
      backend_(std::make_shared<framework::headless::HeadlessBackend>()) {
  framework::RunContext context;
  context.identifier = "com.vantrel.test";
  context.windows = options_.windows;
  if (context.windows.empty()) {
    framework::WindowSpec main;
    main.label = "main";
    main.title = "Vantrel";
    context.windows.push_back(main);
  }
  context.access_check = options_.access_check;
  // The builder and context are moved into the thread, so nothing after this may use them; the
  // handle was taken from the builder beforehand.
  thread_ = std::thread([this, builder = std::move(builder), context = std::move(context)]() mutable {
    run_result_ = builder.run(std::move(context), backend_);
  });
  // The outcome is stored, not acted on here.
  ready_ = backend_->wait_until_ready(options_.timeout);
}

HeadlessApp::~HeadlessApp() {
  // The exit request comes before the join, which would otherwise wait for a run nobody ends. The
  // thread writes to this object, so it must finish before the members go; it is no longer
  // joinable if wait_for_exit got there first.
  backend_->exit(0);
  if (thread_.joinable()) thread_.join();
}

std::uint64_t HeadlessApp::start_invoke(std::string_view command, nlohmann::json payload, std::string_view window,
                                        framework::Headers headers) {
  return backend_->invoke(std::string(window), std::string(command),
                          framework::InvokeBody::from_json(std::move(payload)), std::move(headers));
}

InvokeResult HeadlessApp::wait(std::uint64_t call_id) { return wait(call_id, options_.timeout); }

InvokeResult HeadlessApp::wait(std::uint64_t call_id, std::chrono::milliseconds timeout) {
  auto reply = backend_->wait_for_reply(call_id, timeout);
  // The call record is fetched after the wait, so it shows the state once the reply came or the
  // time ran out.
  return to_result(std::move(reply), backend_->call(call_id), call_id);
}

InvokeResult HeadlessApp::invoke(std::string_view command, nlohmann::json payload, std::string_view window,
                                 framework::Headers headers) {
  return wait(start_invoke(command, std::move(payload), window, std::move(headers)));
}

InvokeResult HeadlessApp::invoke_raw(std::string_view command, std::vector<std::uint8_t> body,
                                     framework::Headers headers, std::string_view window) {
  auto id = backend_->invoke(std::string(window), std::string(command),
                             framework::InvokeBody::from_bytes(std::move(body)), std::move(headers));
  return wait(id);
}

InvokeResult HeadlessApp::page_emit(std::string_view window, std::string_view event, nlohmann::json payload) {
  return invoke("plugin:event|emit", {{"event", std::string(event)}, {"payload", std::move(payload)}}, window);
}

InvokeResult HeadlessApp::page_emit_to(std::string_view window, std::string_view target, std::string_view event,
                                       nlohmann::json payload) {
  return invoke("plugin:event|emit_to",
                {{"target", std::string(target)}, {"event", std::string(event)}, {"payload", std::move(payload)}},
                window);
}

std::optional<int> HeadlessApp::wait_for_exit(std::chrono::milliseconds timeout) {
  // On a timeout the thread is left unjoined, so a test can wait again or leave the rest to the
  // destructor.
  if (!backend_->wait_until_ended(timeout)) return std::nullopt;
  if (thread_.joinable()) thread_.join();
  // Two checks: that the run left a result, and that this result holds an exit code. Failing
  // either gives nullopt, the same as a timeout.
  if (run_result_ && *run_result_) return **run_result_;
  return std::nullopt;
}

}  // namespace vantrel::test_support
