// The command table's dispatch, on the headless host, with rows that exist only here.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/command_dispatch.hpp"
#include "error/serializable_error.hpp"
#include "headless/headless_app.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rows::app_handle;
using rows::arg;
using rows::params;
using rows::request;
using rows::row;
using rows::state;
using test_support::HeadlessApp;
using test_support::InvokeResult;

// A record argument decoded by the strict reader.
struct TopOffRequest {
  // Required on input: the default only fills the object until the reader has run, and a payload
  // without this member is refused.
  bool enabled = false;
  std::optional<std::int64_t> threshold;
  static Result<TopOffRequest> from_json(const runtime::json::Value& v, std::string_view path) {
    runtime::json::ObjectReader r(v, "TopOffRequest", path);
    TopOffRequest out;
    // An absent threshold leaves nullopt, while an absent enabled is an error. Neither call
    // returns early, so a failure comes out through finish below.
    r.required("enabled", out.enabled).optional("threshold", out.threshold);
    // Yields either the filled record or the reader's error, such as "missing field `enabled` in
    // struct TopOffRequest", which dispatch then wraps with the argument's key and the command.
    return std::move(r).finish(std::move(out));
  }
};

// State that the fixture registers with the builder, so the tests can watch the same object the
// command body changes.
struct Counter {
  std::atomic<int> value{0};
};
// Left out when the fixture registers its state, so a command that needs it is refused until a
// test adds it.
struct NeverRegistered {};

// A gate a slow async body waits on without blocking a runtime thread; the test opens it.
struct Gate {
  // Both flags must be true for slow_async to answer "opened": the test sets this one, and
  // fast_async sets the other when it runs.
  std::atomic<bool> open{false};
  std::atomic<bool> fast_ran{false};
};

// Written by command bodies and read by the test. The flags are atomic because bodies may run on a
// different thread from the test.
struct Probe {
  std::atomic<bool> sync_ran_on_loop{false};
  std::atomic<int> not_a_row_calls{0};
};

// Wraps a plain value as the successful result of an async body, so a row's lambda can return it
// without being a coroutine itself. The value is taken by value and therefore lives in the
// coroutine's frame after the lambda's own parameter is gone.
template <typename T>
runtime::Task<Result<T>> ready(T value) {
  co_return value;
}

// Builds the rows that the tests below call by name. The gate and the probe are captured as shared
// pointers, so a row keeps them alive. The coroutine lambdas reach their captures through the
// lambda object, so the rows must exist for as long as a body is running.
std::vector<CommandRow> test_rows(std::shared_ptr<Gate> gate, std::shared_ptr<Probe> probe) {
  using Texts = std::vector<std::string>;
  using Bytes = std::vector<std::uint8_t>;
  return {
      row<Mode::sync, ErrorForm::serializable>("echo_text", params(arg<std::string>("value")),
                                               [](std::string v) -> Result<std::string> { return v; }),
      row<Mode::sync, ErrorForm::serializable>(
          "echo_optional", params(arg<std::optional<std::string>>("value"), arg<std::optional<bool>>("flag")),
          [](std::optional<std::string> v, std::optional<bool> f) -> Result<json> {
            // Writes a missing value as null, so the reply shows whether the body got nullopt.
            // Absent and null arguments therefore give the same text.
            return json{{"value", v ? json(*v) : json(nullptr)}, {"flag", f ? json(*f) : json(nullptr)}};
          }),
      row<Mode::async, ErrorForm::serializable>("echo_i64", params(arg<std::int64_t>("n")),
                                                [](std::int64_t n) { return ready(n); }),
      row<Mode::async, ErrorForm::serializable>("echo_u32", params(arg<std::uint32_t>("n")),
                                                [](std::uint32_t n) { return ready(n); }),
      row<Mode::async, ErrorForm::serializable>("echo_i32", params(arg<std::optional<std::int32_t>>("n")),
                                                [](std::optional<std::int32_t> n) { return ready(n); }),
      row<Mode::async, ErrorForm::serializable>("echo_f32", params(arg<float>("x")),
                                                [](float x) { return ready(x); }),
      row<Mode::async, ErrorForm::serializable>("echo_f64", params(arg<double>("x")),
                                                [](double x) { return ready(x); }),
      row<Mode::sync, ErrorForm::serializable>("join_texts", params(arg<Texts>("paths")),
                                               [](Texts paths) -> Result<std::string> {
                                                 std::string out;
                                                 // The slash follows each item, so "a" and "b" give
                                                 // "a/b/" and an empty list gives an empty text.
                                                 for (auto& p : paths) out += p + "/";
                                                 return out;
                                               }),
      row<Mode::async, ErrorForm::serializable>("count_bytes", params(arg<Bytes>("audioData")),
                                                [](Bytes data) { return ready(data); }),
      row<Mode::async, ErrorForm::serializable>("take_record", params(arg<TopOffRequest>("request")),
                                                [](TopOffRequest r) {
                                                  return ready(json{{"enabled", r.enabled},
                                                                    {"threshold", r.threshold ? json(*r.threshold)
                                                                                              : json(nullptr)}});
                                                }),
      // Three arguments: the first failing one in this order is reported.
      row<Mode::async, ErrorForm::text>(
          "three_args", params(arg<std::string>("first"), arg<std::int64_t>("second"), arg<std::string>("third")),
          [](std::string, std::int64_t, std::string) -> runtime::Task<std::expected<std::nullptr_t, std::string>> {
            // A successful null pointer is answered as the JSON value null.
            co_return nullptr;
          }),
      row<Mode::sync, ErrorForm::none>("no_args", params(), [] { return std::string("ran"); }),
      row<Mode::sync, ErrorForm::none>("returns_nothing", params(), [] {}),
      // Body failures in each form and mode.
      row<Mode::async, ErrorForm::serializable>(
          "fail_serializable", params(), []() -> runtime::Task<Status> {
            // The reply puts the error's kind in front of this text: "Validation error: the body
            // refused", with the code VALIDATION_ERROR beside it.
            co_return fail(AppError::ValidationError("the body refused"));
          }),
      row<Mode::sync, ErrorForm::serializable>("fail_serializable_sync", params(), []() -> Status {
        return fail(AppError::NotFoundError("nothing here"));
      }),
      row<Mode::async, ErrorForm::text>("fail_text", params(),
                                        []() -> runtime::Task<std::expected<void, std::string>> {
                                          // In the text form the reply is this message alone as a
                                          // JSON string, without a code or details.
                                          co_return std::unexpected(std::string("plain message"));
                                        }),
      row<Mode::sync, ErrorForm::text>("fail_text_sync", params(), []() -> std::expected<bool, std::string> {
        return std::unexpected(std::string("plain sync message"));
      }),
      row<Mode::async, ErrorForm::serializable>("throws", params(), []() -> runtime::Task<Status> {
        // Thrown once the coroutine runs. Dispatch turns it into an INTERNAL_ERROR reply whose
        // message carries the exception's text.
        throw std::runtime_error("body blew up");
        // Never reached, but it is what makes the lambda a coroutine. Without it the exception
        // would leave the plain call instead of the task, and no task would be returned.
        co_return Status{};
      }),
      // Injected parameters.
      row<Mode::async, ErrorForm::serializable>(
          "needs_state", params(app_handle(), arg<std::string>("key"), state<NeverRegistered>("billingClient")),
          [](framework::AppHandle, std::string, std::shared_ptr<NeverRegistered>) -> runtime::Task<Status> {
            co_return Status{};
          }),
      row<Mode::sync, ErrorForm::serializable>("count", params(state<Counter>("counter"), app_handle()),
                                               [](std::shared_ptr<Counter> c, framework::AppHandle app) -> Result<int> {
                                                 // Fails the command if the injected handle is empty,
                                                 // so a successful count also shows that a usable
                                                 // handle was passed.
                                                 if (!app) return fail(AppError::InternalError("no handle"));
                                                 // Raises the registered object itself, so successive
                                                 // calls answer 1, then 2.
                                                 return ++c->value;
                                               }),
      // The raw-body command's checks.
      row<Mode::async, ErrorForm::serializable>("append_raw", params(request()),
                                                [](CommandRequest req) -> runtime::Task<Result<json>> {
                                                  auto raw = read_raw_file_append(req);
                                                  // The header and body checks report through this
                                                  // result. Returning the error unchanged keeps its
                                                  // code and message in the reply.
                                                  if (!raw) co_return fail(raw.error());
                                                  co_return json{{"path", raw->path},
                                                                 {"size", raw->body.bytes().size()}};
                                                }),
      // Sync runs inline on the delivering thread; async ones run concurrently.
      row<Mode::sync, ErrorForm::none>("sync_probe", params(app_handle()), [probe](framework::AppHandle app) {
        // Records which thread the body runs on; the test reads it after the reply has arrived.
        probe->sync_ran_on_loop = app.on_event_loop_thread();
        return true;
      }),
      row<Mode::async, ErrorForm::none>("slow_async", params(), [gate]() -> runtime::Task<std::string> {
        // Bounds the wait: if a test fails before opening the gate, the body still ends and
        // answers "never opened" instead of waiting forever.
        const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
        while (!gate->open && std::chrono::steady_clock::now() < hang) co_await runtime::sleep_for(1ms);
        // Looks at the flags again, because the loop may have ended through the time limit. It
        // also demands that fast_async ran while this body was waiting.
        co_return gate->open && gate->fast_ran ? "opened" : "never opened";
      }),
      row<Mode::async, ErrorForm::none>("fast_async", params(), [gate]() -> runtime::Task<std::string> {
        gate->fast_ran = true;
        co_return "fast";
      }),
      // A row whose name begins with "plugin:" is never reached: such names go to plug-ins.
      row<Mode::sync, ErrorForm::none>("plugin:shadow|run", params(), [probe] {
        // Counts calls that must not happen; the test expects this to stay at zero.
        ++probe->not_a_row_calls;
        return true;
      }),
  };
}

// Counts the error-log rows the logging tasks hand to the writer.
class ErrorLogRecorder {
 public:
  // Installs a writer that captures this, so the recorder must stay in place while it is
  // installed. There is one writer for the whole process, so two recorders at a time would
  // displace each other.
  ErrorLogRecorder() {
    error::set_error_log_writer([this](error::ErrorLogRow row) -> runtime::Task<void> {
      // The rows may arrive on other threads. The body does not suspend while it holds the lock,
      // so the lock is released on the thread that took it.
      std::lock_guard lock(mutex_);
      rows_.push_back(std::move(row));
      co_return;
    });
  }
  // Takes the writer out again, so later tests do not call into a destroyed recorder.
  ~ErrorLogRecorder() { error::set_error_log_writer({}); }
  // Waits for outstanding logging tasks, then hands over the rows and leaves the recorder empty. A
  // second call therefore returns just what was logged since the first.
  std::vector<error::ErrorLogRow> settle() {
    // Comes before the lock: the writer needs the same mutex, so waiting while holding it would
    // block the very tasks being waited for.
    EXPECT_TRUE(error::testing::wait_for_error_log_tasks(5s));
    std::lock_guard lock(mutex_);
    return std::exchange(rows_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<error::ErrorLogRow> rows_;
};

// Gives each test a fresh table of the rows above, with its own gate, probe and counter, on a
// headless app. Tests call commands through app_ and look at the shared objects to see what the
// bodies did.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = CommandTable::build(test_rows(gate_, probe_));
    // A failed ASSERT here ends SetUp, and googletest then skips the test body, so no test runs
    // with a null app_.
    ASSERT_TRUE(table) << table.error().display();
    table_ = *table;
    framework::Builder builder;
    // State and handler have to be given to the builder before it is moved into the app below.
    builder.manage(counter_);
    builder.invoke_handler(table_->handler());
    app_ = std::make_unique<HeadlessApp>(std::move(builder));
    ASSERT_TRUE(app_->ready());
  }
  // A slow body left waiting by a failed check ends with the test.
  void TearDown() override { gate_->open = true; }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  std::shared_ptr<const CommandTable> table_;
  // Declared last, so it is destroyed first, while the table and the objects its commands use
  // still exist.
  std::unique_ptr<HeadlessApp> app_;
};

// One call and its exact answer. For a refused call, expected is the error as JSON text, quotes
// included.
struct Case {
  std::string command;
  json payload;
  bool ok;
  std::string expected;  // the answer's JSON text
};

// googletest finds this function by the type's namespace and uses it in PrintToString, so a
// failing case is shown by command and payload.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " " << c.payload.dump(); }

// Goes through the JSON writer so that inner quotes are escaped as in a real reply: the text
// string "yes" comes out with backslashes before its quotes.
std::string quoted(const std::string& text) { return json(text).dump(); }

// Builds the expected answer for a bad argument. Key n, command echo_u32 and an inner message give
// "invalid args `n` for command `echo_u32`: " followed by that message.
std::string wrapped(std::string_view key, std::string_view command, const std::string& message) {
  return quoted("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + message);
}

TEST_F(Dispatch, AnswersEachCaseOfTheArgumentTable) {
  // In these braces a list of pairs that start with a text becomes a JSON object, and other lists
  // become arrays. An empty object is written json::object(), because empty braces would give
  // null. The smallest int64 is written as a subtraction, since its digits without the sign do not
  // fit a signed literal.
  const std::vector<Case> cases = {
      // Names match exactly.
      {"echo_text", {{"value", "hi"}}, true, R"("hi")"},
      {"Echo_text", {{"value", "hi"}}, false, quoted("Command Echo_text not found")},
      {"echo_text ", {{"value", "hi"}}, false, quoted("Command echo_text  not found")},
      {"echo", {{"value", "hi"}}, false, quoted("Command echo not found")},
      // Missing required key: the wrapper with key and command, then the inner message.
      {"echo_text", json::object(), false,
       wrapped("value", "echo_text", "command echo_text missing required key value")},
      {"join_texts", json::object(), false,
       wrapped("paths", "join_texts", "command join_texts missing required key paths")},
      {"join_texts", {{"paths", json::array()}}, true, R"("")"},
      {"join_texts", {{"paths", {"a", "b"}}}, true, R"("a/b/")"},
      {"join_texts", {{"paths", {"a", 1}}}, false,
       wrapped("paths", "join_texts", "invalid type: integer `1`, expected a string at index 1")},
      // A required text sent as null is a type error; extra members are ignored.
      {"echo_text", {{"value", nullptr}}, false, wrapped("value", "echo_text", "invalid type: null, expected a string")},
      {"echo_text", {{"value", 5}}, false, wrapped("value", "echo_text", "invalid type: integer `5`, expected a string")},
      {"echo_text", {{"value", "x"}, {"other", 1}}, true, R"("x")"},
      // Optional arguments: absent and null give the same.
      {"echo_optional", json::object(), true, R"({"flag":null,"value":null})"},
      {"echo_optional", {{"value", nullptr}, {"flag", nullptr}}, true, R"({"flag":null,"value":null})"},
      {"echo_optional", {{"value", "v"}, {"flag", false}}, true, R"({"flag":false,"value":"v"})"},
      {"echo_optional", {{"flag", "yes"}}, false,
       wrapped("flag", "echo_optional", "invalid type: string \"yes\", expected a boolean")},
      // A JSON array payload holds no keys.
      {"echo_text", json::array({"hi"}), false,
       wrapped("value", "echo_text", "command echo_text missing required key value")},
      {"echo_optional", json::array({"v", true}), true, R"({"flag":null,"value":null})"},
      {"echo_text", "hi", false, wrapped("value", "echo_text", "command echo_text missing required key value")},
      // Integers.
      {"echo_i64", {{"n", -9223372036854775807LL - 1}}, true, "-9223372036854775808"},
      {"echo_i64", {{"n", 9223372036854775807LL}}, true, "9223372036854775807"},
      {"echo_i64", {{"n", 9223372036854775808ULL}}, false,
       wrapped("n", "echo_i64", "invalid value: integer `9223372036854775808`, expected i64")},
      {"echo_i64", {{"n", 5.5}}, false, wrapped("n", "echo_i64", "invalid type: floating point `5.5`, expected i64")},
      {"echo_i64", {{"n", 5.0}}, false, wrapped("n", "echo_i64", "invalid type: floating point `5.0`, expected i64")},
      {"echo_i64", {{"n", -5}}, true, "-5"},
      {"echo_u32", {{"n", 4294967295ULL}}, true, "4294967295"},
      {"echo_u32", {{"n", 4294967296ULL}}, false,
       wrapped("n", "echo_u32", "invalid value: integer `4294967296`, expected u32")},
      {"echo_u32", {{"n", -1}}, false, wrapped("n", "echo_u32", "invalid value: integer `-1`, expected u32")},
      {"echo_u32", {{"n", 5.5}}, false, wrapped("n", "echo_u32", "invalid type: floating point `5.5`, expected u32")},
      {"echo_u32", {{"n", "5"}}, false, wrapped("n", "echo_u32", "invalid type: string \"5\", expected u32")},
      {"echo_i32", {{"n", 2147483647}}, true, "2147483647"},
      {"echo_i32", {{"n", -2147483648LL}}, true, "-2147483648"},
      {"echo_i32", {{"n", 2147483648LL}}, false,
       wrapped("n", "echo_i32", "invalid value: integer `2147483648`, expected i32")},
      {"echo_i32", {{"n", nullptr}}, true, "null"},
      // Floats take any number, integers included.
      {"echo_f64", {{"x", 5}}, true, "5.0"},
      {"echo_f64", {{"x", 5.0}}, true, "5.0"},
      {"echo_f64", {{"x", -0.25}}, true, "-0.25"},
      {"echo_f64", {{"x", true}}, false, wrapped("x", "echo_f64", "invalid type: boolean `true`, expected f64")},
      {"echo_f32", {{"x", 0.7}}, true, "0.7"},
      {"echo_f32", {{"x", 3}}, true, "3.0"},
      {"echo_f32", {{"x", json::array()}}, false, wrapped("x", "echo_f32", "invalid type: sequence, expected f32")},
      // Bytes: an array of integers 0 to 255.
      {"count_bytes", {{"audioData", {0, 1, 255}}}, true, "[0,1,255]"},
      {"count_bytes", {{"audioData", {0, 256}}}, false,
       wrapped("audioData", "count_bytes", "invalid value: integer `256`, expected u8 at index 1")},
      {"count_bytes", {{"audioData", {-1}}}, false,
       wrapped("audioData", "count_bytes", "invalid value: integer `-1`, expected u8 at index 0")},
      {"count_bytes", {{"audioData", "AAEC"}}, false,
       wrapped("audioData", "count_bytes", "invalid type: string \"AAEC\", expected a sequence")},
      // A record argument: its reader's messages.
      {"take_record", {{"request", {{"enabled", true}, {"threshold", 10}}}}, true, R"({"enabled":true,"threshold":10})"},
      {"take_record", {{"request", {{"threshold", 10}}}}, false,
       wrapped("request", "take_record", "missing field `enabled` in struct TopOffRequest")},
      {"take_record", {{"request", {{"enabled", true}, {"threshold", 1.5}}}}, false,
       wrapped("request", "take_record",
               "invalid type: floating point `1.5`, expected i64 for field `threshold` in struct TopOffRequest")},
      // The first failing argument in table order is reported.
      {"three_args", json::object(), false,
       wrapped("first", "three_args", "command three_args missing required key first")},
      {"three_args", {{"first", "a"}, {"third", 3}}, false,
       wrapped("second", "three_args", "command three_args missing required key second")},
      {"three_args", {{"first", "a"}, {"second", 2}, {"third", 3}}, false,
       wrapped("third", "three_args", "invalid type: integer `3`, expected a string")},
      {"three_args", {{"first", "a"}, {"second", 2}, {"third", "c"}}, true, "null"},
      {"no_args", {{"anything", 1}}, true, R"("ran")"},
      {"returns_nothing", json::object(), true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    InvokeResult r = app_->invoke(c.command, c.payload);
    // Stops at a call without an answer, since the remaining fields would have nothing to say
    // about it.
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.expected);
  }
}

// A bytes payload is stricter than a JSON payload without keys. With an array, echo_optional runs
// and sees two nulls; with bytes even its optional arguments are refused, and the first of them is
// reported.
TEST_F(Dispatch, RawBytesPayloadFailsEveryJsonArgumentButNotACommandWithout) {
  auto text = app_->invoke_raw("echo_text", {1, 2, 3});
  EXPECT_EQ(text.text, wrapped("value", "echo_text",
                               "command echo_text expected a value for key value but the IPC call used a bytes payload"));
  auto optional = app_->invoke_raw("echo_optional", {1});
  EXPECT_EQ(optional.text,
            wrapped("value", "echo_optional",
                    "command echo_optional expected a value for key value but the IPC call used a bytes payload"));
  // no_args does not look at the payload, so the kind of payload makes no difference to it.
  auto none = app_->invoke_raw("no_args", {1});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, R"("ran")");
}

// A call with both faults, no header and a JSON payload, is answered about the header, which fixes
// the order of the checks. Header names match without regard to case. A value holding a control
// byte, DEL or non-ASCII bytes is treated as missing, while a tab is accepted.
TEST_F(Dispatch, RawBodyCommandChecksTheHeaderFirstThenTheBody) {
  ErrorLogRecorder log;
  struct RawCase {
    const char* what;
    bool raw;
    framework::Headers headers;
    bool ok;
    std::string expected;
  };
  const std::string missing = R"({"code":"VALIDATION_ERROR","message":"Validation error: Missing x-file-path header","details":null})";
  const std::string not_raw = R"({"code":"VALIDATION_ERROR","message":"Validation error: Expected raw binary body","details":null})";
  // The literal with the control byte is written in two pieces because a hex escape takes in as
  // many hex digits as follow: in one piece, \x01 and b would become the single byte 0x1b.
  const std::vector<RawCase> cases = {
      {"JSON payload without the header fails on the header", false, {}, false, missing},
      {"raw body without the header", true, {}, false, missing},
      {"header holding a control byte", true, {{"x-file-path", std::string("a\x01" "b")}}, false, missing},
      {"header holding DEL", true, {{"x-file-path", "a\x7f"}}, false, missing},
      {"header holding UTF-8", true, {{"x-file-path", "/tmp/\xc3\xa9.bin"}}, false, missing},
      {"header with a JSON payload", false, {{"X-File-Path", "/tmp/a.bin"}}, false, not_raw},
      {"header with a tab and a raw body", true, {{"X-FILE-PATH", "/tmp/a\tb.bin"}}, true,
       R"({"path":"/tmp/a\tb.bin","size":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window label is passed so that the headers, the argument after it, can be given. The raw
    // body has four bytes, which is the size in the successful answer.
    auto r = c.raw ? app_->invoke_raw("append_raw", {1, 2, 3, 4}, c.headers)
                   : app_->invoke("append_raw", json::object(), "main", c.headers);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.expected);
  }
  // Seven cases ran and six were refused; the successful one adds no row.
  EXPECT_EQ(log.settle().size(), 6u);  // one row per SerializableError reply
}

// A row is logged when a command with the serializable form fails in its body, including by an
// exception. A missing argument and an unknown command are answered with plain text and log
// nothing, even though echo_text itself has the serializable form.
TEST_F(Dispatch, SerializableErrorRepliesWriteOneErrorLogRowTextRepliesNone) {
  ErrorLogRecorder log;
  struct FormCase {
    std::string command;
    std::string expected;
    std::size_t rows;
  };
  const std::vector<FormCase> cases = {
      {"fail_serializable",
       R"({"code":"VALIDATION_ERROR","message":"Validation error: the body refused","details":null})", 1},
      {"fail_serializable_sync", R"({"code":"NOT_FOUND_ERROR","message":"Not found: nothing here","details":null})",
       1},
      {"throws", R"({"code":"INTERNAL_ERROR","message":"Internal error: body blew up","details":null})", 1},
      {"fail_text", R"("plain message")", 0},
      {"fail_text_sync", R"("plain sync message")", 0},
      {"echo_text", wrapped("value", "echo_text", "command echo_text missing required key value"), 0},
      {"unknown_command", quoted("Command unknown_command not found"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Sent without arguments: the failing bodies take none, and for echo_text the missing value is
    // the failure wanted.
    auto r = app_->invoke(c.command);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.expected);
    // Settling inside the loop ties the rows to this command. Collected after the loop, they could
    // not be told apart by case.
    auto rows = log.settle();
    ASSERT_EQ(rows.size(), c.rows);
    // With no rows expected the vector is empty, so there is no first element to compare with the
    // reply.
    if (c.rows) {
      EXPECT_EQ(rows[0].error_type, r.error_code());
      EXPECT_EQ(rows[0].message, r.error_message());
    }
  }
}

// Parameters are taken in row order: handle, key, state. With the key present the missing state is
// reported; without it the missing key is reported, although the state is absent as well.
TEST_F(Dispatch, MissingInjectedStateIsAnsweredWithTheFrameworksText) {
  auto r = app_->invoke("needs_state", {{"key", "k"}});
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.ok);
  // The type name is the full one, including the anonymous namespace, because the message names
  // the C++ type and not only the field.
  EXPECT_EQ(r.error_text(), missing_state_message("vantrel::commands::(anonymous namespace)::NeverRegistered",
                                                  "billingClient", "needs_state"));
  // Arguments before the state are still taken first.
  auto missing_key = app_->invoke("needs_state");
  EXPECT_EQ(missing_key.text, wrapped("key", "needs_state", "command needs_state missing required key key"));
  // Once registered, the command runs.
  app_->handle().replace(std::make_shared<NeverRegistered>());
  // The state was added to a running app and the table was not rebuilt, so the state is looked up
  // when the command is called.
  EXPECT_TRUE(app_->invoke("needs_state", {{"key", "k"}}).ok);

  EXPECT_EQ(app_->invoke("count").text, "1");
  EXPECT_EQ(app_->invoke("count").text, "2");
  // The test's own pointer sees both increments, so the command worked on the object that was
  // registered and not on a copy.
  EXPECT_EQ(counter_->value, 2);
}

// answered_when_delivered tells whether the reply was already there when the handler returned. For
// a sync row it must be, both when the body ran and when an argument was refused.
TEST_F(Dispatch, SyncCommandsAnswerBeforeTheHandlerReturnsOnTheDeliveringThread) {
  auto sync = app_->invoke("sync_probe");
  EXPECT_TRUE(sync.ok);
  EXPECT_TRUE(sync.answered_when_delivered);
  EXPECT_TRUE(probe_->sync_ran_on_loop);
  // Argument errors of a sync command are answered inline too.
  EXPECT_TRUE(app_->invoke("echo_text").answered_when_delivered);
}

// slow_async starts first and cannot finish until the test opens the gate. A dispatch that ran
// async bodies one after another would keep fast_async from answering while the gate is shut.
TEST_F(Dispatch, AsyncCommandsRunConcurrentlyAndAnswerInTheOrderTheyFinish) {
  auto slow = app_->start_invoke("slow_async");
  // Waits for the delivery to be over; before that, answered_when_delivered would be false for any
  // command and the check below would show nothing.
  ASSERT_TRUE(test_support::eventually([&] { return app_->backend().call(slow)->delivered; }));
  auto slow_call = app_->backend().call(slow);
  EXPECT_FALSE(slow_call->answered_when_delivered);  // the handler returned before the body finished
  // The later command runs and answers while the first still waits.
  auto fast = app_->start_invoke("fast_async");
  auto fast_reply = app_->wait(fast);
  EXPECT_EQ(fast_reply.text, R"("fast")");
  // Just the fast reply has arrived, so the slow body is still waiting at this point.
  EXPECT_EQ(app_->backend().replies().size(), 1u);
  // Opened only after the fast reply is in. Opening it earlier would let the two bodies race and
  // leave the order of the replies to chance.
  gate_->open = true;
  auto slow_reply = app_->wait(slow);
  EXPECT_EQ(slow_reply.text, R"("opened")");
  auto replies = app_->backend().replies();
  // The replies are read by position next, so the test stops here if there are not exactly two.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].call_id, fast);
  EXPECT_EQ(replies[1].call_id, slow);
}

// The table does hold a row with this very name, so a not-found answer shows that the plugin:
// prefix is dealt with before the table is searched. The counter confirms that the body did not
// run.
TEST_F(Dispatch, PluginNamesNeverReachTheTable) {
  auto r = app_->invoke("plugin:shadow|run");
  EXPECT_EQ(r.text, quoted("Command plugin:shadow|run not found"));
  EXPECT_EQ(probe_->not_a_row_calls, 0);
}

// Names must be unique because a command is looked up by its name. Building fails as a whole and
// names the clash, rather than keeping one of the two rows.
TEST(CommandTableBuild, RefusesTwoRowsWithOneName) {
  std::vector<CommandRow> rows;
  // The local vector has the same name as the namespace. This compiles because the name in front
  // of :: is looked up among namespaces and types, which passes over the variable.
  rows.push_back(rows::row<Mode::sync, ErrorForm::none>("same", rows::params(), [] { return 1; }));
  rows.push_back(rows::row<Mode::sync, ErrorForm::none>("same", rows::params(), [] { return 2; }));
  auto table = CommandTable::build(std::move(rows));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "command same is in the command table twice");
}

// Reads back what a built table says about a row, without an app or a call.
TEST(CommandTableBuild, DescribesItsParameters) {
  std::vector<CommandRow> rows;
  rows.push_back(rows::row<Mode::async, ErrorForm::text>(
      "described", rows::params(rows::app_handle(), rows::arg<std::string>("path"),
                                rows::arg<std::optional<bool>>("overwrite"), rows::state<Counter>("counter")),
      [](framework::AppHandle, std::string, std::optional<bool>,
         std::shared_ptr<Counter>) -> runtime::Task<std::expected<void, std::string>> {
        co_return std::expected<void, std::string>{};
      }));
  auto table = CommandTable::build(std::move(rows));
  ASSERT_TRUE(table);
  // The pointer refers to a row inside the table, which is kept alive by the shared pointer in the
  // result. An unknown name gives null, and so does one that differs only in case.
  const CommandRow* row = (*table)->find("described");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mode, Mode::async);
  EXPECT_EQ(row->errors, ErrorForm::text);
  // Injected parameters are counted along with JSON ones, in the order the row lists them: handle,
  // path, overwrite, counter. The indexes below rely on this size.
  ASSERT_EQ(row->params.size(), 4u);
  EXPECT_EQ(row->params[0].kind, ParamInfo::Kind::app_handle);
  EXPECT_EQ(row->params[1].key, "path");
  EXPECT_FALSE(row->params[1].optional);
  // The row does not say this separately: it follows from the argument's type being a
  // std::optional.
  EXPECT_TRUE(row->params[2].optional);
  EXPECT_EQ(row->params[3].kind, ParamInfo::Kind::state);
  EXPECT_EQ((*table)->find("Described"), nullptr);
}

}  // namespace
}  // namespace vantrel::commands
