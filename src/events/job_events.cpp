/*
 * Turns job event records into JSON text and sends it to the pages through the application handle.
 * Each record's to_json lays out its keys in wire order, and the emitter for that record passes it
 * with the matching event name to one shared broadcast template. That template does the
 * serialising and sending, and turns a failure into a warning, so callers need no error handling.
 * The jobs-initialized event has no record type: it builds its small payload in place and drops
 * failures silently.
 */
#include "events/job_events.hpp"

#include <exception>
#include <utility>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/rfc3339.hpp"

namespace vantrel::events {

namespace json = runtime::json;

namespace {

const log::Logger* logger() { return log::get("app::events::job_events"); }

// Tests for presence, not for value: a length of 0 is written as 0, and only an empty optional
// becomes null, so the key stays in the object either way.
template <typename T>
json::OrderedValue optional_number(const std::optional<T>& v) {
  return v ? json::encode(*v) : json::OrderedValue(nullptr);
}

// Writes the payload and hands it to the broadcast; a failure only logs.
template <typename Record>
void broadcast(const framework::AppHandle& app, std::string_view name, const Record& record) {
  // The try spans to_json and to_text as well as the send, so a payload that cannot be serialised
  // is also logged and dropped instead of throwing into the job code.
  try {
    if (!app) {
      logger()->warn("Failed to emit {} event: {}", name, "the application handle is empty");
      return;
    }
    app.emit_text(name, json::to_text(record.to_json()));
  } catch (const std::exception& e) {
    logger()->warn("Failed to emit {} event: {}", name, e.what());
  } catch (...) {
    // Catches what does not derive from std::exception, which carries no text to log.
    logger()->warn("Failed to emit {} event: {}", name, "unknown error");
  }
}

}  // namespace

json::OrderedValue JobStatusChangedEvent::to_json() const {
  return json::ObjectWriter()
      .field("jobId", job_id)
      .field("sessionId", session_id)
      .field("status", status)
      .field("startTime", start_time)
      .field("endTime", end_time)
      .field("subStatusMessage", sub_status_message)
      .take();
}

// The order of the field calls is the key order on the wire, since the ordered JSON type keeps
// insertion order.
json::OrderedValue JobFinalizedEvent::to_json() const {
  return json::ObjectWriter()
      .field("jobId", job_id)
      .field("sessionId", session_id)
      .field("status", status)
      .field("response", response)
      .field("actualCost", actual_cost)
      .field("tokensSent", tokens_sent)
      .field("tokensReceived", tokens_received)
      .field("cacheReadTokens", cache_read_tokens)
      .field("cacheWriteTokens", cache_write_tokens)
      .take();
}

// isFinalized has three states on the wire: true, false, and null when the sender left it unset.
json::OrderedValue JobCostUpdatedEvent::to_json() const {
  return json::ObjectWriter()
      .field("jobId", job_id)
      .field("sessionId", session_id)
      .field("actualCost", actual_cost)
      .field("isFinalized", is_finalized)
      .take();
}

json::OrderedValue JobErrorDetailsEvent::to_json() const {
  json::OrderedValue out = json::ObjectWriter().field("jobId", job_id).field("sessionId", session_id).take();
  // The details are already a JSON value from their own to_json, so they are added after the
  // writer is done; a new key goes to the end, which keeps errorDetails last.
  out["errorDetails"] = error_details.to_json();
  return out;
}

json::OrderedValue JobTokensUpdatedEvent::to_json() const {
  return json::ObjectWriter()
      .field("jobId", job_id)
      .field("sessionId", session_id)
      .field("tokensSent", tokens_sent)
      .field("tokensReceived", tokens_received)
      .field("cacheReadTokens", cache_read_tokens)
      .field("cacheWriteTokens", cache_write_tokens)
      .take();
}

json::OrderedValue JobStreamProgressEvent::to_json() const {
  return json::ObjectWriter()
      .field("jobId", job_id)
      .field("sessionId", session_id)
      .field("progress", progress)
      .field("responseLength", optional_number(response_length))
      .field("lastStreamUpdateTime", last_stream_update_time)
      .take();
}

json::OrderedValue JobResponseAppendedEvent::to_json() const {
  return json::ObjectWriter()
      .field("jobId", job_id)
      .field("sessionId", session_id)
      .field("chunk", chunk)
      .field("accumulatedLength", accumulated_length)
      .take();
}

void emit_job_status_changed(const framework::AppHandle& app, JobStatusChangedEvent event) {
  broadcast(app, kJobStatusChanged, event);
}
void emit_job_finalized(const framework::AppHandle& app, JobFinalizedEvent event) {
  broadcast(app, kJobFinalized, event);
}
void emit_job_cost_updated(const framework::AppHandle& app, JobCostUpdatedEvent event) {
  broadcast(app, kJobCostUpdated, event);
}
void emit_job_error_details(const framework::AppHandle& app, JobErrorDetailsEvent event) {
  broadcast(app, kJobErrorDetails, event);
}
void emit_job_tokens_updated(const framework::AppHandle& app, JobTokensUpdatedEvent event) {
  broadcast(app, kJobTokensUpdated, event);
}
void emit_job_stream_progress(const framework::AppHandle& app, JobStreamProgressEvent event) {
  broadcast(app, kJobStreamProgress, event);
}
void emit_job_response_appended(const framework::AppHandle& app, JobResponseAppendedEvent event) {
  broadcast(app, kJobResponseAppended, event);
}

// Does not use broadcast, because that would log a warning on an empty handle or a failed send;
// here both end without a trace.
void emit_jobs_initialized(const framework::AppHandle& app) {
  try {
    if (!app) return;
    json::OrderedValue payload = json::ObjectWriter().field("status", "ready").field("ts", runtime::rfc3339::now_utc()).take();
    app.emit_text(kJobsInitialized, json::to_text(payload));
  } catch (...) {
  }
}

}  // namespace vantrel::events
