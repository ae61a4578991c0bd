#pragma once
// Server-sent events: the framing of the WHATWG event-stream format, and a reader that opens a
// streamed request on the HTTP client and turns its body into events.
//
// Framing: lines end at LF, CR or CRLF (also when the pair is split between two reads); a line
// starting with ":" is a comment; "field: value" drops one space after the colon; data lines are
// joined with LF; "event" names the type ("message" when none), "id" sets the last event id,
// "retry" (digits only) the reconnection time. An event whose data is empty is not reported.
// An event with bytes that are not UTF-8, or an id containing NUL, is malformed: it is reported
// in its place (never passed on as an event), and the stream goes on. None of its fields outlive
// it: its "id" and "retry" are dropped with it, so the next event keeps the last event id (and
// reconnection time) set before the malformed one. A well-formed event's id becomes the last
// event id when the event completes, also when it has no data.
//
// A line, or the data of one event, may hold at most a few MiB (kSseMaxLineBytes,
// kSseMaxDataBytes): a body that goes past either bound is reported once as oversized, and
// nothing after it is read.
//
// The reader never reconnects: a stream that drops is reported as a failure and the request is
// not sent again (a repeated chat request would be charged twice). A body that ends without the
// blank line after its last event ends normally; that partial event is dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_clients/http_client.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {

struct SseEvent {
  std::string type;  // "message" when the event named none
  std::string data;
  std::string id;    // the last event id at the time of the event
  std::optional<Milliseconds> retry;  // the reconnection time, once the stream has set one

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event that was not passed on because it is malformed; `reason` says why.
struct SseMalformed {
  std::string reason;

  friend bool operator==(const SseMalformed&, const SseMalformed&) = default;
};

// The body went past a bound; `reason` says which. Nothing after it is parsed.
struct SseOversized {
  std::string reason;

  friend bool operator==(const SseOversized&, const SseOversized&) = default;
};

// What the framing yields, in the order of the body.
using SseParsed = std::variant<SseEvent, SseMalformed, SseOversized>;

inline constexpr std::size_t kSseMaxLineBytes = std::size_t{4} << 20;
inline constexpr std::size_t kSseMaxDataBytes = std::size_t{4} << 20;

class SseParser {
 public:
  explicit SseParser(std::size_t max_line = kSseMaxLineBytes, std::size_t max_data = kSseMaxDataBytes)
      : max_line_(max_line), max_data_(max_data) {}

  // Parses the next bytes of the body; complete events and malformed ones are appended to `out`.
  void feed(std::string_view bytes, std::vector<SseParsed>& out);
  // At the end of the body: drops an event that the body did not complete (a line without its
  // end, or fields without the blank line that completes the event); true when one was dropped.
  bool finish();
  // Malformed events reported so far.
  std::size_t skipped() const noexcept { return skipped_; }
  // Whether the body went past a bound (reported once as SseOversized).
  bool oversized() const noexcept { return oversized_; }

 private:
  void process_line(std::string_view line, std::vector<SseParsed>& out);
  void dispatch(std::vector<SseParsed>& out);
  void overflow(std::string reason, std::vector<SseParsed>& out);

  std::size_t max_line_;
  std::size_t max_data_;
  bool oversized_ = false;

  std::string line_;
  bool after_cr_ = false;
  bool first_line_ = true;
  std::string data_;
  std::string type_;
  std::string last_id_;                       // of the events completed so far
  std::optional<Milliseconds> retry_;
  std::string id_;                            // as the event being read sets it
  std::optional<Milliseconds> event_retry_;
  bool fields_pending_ = false;
  bool malformed_ = false;
  std::string malformed_reason_;
  std::size_t skipped_ = 0;
};

struct SseOpened {
  std::uint16_t status = 0;
};
struct SseEnded {};

enum class SseFailureKind {
  Transport,           // no response, or the connection failed while the body was arriving
  InvalidStatus,       // a status other than 200 (the body is not read)
  InvalidContentType,  // status 200 without text/event-stream
  MalformedEvent,      // one event could not be read; the stream goes on after it
  Oversized,           // a line or an event's data past its bound; the stream ends
};

struct SseFailure {
  SseFailureKind kind;
  std::string message;
  std::optional<HttpFailure> transport;  // for Transport
  std::uint16_t status = 0;              // for InvalidStatus
  std::string content_type;              // for InvalidContentType (empty when absent)
};

// What the reader reports, in order: SseOpened once, then events, then SseEnded (or one
// SseFailure, after which every further pull gives SseEnded). A MalformedEvent failure stands in
// the place of the event it replaces and ends nothing.
using SseReport = std::variant<SseOpened, SseEvent, SseFailure, SseEnded>;

// Whether a Content-Type value names text/event-stream (parameters allowed).
bool is_event_stream_content_type(std::string_view value);

class SseReader {
 public:
  // The request goes out on the first pull, with "Accept: text/event-stream" added. The reader
  // keeps the client alive.
  SseReader(std::shared_ptr<HttpClient> client, HttpRequest request);
  SseReader(SseReader&&) noexcept;
  SseReader& operator=(SseReader&&) noexcept;
  ~SseReader();

  runtime::Task<SseReport> next();
  // Drops the connection; later pulls give SseEnded.
  void close();
  std::size_t skipped_events() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::api_clients
