/*
 * Pins the error type's public text: the name, wire code and prefix of each kind, the display and
 * debug forms built from them, and the messages of the configuration error builders. One table
 * drives the kind checks and relies on its rows standing in enum order. The later tests build
 * errors through named makers, conversions from foreign failures and builder functions, then
 * compare the results with exact strings. A change to any of these texts therefore has to be made
 * here as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace vantrel::error {
namespace {

// One expected row per kind; the loop below compares each column with the matching lookup function
// and with an error built from that kind.
struct KindRow {
  ErrorKind kind;
  const char* name;
  // Spelled out because it does not follow from the name by one rule: InvalidPath gives
  // INVALID_PATH_ERROR, PaymentFailed gives PAYMENT_FAILED, and BillingExpired gives
  // CUSTOMER_BILLING_EXPIRED.
  const char* code;
  // Display text without the colon. It can differ from the name in wording and order, as
  // CreditInsufficient becomes "Insufficient credits".
  const char* prefix;
};

// Declaration order, kind name, wire code and display prefix of every kind.
const KindRow kKindTable[] = {
    {ErrorKind::IoError, "IoError", "IO_ERROR", "IO error"},
    {ErrorKind::JsonError, "JsonError", "JSON_ERROR", "JSON error"},
    {ErrorKind::DatabaseError, "DatabaseError", "DATABASE_ERROR", "Database error"},
    {ErrorKind::OpenRouterError, "OpenRouterError", "OPENROUTER_ERROR", "OpenRouter API error"},
    {ErrorKind::ServerProxyError, "ServerProxyError", "SERVER_PROXY_ERROR", "Server proxy error"},
    {ErrorKind::HttpError, "HttpError", "HTTP_ERROR", "HTTP client error"},
    {ErrorKind::FrameworkError, "FrameworkError", "FRAMEWORK_ERROR", "Framework error"},
    {ErrorKind::KeyringError, "KeyringError", "KEYRING_ERROR", "Keyring error"},
    {ErrorKind::ConfigError, "ConfigError", "CONFIG_ERROR", "Configuration error"},
    {ErrorKind::ConfigurationError, "ConfigurationError", "CONFIGURATION_ERROR", "Configuration validation error"},
    {ErrorKind::InvalidTaskTypeError, "InvalidTaskTypeError", "INVALID_TASK_TYPE_ERROR", "Invalid task type"},
    {ErrorKind::CacheValidationError, "CacheValidationError", "CACHE_VALIDATION_ERROR", "Cache validation error"},
    {ErrorKind::JobError, "JobError", "JOB_ERROR", "Job error"},
    {ErrorKind::FileSystemError, "FileSystemError", "FILE_SYSTEM_ERROR", "File system error"},
    {ErrorKind::ValidationError, "ValidationError", "VALIDATION_ERROR", "Validation error"},
    {ErrorKind::InvalidPath, "InvalidPath", "INVALID_PATH_ERROR", "Invalid path"},
    {ErrorKind::NotFoundError, "NotFoundError", "NOT_FOUND_ERROR", "Not found"},
    {ErrorKind::AuthError, "AuthError", "AUTH_ERROR", "Authentication error"},
    {ErrorKind::SecurityError, "SecurityError", "SECURITY_ERROR", "Security error"},
    {ErrorKind::InternalError, "InternalError", "INTERNAL_ERROR", "Internal error"},
    {ErrorKind::FileLockError, "FileLockError", "FILE_LOCK_ERROR", "File lock error"},
    {ErrorKind::InitializationError, "InitializationError", "INITIALIZATION_ERROR", "Initialization error"},
    {ErrorKind::ApplicationError, "ApplicationError", "APPLICATION_ERROR", "Application error"},
    {ErrorKind::SerializationError, "SerializationError", "SERIALIZATION_ERROR", "Serialization error"},
    {ErrorKind::UpdaterError, "UpdaterError", "UPDATER_ERROR", "Updater error"},
    {ErrorKind::SqlError, "SqlError", "SQL_ERROR", "SQL error"},
    {ErrorKind::AccessDenied, "AccessDenied", "ACCESS_DENIED_ERROR", "Access denied"},
    {ErrorKind::BillingError, "BillingError", "BILLING_ERROR", "Billing error"},
    {ErrorKind::InvalidArgument, "InvalidArgument", "INVALID_ARGUMENT_ERROR", "Invalid argument"},
    {ErrorKind::NetworkError, "NetworkError", "NETWORK_ERROR", "Network error"},
    {ErrorKind::ExternalServiceError, "ExternalServiceError", "EXTERNAL_SERVICE_ERROR", "External service error"},
    {ErrorKind::InvalidResponse, "InvalidResponse", "INVALID_RESPONSE_ERROR", "Invalid response"},
    {ErrorKind::StorageError, "StorageError", "STORAGE_ERROR", "Storage error"},
    {ErrorKind::TokenLimitExceededError, "TokenLimitExceededError", "TOKEN_LIMIT_EXCEEDED_ERROR", "Token limit exceeded"},
    {ErrorKind::PaymentFailed, "PaymentFailed", "PAYMENT_FAILED", "Payment failed"},
    {ErrorKind::PaymentDeclined, "PaymentDeclined", "PAYMENT_DECLINED", "Payment declined"},
    {ErrorKind::PaymentAuthenticationRequired, "PaymentAuthenticationRequired", "PAYMENT_AUTHENTICATION_REQUIRED", "Payment authentication required"},
    {ErrorKind::BillingExpired, "BillingExpired", "CUSTOMER_BILLING_EXPIRED", "Customer billing expired"},
    {ErrorKind::BillingCancelled, "BillingCancelled", "CUSTOMER_BILLING_CANCELLED", "Customer billing cancelled"},
    {ErrorKind::CreditInsufficient, "CreditInsufficient", "CREDIT_INSUFFICIENT", "Insufficient credits"},
    {ErrorKind::CreditPurchaseRequired, "CreditPurchaseRequired", "CREDIT_PURCHASE_REQUIRED", "Credit purchase required"},
    {ErrorKind::PaymentMethodRequired, "PaymentMethodRequired", "PAYMENT_METHOD_REQUIRED", "Payment method required"},
    {ErrorKind::BillingAddressRequired, "BillingAddressRequired", "BILLING_ADDRESS_REQUIRED", "Billing address required"},
    {ErrorKind::BillingConflict, "BillingConflict", "CUSTOMER_BILLING_CONFLICT", "Customer billing conflict"},
    {ErrorKind::SpendingLimitExceeded, "SpendingLimitExceeded", "SPENDING_LIMIT_EXCEEDED", "Spending limit exceeded"},
    {ErrorKind::InvoiceError, "InvoiceError", "INVOICE_ERROR", "Invoice error"},
    {ErrorKind::StripeError, "StripeError", "STRIPE_ERROR", "Stripe error"},
    {ErrorKind::CheckoutError, "CheckoutError", "CHECKOUT_ERROR", "Checkout error"},
    {ErrorKind::PaymentRequired, "PaymentRequired", "PAYMENT_REQUIRED", "Payment required"},
    {ErrorKind::PaymentError, "PaymentError", "PAYMENT_ERROR", "Payment error"},
    {ErrorKind::Unauthorized, "Unauthorized", "UNAUTHORIZED", "Unauthorized"},
    {ErrorKind::Forbidden, "Forbidden", "FORBIDDEN", "Forbidden"},
    {ErrorKind::BadRequest, "BadRequest", "BAD_REQUEST", "Bad request"},
    {ErrorKind::TooManyRequests, "TooManyRequests", "TOO_MANY_REQUESTS", "Too many requests"},
    {ErrorKind::NotImplemented, "NotImplemented", "NOT_IMPLEMENTED", "Not implemented"},
    {ErrorKind::LockPoisoned, "LockPoisoned", "LOCK_POISONED", "Lock poisoned"},
    {ErrorKind::TaskInitiationFailed, "TaskInitiationFailed", "TASK_INITIATION_FAILED", "Task initiation failed"},
    {ErrorKind::TaskFinalizationFailed, "TaskFinalizationFailed", "TASK_FINALIZATION_FAILED", "Task finalization failed"},
    {ErrorKind::VideoAnalysisError, "VideoAnalysisError", "VIDEO_ANALYSIS_ERROR", "Video analysis error"},
    {ErrorKind::TerminalError, "TerminalError", "TERMINAL_ERROR", "Terminal error"},
    {ErrorKind::TerminalRecoveryError, "TerminalRecoveryError", "TERMINAL_RECOVERY_ERROR", "Terminal recovery error"},
    {ErrorKind::TerminalStateError, "TerminalStateError", "TERMINAL_STATE_ERROR", "Terminal state error"},
    {ErrorKind::StreamError, "StreamError", "STREAM_ERROR", "Stream error"},
    {ErrorKind::TerminalPersistenceError, "TerminalPersistenceError", "TERMINAL_PERSISTENCE_ERROR", "Terminal persistence error"},
    {ErrorKind::TerminalSessionNotFound, "TerminalSessionNotFound", "TERMINAL_SESSION_NOT_FOUND", "Terminal session not found"},
    {ErrorKind::TerminalAttachmentFailed, "TerminalAttachmentFailed", "TERMINAL_ATTACHMENT_FAILED", "Terminal attachment failed"},
    {ErrorKind::TerminalNoOutput, "TerminalNoOutput", "TERMINAL_NO_OUTPUT", "Terminal no output"},
    {ErrorKind::Conflict, "Conflict", "CONFLICT", "Conflict"},
    {ErrorKind::Processing, "Processing", "PROCESSING_ERROR", "Processing error"},
};

TEST(AppErrorKinds, TableOfAllKindsInDeclarationOrder) {
  // The loop is bounded by the table, so a kind that was added to the enum without a row would go
  // unnoticed there. Fixing both counts at 69 makes such an addition fail first; a new kind needs
  // its row and both numbers updated.
  ASSERT_EQ(std::size(kKindTable), 69u);
  ASSERT_EQ(kErrorKindCount, 69u);
  for (std::size_t i = 0; i < std::size(kKindTable); ++i) {
    const KindRow& row = kKindTable[i];
    SCOPED_TRACE(row.name);
    // Ties the row position to the enumerator value, counting from zero: InvalidPath is the
    // sixteenth row and must have the value 15. Inserting or moving a kind in the middle therefore
    // means moving its row too.
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(kind_name(row.kind), row.name);
    EXPECT_EQ(kind_code(row.kind), row.code);
    EXPECT_EQ(kind_prefix(row.kind), row.prefix);
    // Uses the general constructor, so kinds that no other test builds through a named maker are
    // covered as well.
    AppError e(row.kind, "boom");
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.message(), "boom");
    EXPECT_EQ(e.code(), row.code);
    // For the first row the display form is "IO error: boom" and the debug form is
    // IoError("boom"), so one uses the prefix and the other the kind name.
    EXPECT_EQ(e.display(), std::string(row.prefix) + ": boom");
    EXPECT_EQ(e.debug(), std::string(row.name) + "(\"boom\")");
  }
}

// Covers a selection of the makers, including close pairs such as ConfigError with
// ConfigurationError and SqlError with DatabaseError, where a mix-up would still compile and carry
// the right message.
TEST(AppErrorKinds, NamedMakersGiveTheirKind) {
  const std::pair<AppError, ErrorKind> cases[] = {
      {AppError::IoError("m"), ErrorKind::IoError},
      {AppError::JsonError("m"), ErrorKind::JsonError},
      {AppError::ConfigError("m"), ErrorKind::ConfigError},
      {AppError::ConfigurationError("m"), ErrorKind::ConfigurationError},
      {AppError::SqlError("m"), ErrorKind::SqlError},
      {AppError::DatabaseError("m"), ErrorKind::DatabaseError},
      {AppError::BillingConflict("m"), ErrorKind::BillingConflict},
      {AppError::Processing("m"), ErrorKind::Processing},
  };
  for (const auto& [e, kind] : cases) {
    // There is no scoped trace in this loop, so the expected kind's name is added to the failure
    // output to tell which row broke.
    EXPECT_EQ(e.kind(), kind) << kind_name(kind);
    EXPECT_EQ(e.message(), "m");
  }
}

TEST(AppErrorText, DisplayAndDebugForms) {
  struct Case {
    AppError error;
    std::string display;
    std::string debug;
  };
  // The row with a zero byte gives explicit lengths, because a string built from a plain literal
  // would stop at that byte. The message has 9 bytes (3 + 1 + 4 + 1), and the prefix with colon
  // and space adds 19, which makes 28. Changing either text means counting again.
  const Case cases[] = {
      {AppError::NotFoundError(""), "Not found: ", "NotFoundError(\"\")"},
      {AppError::JobError("line 1\nline 2"), "Job error: line 1\nline 2", "JobError(\"line 1\\nline 2\")"},
      {AppError::InternalError("say \"hi\" \\ there"), "Internal error: say \"hi\" \\ there",
       "InternalError(\"say \\\"hi\\\" \\\\ there\")"},
      {AppError::StreamError("tab\there\rcr"), "Stream error: tab\there\rcr", "StreamError(\"tab\\there\\rcr\")"},
      {AppError::HttpError(std::string("nul\0bell\x07", 9)), std::string("HTTP client error: nul\0bell\x07", 28),
       "HttpError(\"nul\\0bell\\u{7}\")"},
      {AppError::ValidationError("caf\xC3\xA9"), "Validation error: caf\xC3\xA9", "ValidationError(\"caf\xC3\xA9\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Each conversion must set the fitting kind and keep the source's text as the message, with
// nothing but the kind's prefix put before it.
TEST(AppErrorConversions, ForeignFailuresKeepTheirOwnText) {
  std::filesystem::filesystem_error fs_error("cannot open", std::filesystem::path("/nope"),
                                             std::make_error_code(std::errc::no_such_file_or_directory));
  AppError io = AppError::from_io(fs_error);
  EXPECT_EQ(io.kind(), ErrorKind::IoError);
  // The wording of what() is up to the standard library, so the expectation is built from the
  // exception itself instead of a fixed string.
  EXPECT_EQ(io.display(), std::string("IO error: ") + fs_error.what());

  // A bare error code carries no path or custom text, so its message() is all that the second
  // from_io overload can show. That wording varies by platform as well.
  auto ec = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(AppError::from_io(ec).display(), "IO error: " + ec.message());

  try {
    // An object key must be quoted, so the parser throws at "oops" and the variable is never read.
    [[maybe_unused]] auto v = nlohmann::json::parse("{oops");
    // Reached if the parser accepts the text. It ends the test at once, so the SQL checks further
    // down are then skipped.
    FAIL() << "parse should have thrown";
  } catch (const nlohmann::json::exception& e) {
    AppError json = AppError::from_json(e);
    EXPECT_EQ(json.kind(), ErrorKind::JsonError);
    EXPECT_EQ(json.display(), std::string("JSON error: ") + e.what());
  }

  // A runtime_error returns exactly the text it was given, so this expectation can be written out
  // in full.
  AppError sql = AppError::from_sql(std::runtime_error("database is locked"));
  EXPECT_EQ(sql.kind(), ErrorKind::SqlError);
  EXPECT_EQ(sql.display(), "SQL error: database is locked");
  EXPECT_EQ(sql.code(), "SQL_ERROR");
  // SQL failures and general database failures are separate kinds, and callers that look at the
  // wire code must be able to tell them apart.
  EXPECT_NE(sql.code(), AppError::DatabaseError("x").code());
}

// The builders return multi-line messages whose optional parts vanish completely when left out:
// without a context there is no Context line, and without a task the words "in task" are missing
// too.
TEST(AppErrorBuilders, MessagesLineByLine) {
  struct Case {
    const char* label;
    AppError error;
    std::string message;
  };
  // Empty lists are the edge cases. Missing fields leave "Required fields: " with its trailing
  // space, whereas model lists fall back to "No models available". A list with one empty name
  // gives that same fallback, so what counts is whether the joined names are empty, not how many
  // there are. Several names are joined with a comma and a space, as in "a, b".
  const Case cases[] = {
      {"context builder without context", config_error_with_context("Task Model Empty", "no model", "Set a model"),
       "Task Model Empty Error: no model\nSuggestion: Set a model"},
      {"context builder with context",
       config_error_with_context("Max Concurrent Jobs Not Configured", "missing", "Configure it", "server config"),
       "Max Concurrent Jobs Not Configured Error: missing\nContext: server config\nSuggestion: Configure it"},
      {"missing task config", missing_task_config_error("text_improvement", {"model", "maxTokens"}),
       "Missing Task Configuration for 'text_improvement'.\nRequired fields: model, maxTokens\n"
       "Suggestion: Add complete configuration for this task in the server settings including all required fields."},
      {"missing task config, no fields", missing_task_config_error("x", {}),
       "Missing Task Configuration for 'x'.\nRequired fields: \n"
       "Suggestion: Add complete configuration for this task in the server settings including all required fields."},
      {"model not available", model_not_available_error("m1", "streaming", {"a", "b"}),
       "Model 'm1' is not available for task 'streaming'.\nThis model is either not configured or not accessible.\n"
       "Available models: a, b\n"
       "Suggestion: Either configure the missing model or update the task to use an available model."},
      {"model not available, empty list", model_not_available_error("m1", "t", {}),
       "Model 'm1' is not available for task 't'.\nThis model is either not configured or not accessible.\n"
       "Available models: No models available\n"
       "Suggestion: Either configure the missing model or update the task to use an available model."},
      {"model not available, one empty name", model_not_available_error("m1", "t", {""}),
       "Model 'm1' is not available for task 't'.\nThis model is either not configured or not accessible.\n"
       "Available models: No models available\n"
       "Suggestion: Either configure the missing model or update the task to use an available model."},
      {"invalid value with task", invalid_config_value_error("temperature", "3.5", "0.0 - 2.0", "text_improvement"),
       "Invalid Configuration Value for 'temperature' in task 'text_improvement'.\nCurrent value: 3.5\n"
       "Valid range: 0.0 - 2.0\nSuggestion: Update the configuration to use a value within the valid range."},
      {"invalid value without task", invalid_config_value_error("maxConcurrentJobs", "0", "1 - 64"),
       "Invalid Configuration Value for 'maxConcurrentJobs'.\nCurrent value: 0\nValid range: 1 - 64\n"
       "Suggestion: Update the configuration to use a value within the valid range."},
      {"missing model config", missing_model_config_error("video_analysis", {"g1"}),
       "Missing Model Configuration for task 'video_analysis'.\nThis task requires a valid model to be configured.\n"
       "Available models: g1\nSuggestion: Configure a model for this task in the server settings."},
      {"missing model config, empty", missing_model_config_error("video_analysis", {}),
       "Missing Model Configuration for task 'video_analysis'.\nThis task requires a valid model to be configured.\n"
       "Available models: No models available\nSuggestion: Configure a model for this task in the server settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All of these builders share one kind, ConfigurationError, and not the similarly named
    // ConfigError; the display prefix checked below depends on that.
    EXPECT_EQ(c.error.kind(), ErrorKind::ConfigurationError);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.display(), "Configuration validation error: " + c.message);
    // Looks at the expected text, which stands for the real message once the comparison above has
    // passed. It keeps a new row from bringing in a trailing newline. back() needs a non-empty
    // string, so each row must have a message.
    EXPECT_NE(c.message.back(), '\n');
  }
}

}  // namespace
}  // namespace vantrel::error
