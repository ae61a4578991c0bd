#pragma once
// AppError: the one error type of the native side. A kind from a closed set and a message text.

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vantrel::error {

// X(kind, code sent to the page, display prefix), in declaration order.
#define VANTREL_ERROR_KINDS(X) \
  X(IoError, "IO_ERROR", "IO error") \
  X(JsonError, "JSON_ERROR", "JSON error") \
  X(DatabaseError, "DATABASE_ERROR", "Database error") \
  X(OpenRouterError, "OPENROUTER_ERROR", "OpenRouter API error") \
  X(ServerProxyError, "SERVER_PROXY_ERROR", "Server proxy error") \
  X(HttpError, "HTTP_ERROR", "HTTP client error") \
  X(FrameworkError, "FRAMEWORK_ERROR", "Framework error") \
  X(KeyringError, "KEYRING_ERROR", "Keyring error") \
  X(ConfigError, "CONFIG_ERROR", "Configuration error") \
  X(ConfigurationError, "CONFIGURATION_ERROR", "Configuration validation error") \
  X(InvalidTaskTypeError, "INVALID_TASK_TYPE_ERROR", "Invalid task type") \
  X(CacheValidationError, "CACHE_VALIDATION_ERROR", "Cache validation error") \
  X(JobError, "JOB_ERROR", "Job error") \
  X(FileSystemError, "FILE_SYSTEM_ERROR", "File system error") \
  X(ValidationError, "VALIDATION_ERROR", "Validation error") \
  X(InvalidPath, "INVALID_PATH_ERROR", "Invalid path") \
  X(NotFoundError, "NOT_FOUND_ERROR", "Not found") \
  X(AuthError, "AUTH_ERROR", "Authentication error") \
  X(SecurityError, "SECURITY_ERROR", "Security error") \
  X(InternalError, "INTERNAL_ERROR", "Internal error") \
  X(FileLockError, "FILE_LOCK_ERROR", "File lock error") \
  X(InitializationError, "INITIALIZATION_ERROR", "Initialization error") \
  X(ApplicationError, "APPLICATION_ERROR", "Application error") \
  X(SerializationError, "SERIALIZATION_ERROR", "Serialization error") \
  X(UpdaterError, "UPDATER_ERROR", "Updater error") \
  X(SqlError, "SQL_ERROR", "SQL error") \
  X(AccessDenied, "ACCESS_DENIED_ERROR", "Access denied") \
  X(BillingError, "BILLING_ERROR", "Billing error") \
  X(InvalidArgument, "INVALID_ARGUMENT_ERROR", "Invalid argument") \
  X(NetworkError, "NETWORK_ERROR", "Network error") \
  X(ExternalServiceError, "EXTERNAL_SERVICE_ERROR", "External service error") \
  X(InvalidResponse, "INVALID_RESPONSE_ERROR", "Invalid response") \
  X(StorageError, "STORAGE_ERROR", "Storage error") \
  X(TokenLimitExceededError, "TOKEN_LIMIT_EXCEEDED_ERROR", "Token limit exceeded") \
  X(PaymentFailed, "PAYMENT_FAILED", "Payment failed") \
  X(PaymentDeclined, "PAYMENT_DECLINED", "Payment declined") \
  X(PaymentAuthenticationRequired, "PAYMENT_AUTHENTICATION_REQUIRED", "Payment authentication required") \
  X(BillingExpired, "CUSTOMER_BILLING_EXPIRED", "Customer billing expired") \
  X(BillingCancelled, "CUSTOMER_BILLING_CANCELLED", "Customer billing cancelled") \
  X(CreditInsufficient, "CREDIT_INSUFFICIENT", "Insufficient credits") \
  X(CreditPurchaseRequired, "CREDIT_PURCHASE_REQUIRED", "Credit purchase required") \
  X(PaymentMethodRequired, "PAYMENT_METHOD_REQUIRED", "Payment method required") \
  X(BillingAddressRequired, "BILLING_ADDRESS_REQUIRED", "Billing address required") \
  X(BillingConflict, "CUSTOMER_BILLING_CONFLICT", "Customer billing conflict") \
  X(SpendingLimitExceeded, "SPENDING_LIMIT_EXCEEDED", "Spending limit exceeded") \
  X(InvoiceError, "INVOICE_ERROR", "Invoice error") \
  X(StripeError, "STRIPE_ERROR", "Stripe error") \
  X(CheckoutError, "CHECKOUT_ERROR", "Checkout error") \
  X(PaymentRequired, "PAYMENT_REQUIRED", "Payment required") \
  X(PaymentError, "PAYMENT_ERROR", "Payment error") \
  X(Unauthorized, "UNAUTHORIZED", "Unauthorized") \
  X(Forbidden, "FORBIDDEN", "Forbidden") \
  X(BadRequest, "BAD_REQUEST", "Bad request") \
  X(TooManyRequests, "TOO_MANY_REQUESTS", "Too many requests") \
  X(NotImplemented, "NOT_IMPLEMENTED", "Not implemented") \
  X(LockPoisoned, "LOCK_POISONED", "Lock poisoned") \
  X(TaskInitiationFailed, "TASK_INITIATION_FAILED", "Task initiation failed") \
  X(TaskFinalizationFailed, "TASK_FINALIZATION_FAILED", "Task finalization failed") \
  X(VideoAnalysisError, "VIDEO_ANALYSIS_ERROR", "Video analysis error") \
  X(TerminalError, "TERMINAL_ERROR", "Terminal error") \
  X(TerminalRecoveryError, "TERMINAL_RECOVERY_ERROR", "Terminal recovery error") \
  X(TerminalStateError, "TERMINAL_STATE_ERROR", "Terminal state error") \
  X(StreamError, "STREAM_ERROR", "Stream error") \
  X(TerminalPersistenceError, "TERMINAL_PERSISTENCE_ERROR", "Terminal persistence error") \
  X(TerminalSessionNotFound, "TERMINAL_SESSION_NOT_FOUND", "Terminal session not found") \
  X(TerminalAttachmentFailed, "TERMINAL_ATTACHMENT_FAILED", "Terminal attachment failed") \
  X(TerminalNoOutput, "TERMINAL_NO_OUTPUT", "Terminal no output") \
  X(Conflict, "CONFLICT", "Conflict") \
  X(Processing, "PROCESSING_ERROR", "Processing error")

enum class ErrorKind : std::uint8_t {
#define VANTREL_ERROR_KIND_ENUM(kind, code, prefix) kind,
  VANTREL_ERROR_KINDS(VANTREL_ERROR_KIND_ENUM)
#undef VANTREL_ERROR_KIND_ENUM
};

inline constexpr std::size_t kErrorKindCount = 0
#define VANTREL_ERROR_KIND_COUNT(kind, code, prefix) +1
    VANTREL_ERROR_KINDS(VANTREL_ERROR_KIND_COUNT)
#undef VANTREL_ERROR_KIND_COUNT
    ;

// The kind's own name ("IoError"), its wire code ("IO_ERROR") and its display prefix ("IO error").
std::string_view kind_name(ErrorKind kind) noexcept;
std::string_view kind_code(ErrorKind kind) noexcept;
std::string_view kind_prefix(ErrorKind kind) noexcept;

// A text in double quotes with quotes, backslashes and control characters escaped by a
// backslash ("a\nb" for a line feed), as debug texts show it.
std::string debug_quoted(std::string_view text);

// What a request to a server ran into, for an error that stands for one: the server answered
// with a status outside 200-299 (`status` holds it), or the request failed on the network before
// a whole answer came back. The page tells a refusal from a failure that may pass by this, never
// by the error's words.
enum class RequestFailure : std::uint8_t {
  HttpStatus,  // the server's answer; `status` is its code
  Connect,     // no connection: refused, unknown host, no route, the proxy unreachable
  Timeout,     // a connect or request time-out ran out
  Tls,         // the TLS handshake or the certificate check failed
  Transport,   // the connection broke: reset, closed without an answer, a body cut short
};

struct RequestCause {
  RequestFailure kind = RequestFailure::Transport;
  std::uint16_t status = 0;  // HttpStatus only; 0 otherwise

  static RequestCause http_status(std::uint16_t status) noexcept { return {RequestFailure::HttpStatus, status}; }
  static RequestCause network(RequestFailure kind) noexcept { return {kind, 0}; }

  friend bool operator==(const RequestCause&, const RequestCause&) = default;
};

// "http_status", "connect", "timeout", "tls", "transport": the names the page reads.
std::string_view request_failure_name(RequestFailure kind) noexcept;

class AppError {
 public:
  AppError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // One maker per kind: AppError::NotFoundError("session 7").
#define VANTREL_ERROR_KIND_MAKER(kind, code, prefix) \
  static AppError kind(std::string message) { return AppError(ErrorKind::kind, std::move(message)); }
  VANTREL_ERROR_KINDS(VANTREL_ERROR_KIND_MAKER)
#undef VANTREL_ERROR_KIND_MAKER

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::string_view code() const noexcept { return kind_code(kind_); }

  // The request failure this error stands for, when it stands for one (none for every error
  // that did not come from a request).
  const std::optional<RequestCause>& cause() const noexcept { return cause_; }
  AppError& with_cause(RequestCause cause) & {
    cause_ = cause;
    return *this;
  }
  AppError&& with_cause(RequestCause cause) && {
    cause_ = cause;
    return std::move(*this);
  }
  // Keeps the cause already set; sets this one otherwise.
  AppError&& with_cause_if_none(std::optional<RequestCause> cause) && {
    if (!cause_) cause_ = cause;
    return std::move(*this);
  }

  // "<prefix>: <message>", what logs and the page see.
  std::string display() const;
  // "<Kind>(\"<escaped message>\")", for log lines that print the structure.
  std::string debug() const;

  // The three automatic conversions from foreign failures; the message is the failure's own text.
  static AppError from_io(const std::exception& e) { return IoError(e.what()); }
  static AppError from_io(const std::error_code& ec) { return IoError(ec.message()); }
  static AppError from_sql(const std::exception& e) { return SqlError(e.what()); }
  static AppError from_json(const std::exception& e) { return JsonError(e.what()); }

  // Two errors are equal when their kind and message are: the cause says where an error came
  // from, not what it is.
  friend bool operator==(const AppError& a, const AppError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<RequestCause> cause_;
};

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// Builders of configuration-validation errors; each returns a ConfigurationError whose message
// has several lines joined by "\n".
AppError config_error_with_context(std::string_view title, std::string_view message,
                                   std::string_view suggestion,
                                   std::optional<std::string_view> context = std::nullopt);
AppError missing_task_config_error(std::string_view task, const std::vector<std::string>& required_fields);
AppError model_not_available_error(std::string_view model, std::string_view task,
                                   const std::vector<std::string>& available_models);
AppError invalid_config_value_error(std::string_view field, std::string_view current_value,
                                    std::string_view valid_range,
                                    std::optional<std::string_view> task = std::nullopt);
AppError missing_model_config_error(std::string_view task, const std::vector<std::string>& available_models);

}  // namespace vantrel::error

namespace vantrel {
using error::AppError;
using error::ErrorKind;
using error::RequestCause;
using error::RequestFailure;
using error::Result;
using error::Status;
}  // namespace vantrel
