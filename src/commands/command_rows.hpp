#pragma once
// Declarative rows of the program's command table. A feature file declares one row per command
// next to its bodies and exposes them from one function:
//
//   std::vector<CommandRow> path_command_rows() {
//     using namespace rows;
//     return {
//         row<Mode::sync, ErrorForm::serializable>("path_join_command",
//             params(arg<std::vector<std::string>>("paths")), &path_join_command),
//         row<Mode::async, ErrorForm::text>("remux_video_command",
//             params(app_handle(), arg<std::string>("path")), &remux_video_command),
//         row<Mode::async, ErrorForm::serializable>("get_credit_details_command",
//             params(state<BillingClient>("billingClient")), &get_credit_details_command),
//     };
//   }
//
// and adds one line naming that function to the feature list in command_table.cpp.
//
// Parameters, taken in the order given (the first failure is the one answered):
//   arg<T>("camelKey")        a JSON argument; T = std::optional<U> makes it optional (a missing
//                             key and null are both absent)
//   state<T>("field")         the registered state object of type T, as std::shared_ptr<T>
//   app_handle("appHandle")   the framework::AppHandle
//   request()                 the whole request (headers and body), as CommandRequest
// JSON argument types: std::string, bool, std::int64_t, std::int32_t, std::uint32_t (and the other
// fixed-width integers), float, double, std::vector of these (bytes: std::vector<std::uint8_t>),
// runtime::json::Value, records with `static Result<T> from_json(const Value&, std::string_view)`,
// and any type with an ArgDecoder<T> specialisation.
//
// Bodies: sync rows take the parameter values and return R; async rows return runtime::Task<R>.
// A sync row runs on the thread that delivers the call, the event loop: its body must not wait
// for anything (a lock, the disk, a child process, the X server, D-Bus, the network). A command
// that can wait is an async row, its waits on the blocking pool.
// R by error form: serializable: Result<T> or Status; text: std::expected<T, std::string> (T may
// be void); none: T or void. T is written with runtime::json::encode; void and nullptr as null.
// A body that throws is answered with an InternalError in the row's error form.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "framework/invocation.hpp"
#include "runtime/json.hpp"
#include "runtime/task.hpp"

namespace vantrel::commands {

enum class Mode { sync, async };
enum class ErrorForm { serializable, text, none };

// What running a row gives the dispatcher.
struct Outcome {
  enum class Kind { success, reject_text, app_error };
  Kind kind = Kind::success;
  framework::ReplyValue value;    // success
  std::string text;               // reject_text: a JSON string reply
  std::optional<AppError> error;  // app_error: sent as a SerializableError object

  static Outcome success(framework::ReplyValue v) { return Outcome{Kind::success, std::move(v), {}, {}}; }
  static Outcome rejected(std::string t) { return Outcome{Kind::reject_text, nullptr, std::move(t), {}}; }
  static Outcome failed(AppError e) { return Outcome{Kind::app_error, nullptr, {}, std::move(e)}; }
};

// The whole request, for the command that reads its raw body and headers.
struct CommandRequest {
  framework::Headers headers;
  framework::InvokeBody body;
};

// A row's parameter as the row declares it, for checking the table against its command list.
struct ParamInfo {
  enum class Kind { json, state, app_handle, request };
  Kind kind;
  std::string key;  // json: the payload key; state: the field; app_handle: its key; request: empty
  bool optional = false;
  // json: the argument's type as the command list writes it ("text", "bool", "texts", "bytes",
  // "int64", "uint32", "int32", "float32", "float64", "json", "array of ..."), or the unqualified
  // name of a record type; state: the unqualified name of the state type; otherwise empty.
  std::string type;
};

struct CommandRow {
  std::string name;
  Mode mode = Mode::async;
  ErrorForm errors = ErrorForm::serializable;
  std::vector<ParamInfo> params;
  // Exactly one of the two is set, by mode. Neither throws: a body's exception becomes an
  // InternalError answered in the row's error form.
  std::function<Outcome(const framework::Invocation&)> run_sync;
  std::function<runtime::Task<Outcome>(framework::Invocation)> run_async;
};

// ---- argument texts ----

// "invalid args `{key}` for command `{command}`: {message}"
std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);
// The framework's text for an injected state object that is not registered: "state not managed for
// field `{field}` on command `{command}`: `{type}` must be registered with manage() before the
// command can run".
std::string missing_state_message(std::string_view type_name, std::string_view field, std::string_view command);

// ---- decoding one JSON argument ----

using ArgResult = std::expected<void, std::string>;

template <typename T, typename = void>
struct ArgDecoder;  // static std::expected<T, std::string> decode(const runtime::json::Value& v)

namespace detail {
// "vantrel::api_clients::BillingClient" -> "BillingClient" (template arguments are kept whole).
std::string unqualified_type_name(std::string_view name);

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// The written form of a JSON argument's type, as ParamInfo::type holds it.
template <typename T>
std::string written_type() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, runtime::json::Value>)
    return "json";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return "texts";
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
    return "bytes";
  else if constexpr (is_vector<T>::value)
    return "array of " + written_type<typename T::value_type>();
  else if constexpr (std::is_integral_v<T>)
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else
    return unqualified_type_name(framework::state_type_name<T>());
}

std::string invalid_type_text(const runtime::json::Value& got, std::string_view expected);
std::string invalid_value_text(const runtime::json::Value& got, std::string_view expected);
}  // namespace detail

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const runtime::json::Value& v) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type_text(v, "a string"));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const runtime::json::Value& v) {
    if (!v.is_boolean()) return std::unexpected(detail::invalid_type_text(v, "a boolean"));
    return v.get<bool>();
  }
};

template <typename T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> decode(const runtime::json::Value& v) {
    constexpr auto kName = runtime::json::integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(detail::invalid_value_text(v, kName));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      bool in_range;
      if constexpr (std::is_unsigned_v<T>)
        in_range = i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      else
        in_range = i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      if (!in_range) return std::unexpected(detail::invalid_value_text(v, kName));
      return static_cast<T>(i);
    }
    return std::unexpected(detail::invalid_type_text(v, kName));
  }
};

template <>
struct ArgDecoder<double> {
  static std::expected<double, std::string> decode(const runtime::json::Value& v) {
    if (!v.is_number()) return std::unexpected(detail::invalid_type_text(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct ArgDecoder<float> {
  static std::expected<float, std::string> decode(const runtime::json::Value& v) {
    if (!v.is_number()) return std::unexpected(detail::invalid_type_text(v, "f32"));
    return runtime::json::narrow_to_float(v.get<double>());
  }
};

template <>
struct ArgDecoder<runtime::json::Value> {
  static std::expected<runtime::json::Value, std::string> decode(const runtime::json::Value& v) { return v; }
};

template <typename T>
struct ArgDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const runtime::json::Value& v) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type_text(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto element = ArgDecoder<T>::decode(v[i]);
      if (!element) return std::unexpected(element.error() + " at index " + std::to_string(i));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

template <typename T>
struct ArgDecoder<T, std::enable_if_t<runtime::json::JsonRecord<T>>> {
  static std::expected<T, std::string> decode(const runtime::json::Value& v) {
    auto r = T::from_json(v, {});
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }
};

// ---- parameters ----

template <typename T>
struct JsonArg {
  using value_type = T;
  std::string key;
};
template <typename T>
struct StateParam {
  using value_type = std::shared_ptr<T>;
  std::string field;
};
struct AppHandleParam {
  using value_type = framework::AppHandle;
  std::string key;
};
struct RequestParam {
  using value_type = CommandRequest;
};

template <typename... P>
struct Params {
  std::tuple<P...> items;
};

namespace rows {

template <typename T>
JsonArg<T> arg(std::string key) {
  return JsonArg<T>{std::move(key)};
}
template <typename T>
StateParam<T> state(std::string field) {
  return StateParam<T>{std::move(field)};
}
inline AppHandleParam app_handle(std::string key = "appHandle") { return AppHandleParam{std::move(key)}; }
inline RequestParam request() { return RequestParam{}; }
template <typename... P>
Params<P...> params(P... p) {
  return Params<P...>{std::tuple<P...>(std::move(p)...)};
}

}  // namespace rows

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_state_param : std::false_type {};
template <typename T>
struct is_state_param<StateParam<T>> : std::true_type {};

template <typename T>
std::expected<T, std::string> take(const JsonArg<T>& p, const framework::Invocation& inv, const std::string& command) {
  if (inv.body.is_raw()) return std::unexpected(wrap_arg_error(p.key, command, bytes_payload_message(command, p.key)));
  const runtime::json::Value& payload = inv.body.json();
  const runtime::json::Value* value = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(p.key);
    if (it != payload.end()) value = &*it;
  }
  if constexpr (is_optional<T>::value) {
    using U = typename T::value_type;
    if (!value || value->is_null()) return T{};
    auto r = ArgDecoder<U>::decode(*value);
    if (!r) return std::unexpected(wrap_arg_error(p.key, command, r.error()));
    return T(std::move(*r));
  } else {
    if (!value) return std::unexpected(wrap_arg_error(p.key, command, missing_key_message(command, p.key)));
    auto r = ArgDecoder<T>::decode(*value);
    if (!r) return std::unexpected(wrap_arg_error(p.key, command, r.error()));
    return std::move(*r);
  }
}

template <typename T>
std::expected<std::shared_ptr<T>, std::string> take(const StateParam<T>& p, const framework::Invocation& inv,
                                                     const std::string& command) {
  auto object = inv.app.template try_state<T>();
  if (!object) return std::unexpected(missing_state_message(framework::state_type_name<T>(), p.field, command));
  return object;
}

inline std::expected<framework::AppHandle, std::string> take(const AppHandleParam&, const framework::Invocation& inv,
                                                             const std::string&) {
  return inv.app;
}

inline std::expected<CommandRequest, std::string> take(const RequestParam&, const framework::Invocation& inv,
                                                       const std::string&) {
  return CommandRequest{inv.headers, inv.body};
}

template <typename P>
ParamInfo info(const P& p) {
  if constexpr (std::is_same_v<P, AppHandleParam>) {
    return ParamInfo{ParamInfo::Kind::app_handle, p.key, false, {}};
  } else if constexpr (std::is_same_v<P, RequestParam>) {
    return ParamInfo{ParamInfo::Kind::request, {}, false, {}};
  } else if constexpr (is_state_param<P>::value) {
    return ParamInfo{ParamInfo::Kind::state, p.field, false,
                     unqualified_type_name(framework::state_type_name<typename P::value_type::element_type>())};
  } else {
    using T = typename P::value_type;
    if constexpr (is_optional<T>::value)
      return ParamInfo{ParamInfo::Kind::json, p.key, true, written_type<typename T::value_type>()};
    else
      return ParamInfo{ParamInfo::Kind::json, p.key, false, written_type<T>()};
  }
}

// Takes every parameter in order; the first failure's text, or the values.
template <typename... P, std::size_t... I>
std::expected<std::tuple<typename P::value_type...>, std::string> take_all(const std::tuple<P...>& params,
                                                                          const framework::Invocation& inv,
                                                                          const std::string& command,
                                                                          std::index_sequence<I...>) {
  std::tuple<std::optional<typename P::value_type>...> slots;
  std::optional<std::string> error;
  auto one = [&](auto index) {
    constexpr std::size_t k = decltype(index)::value;
    if (error) return;
    auto r = take(std::get<k>(params), inv, command);
    if (!r)
      error = std::move(r).error();
    else
      std::get<k>(slots).emplace(std::move(*r));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;
  if (error) return std::unexpected(std::move(*error));
  return std::tuple<typename P::value_type...>(std::move(*std::get<I>(slots))...);
}

// ---- results ----

template <typename T>
framework::ReplyValue encode_value(T&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
    return nullptr;
  else
    return runtime::json::encode(std::forward<T>(value));
}

template <ErrorForm E, typename R>
Outcome convert(R&& result) {
  using Raw = std::remove_cvref_t<R>;
  if constexpr (E == ErrorForm::none) {
    return Outcome::success(encode_value(std::forward<R>(result)));
  } else {
    using Error = typename Raw::error_type;
    using Value = typename Raw::value_type;
    if constexpr (E == ErrorForm::serializable)
      static_assert(std::is_same_v<Error, AppError>, "a row with SerializableError replies returns Result<T>");
    else
      static_assert(std::is_same_v<Error, std::string>, "a row with text replies returns std::expected<T, std::string>");
    if (!result) {
      if constexpr (E == ErrorForm::serializable)
        return Outcome::failed(std::move(result).error());
      else
        return Outcome::rejected(std::move(result).error());
    }
    if constexpr (std::is_void_v<Value>)
      return Outcome::success(nullptr);
    else
      return Outcome::success(encode_value(std::move(*result)));
  }
}

template <ErrorForm E>
Outcome exception_outcome(std::string_view what) {
  AppError error = AppError::InternalError(std::string(what));
  if constexpr (E == ErrorForm::serializable) return Outcome::failed(std::move(error));
  return Outcome::rejected(std::string(what));
}

template <ErrorForm E, typename F, typename Tuple>
Outcome call_sync(const F& body, Tuple&& values) {
  using R = decltype(std::apply(body, std::forward<Tuple>(values)));
  if constexpr (std::is_void_v<R>) {
    static_assert(E == ErrorForm::none, "a body that returns void is a row with ErrorForm::none");
    std::apply(body, std::forward<Tuple>(values));
    return Outcome::success(nullptr);
  } else {
    return convert<E>(std::apply(body, std::forward<Tuple>(values)));
  }
}

template <typename T>
struct task_value;
template <typename T>
struct task_value<runtime::Task<T>> {
  using type = T;
};

template <ErrorForm E, typename F, typename... P>
runtime::Task<Outcome> run_async(std::shared_ptr<const F> body, std::shared_ptr<const std::tuple<P...>> params,
                                 std::shared_ptr<const std::string> command, framework::Invocation inv) {
  std::optional<Outcome> outcome;
  try {
    auto values = take_all(*params, inv, *command, std::index_sequence_for<P...>{});
    if (!values) co_return Outcome::rejected(std::move(values).error());
    using TaskType = decltype(std::apply(*body, std::move(*values)));
    using R = typename task_value<TaskType>::type;
    if constexpr (std::is_void_v<R>) {
      static_assert(E == ErrorForm::none, "a body that returns Task<void> is a row with ErrorForm::none");
      co_await std::apply(*body, std::move(*values));
      outcome = Outcome::success(nullptr);
    } else {
      R result = co_await std::apply(*body, std::move(*values));
      outcome = convert<E>(std::move(result));
    }
  } catch (const std::exception& e) {
    outcome = exception_outcome<E>(e.what());
  } catch (...) {
    outcome = exception_outcome<E>("unknown exception");
  }
  co_return std::move(*outcome);
}

}  // namespace detail

namespace rows {

// One row: name, mode, error form, parameters in order, body.
template <Mode M, ErrorForm E, typename... P, typename F>
CommandRow row(std::string name, Params<P...> params, F body) {
  CommandRow out;
  out.name = std::move(name);
  out.mode = M;
  out.errors = E;
  std::apply([&](const auto&... p) { (out.params.push_back(detail::info(p)), ...); }, params.items);
  auto shared_params = std::make_shared<const std::tuple<P...>>(std::move(params.items));
  auto shared_body = std::make_shared<const F>(std::move(body));
  auto command = std::make_shared<const std::string>(out.name);
  if constexpr (M == Mode::sync) {
    out.run_sync = [shared_body, shared_params, command](const framework::Invocation& inv) -> Outcome {
      try {
        auto values = detail::take_all(*shared_params, inv, *command, std::index_sequence_for<P...>{});
        if (!values) return Outcome::rejected(std::move(values).error());
        return detail::call_sync<E>(*shared_body, std::move(*values));
      } catch (const std::exception& e) {
        return detail::exception_outcome<E>(e.what());
      } catch (...) {
        return detail::exception_outcome<E>("unknown exception");
      }
    };
  } else {
    out.run_async = [shared_body, shared_params, command](framework::Invocation inv) -> runtime::Task<Outcome> {
      return detail::run_async<E, F, P...>(shared_body, shared_params, command, std::move(inv));
    };
  }
  return out;
}

}  // namespace rows

// ---- the raw-body command ----

struct RawFileAppend {
  std::string path;           // the "x-file-path" header's value
  framework::InvokeBody body;  // raw bytes: body.bytes()
};

// The checks of the command that appends a raw body to a file, in their order: the header first
// (missing, or holding a byte other than a tab or visible ASCII: ValidationError "Missing
// x-file-path header"), then the body (JSON: ValidationError "Expected raw binary body").
Result<RawFileAppend> read_raw_file_append(const CommandRequest& request);

}  // namespace vantrel::commands
