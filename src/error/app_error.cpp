/*
 * Supplies the texts of the application error type: the name, code and prefix of each kind, the
 * display and debug forms, and builders for longer configuration messages. The kind texts come
 * from one constant table that is generated from the kind list and indexed by the enum value. The
 * builders assemble their message line by line and return it as a ConfigurationError, so callers
 * tell them apart by text and not by kind.
 */
#include "error/app_error.hpp"

#include <array>
#include <cstdio>

namespace vantrel::error {
namespace {

struct KindTexts {
  std::string_view name;
  std::string_view code;
  std::string_view prefix;
};

// Each entry of the kind list expands to one row, with the name taken from the identifier itself.
// Rows are found by position, so the list must keep the order of the enum values, counted from
// zero. More rows than kErrorKindCount would not compile.
constexpr std::array<KindTexts, kErrorKindCount> kKinds{{
#define VANTREL_ERROR_KIND_ROW(kind, code, prefix) {#kind, code, prefix},
    VANTREL_ERROR_KINDS(VANTREL_ERROR_KIND_ROW)
#undef VANTREL_ERROR_KIND_ROW
}};

// The index is not range-checked, so kind must be a declared enum value and not a number cast from
// elsewhere.
const KindTexts& texts(ErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::string joined_models(const std::vector<std::string>& models) {
  std::string joined = join(models);
  // Tests the joined text and not the list, so a list holding a single empty name also gives the
  // fallback wording.
  return joined.empty() ? std::string("No models available") : joined;
}

}  // namespace

// The three lookups return views of constant static text, which callers may keep without copying.
std::string_view kind_name(ErrorKind kind) noexcept { return texts(kind).name; }
std::string_view kind_code(ErrorKind kind) noexcept { return texts(kind).code; }
std::string_view kind_prefix(ErrorKind kind) noexcept { return texts(kind).prefix; }

std::string_view request_failure_name(RequestFailure kind) noexcept {
  switch (kind) {
    case RequestFailure::HttpStatus: return "http_status";
    case RequestFailure::Connect: return "connect";
    case RequestFailure::Timeout: return "timeout";
    case RequestFailure::Tls: return "tls";
    case RequestFailure::Transport: return "transport";
  }
  // Reached only by a value outside the listed cases, which is then named as a general transport
  // failure.
  return "transport";
}

std::string AppError::display() const {
  std::string out(kind_prefix(kind_));
  out += ": ";
  out += message_;
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Read as unsigned, since with a signed char the bytes of non-ASCII letters would be negative
  // and fall under the c < 0x20 test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Gives the kind's name with the quoted message in parentheses, where the display form uses the
// prefix and the raw message.
std::string AppError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += debug_quoted(message_);
  out += ')';
  return out;
}

AppError config_error_with_context(std::string_view title, std::string_view message,
                                   std::string_view suggestion, std::optional<std::string_view> context) {
  std::string text;
  text.append(title).append(" Error: ").append(message);
  // The context line appears only when a context is given; an empty but present one still adds its
  // label.
  if (context) text.append("\nContext: ").append(*context);
  text.append("\nSuggestion: ").append(suggestion);
  return AppError::ConfigurationError(std::move(text));
}

// An empty field list leaves the "Required fields: " line in place with nothing after it, unlike
// the model lists, which have a fallback text.
AppError missing_task_config_error(std::string_view task, const std::vector<std::string>& required_fields) {
  std::string text;
  text.append("Missing Task Configuration for '").append(task).append("'.\n");
  text.append("Required fields: ").append(join(required_fields)).append("\n");
  text.append("Suggestion: Add complete configuration for this task in the server settings including all required fields.");
  return AppError::ConfigurationError(std::move(text));
}

AppError model_not_available_error(std::string_view model, std::string_view task,
                                   const std::vector<std::string>& available_models) {
  std::string text;
  text.append("Model '").append(model).append("' is not available for task '").append(task).append("'.\n");
  text.append("This model is either not configured or not accessible.\n");
  text.append("Available models: ").append(joined_models(available_models)).append("\n");
  text.append("Suggestion: Either configure the missing model or update the task to use an available model.");
  return AppError::ConfigurationError(std::move(text));
}

// Values and range are inserted as given, without escaping. With a task the first line reads:
// Invalid Configuration Value for 'x' in task 'y'.
AppError invalid_config_value_error(std::string_view field, std::string_view current_value,
                                    std::string_view valid_range, std::optional<std::string_view> task) {
  std::string text;
  text.append("Invalid Configuration Value for '").append(field).append("'");
  if (task) text.append(" in task '").append(*task).append("'");
  text.append(".\n");
  text.append("Current value: ").append(current_value).append("\n");
  text.append("Valid range: ").append(valid_range).append("\n");
  text.append("Suggestion: Update the configuration to use a value within the valid range.");
  return AppError::ConfigurationError(std::move(text));
}

AppError missing_model_config_error(std::string_view task, const std::vector<std::string>& available_models) {
  std::string text;
  text.append("Missing Model Configuration for task '").append(task).append("'.\n");
  text.append("This task requires a valid model to be configured.\n");
  text.append("Available models: ").append(joined_models(available_models)).append("\n");
  text.append("Suggestion: Configure a model for this task in the server settings.");
  return AppError::ConfigurationError(std::move(text));
}

}  // namespace vantrel::error
