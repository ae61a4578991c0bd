/*
 * Turns the bytes of an HTTP response body into events, in two layers. The parser takes chunks cut
 * at arbitrary points, gathers one line at a time, folds its field into the event being read and
 * completes that event on a blank line. The reader owns the parser and the connection: its first
 * pull sends the request and checks status and content type, and later pulls drain a queue of
 * parsed results, reading another chunk only when the queue is empty. Id and retry are held twice,
 * as committed and as pending, so that a malformed event can be rolled back.
 */
#include "api_clients/sse.hpp"

#include <cctype>
#include <deque>

#include <fmt/core.h>

#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::api_clients {

namespace {

const log::Logger* logger() { return log::get("app::api_clients::sse"); }

}  // namespace

// ---- framing -------------------------------------------------------------------------------

void SseParser::overflow(std::string reason, std::vector<SseParsed>& out) {
  // This flag is not cleared again, so later calls to feed return at once and the bound is
  // reported a single time. The buffers are shrunk as well as cleared because clear alone keeps
  // their capacity.
  oversized_ = true;
  fields_pending_ = false;
  line_.clear();
  line_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
  logger()->error("Event stream refused: {}", reason);
  out.push_back(SseOversized{std::move(reason)});
}

void SseParser::feed(std::string_view bytes, std::vector<SseParsed>& out) {
  if (oversized_) return;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    // after_cr_ survives between calls, so a CR that ends one chunk and an LF that opens the next
    // still count as one line end. Without the skip, the LF of "data: a\r\n" would read as a blank
    // line and complete the event too early.
    if (c == '\n' && after_cr_ && i == start && line_.empty()) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    // line_ holds what earlier chunks left of this line; testing the sum before the append keeps
    // line_ from growing past max_line_.
    if (line_.size() + (i - start) > max_line_) {
      overflow(fmt::format("a line longer than {} bytes", max_line_), out);
      return;
    }
    line_.append(bytes.substr(start, i - start));
    process_line(line_, out);
    line_.clear();
    // process_line can overflow on the data bound, and the rest of the chunk must then stay
    // unparsed.
    if (oversized_) return;
    after_cr_ = (c == '\r');
    start = i + 1;
  }
  if (start < bytes.size()) {
    if (line_.size() + (bytes.size() - start) > max_line_) {
      overflow(fmt::format("a line longer than {} bytes", max_line_), out);
      return;
    }
    line_.append(bytes.substr(start));
    after_cr_ = false;
  }
}

void SseParser::process_line(std::string_view line, std::vector<SseParsed>& out) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // comment
  fields_pending_ = true;
  if (!malformed_ && !utils::is_valid_utf8(line)) {
    malformed_ = true;
    malformed_reason_ = "bytes that are not UTF-8";
  }
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    // data_ holds the lines so far, each with the LF that joins it to this one: the event's data
    // once this line is added (its own LF joins only a line that follows, and is counted then).
    if (data_.size() + value.size() > max_data_) {
      overflow(fmt::format("an event with more than {} bytes of data", max_data_), out);
      return;
    }
    // After the lines "a" and "b", data_ is "a\nb\n". With max_data_ at 3, "b" still passes the
    // test above, since 2 + 1 = 3.
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') != std::string_view::npos) {
      if (!malformed_) {
        malformed_ = true;
        malformed_reason_ = "an id containing NUL";
      }
    } else {
      // Only the pending id changes here; dispatch either commits it to last_id_ or puts the old
      // one back.
      id_.assign(value);
    }
  } else if (field == "retry") {
    bool digits = !value.empty();
    for (char ch : value) digits = digits && ch >= '0' && ch <= '9';
    // At most 18 digits are converted, and 999999999999999999 is below the signed 64-bit limit, so
    // stoll cannot go out of range.
    if (digits && value.size() < 19) event_retry_ = Milliseconds(std::stoll(std::string(value)));
  }
}

void SseParser::dispatch(std::vector<SseParsed>& out) {
  fields_pending_ = false;
  std::string data = std::move(data_);
  std::string type = std::move(type_);
  data_.clear();
  type_.clear();
  if (malformed_) {
    // The malformed event's id and retry go with it.
    id_ = last_id_;
    event_retry_ = retry_;
    malformed_ = false;
    ++skipped_;
    logger()->warn("Malformed server-sent event (type '{}', {} bytes of data): {}",
                   utils::is_valid_utf8(type) ? type : std::string("?"), data.size(), malformed_reason_);
    out.push_back(SseMalformed{std::move(malformed_reason_)});
    malformed_reason_.clear();
    return;
  }
  // The commit comes before the return for empty data, so a block with only "id: 7" still makes 7
  // the last event id.
  last_id_ = id_;
  retry_ = event_retry_;
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (data.empty()) return;
  out.push_back(SseEvent{type.empty() ? std::string("message") : std::move(type), std::move(data), last_id_, retry_});
}

bool SseParser::finish() {
  // line_ shows a line cut short; fields_pending_ covers a body that ends after "data: a\n", where
  // line_ is already empty.
  bool partial = !line_.empty() || fields_pending_;
  line_.clear();
  after_cr_ = false;
  fields_pending_ = false;
  malformed_ = false;
  malformed_reason_.clear();
  data_.clear();
  type_.clear();
  id_ = last_id_;
  event_retry_ = retry_;
  return partial;
}

// ---- the reader ------------------------------------------------------------------------------

bool is_event_stream_content_type(std::string_view value) {
  // Without a semicolon find gives npos and substr takes the whole value, so "text/event-stream"
  // and "Text/Event-Stream; charset=utf-8" both match.
  auto semi = value.find(';');
  std::string_view mime = value.substr(0, semi);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  constexpr std::string_view expected = "text/event-stream";
  if (mime.size() != expected.size()) return false;
  for (std::size_t i = 0; i < mime.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(mime[i])) != expected[i]) return false;
  return true;
}

struct SseReader::State {
  enum class Phase { NotStarted, Open, Closed };
  std::shared_ptr<HttpClient> client;
  HttpRequest request;
  Phase phase = Phase::NotStarted;
  std::optional<ResponseStream> stream;
  SseParser parser;
  // Results not yet handed out: one chunk can complete several events, while next returns one
  // report per call.
  std::deque<SseParsed> queued;
};

SseReader::SseReader(std::shared_ptr<HttpClient> client, HttpRequest request) : state_(std::make_unique<State>()) {
  state_->client = std::move(client);
  state_->request = std::move(request);
  state_->request.headers.push_back({"Accept", "text/event-stream"});
}
SseReader::SseReader(SseReader&&) noexcept = default;
SseReader& SseReader::operator=(SseReader&&) noexcept = default;
SseReader::~SseReader() = default;

void SseReader::close() {
  if (!state_) return;
  state_->stream.reset();
  state_->queued.clear();
  state_->phase = State::Phase::Closed;
}

std::size_t SseReader::skipped_events() const noexcept { return state_ ? state_->parser.skipped() : 0; }

runtime::Task<SseReport> SseReader::next() {
  State& s = *state_;
  if (s.phase == State::Phase::Closed) co_return SseEnded{};
  if (s.phase == State::Phase::NotStarted) {
    auto opened = co_await s.client->open(std::move(s.request));
    // Closed is set before the outcome is known, so each failure return below leaves the reader
    // ended; only a response that passes every check moves it on to Open.
    s.phase = State::Phase::Closed;
    if (!opened) {
      co_return SseFailure{SseFailureKind::Transport, opened.error().message, opened.error(), 0, {}};
    }
    std::uint16_t status = opened->status();
    if (status != 200) {
      co_return SseFailure{SseFailureKind::InvalidStatus, fmt::format("Invalid status code: {}", status_text(status)),
                           std::nullopt, status, {}};
    }
    std::string content_type(opened->header("Content-Type").value_or(""));
    if (!is_event_stream_content_type(content_type)) {
      co_return SseFailure{SseFailureKind::InvalidContentType, fmt::format("Invalid content type: \"{}\"", content_type),
                           std::nullopt, 0, content_type};
    }
    s.stream.emplace(std::move(*opened));
    s.phase = State::Phase::Open;
    co_return SseOpened{status};
  }
  for (;;) {
    // Draining the queue first keeps body order: events completed ahead of an oversized one, or
    // before the connection dropped, are still delivered.
    if (!s.queued.empty()) {
      SseParsed parsed = std::move(s.queued.front());
      s.queued.pop_front();
      if (auto* bad = std::get_if<SseMalformed>(&parsed)) {
        co_return SseFailure{SseFailureKind::MalformedEvent, "Malformed event: " + bad->reason, std::nullopt, 0, {}};
      }
      if (auto* big = std::get_if<SseOversized>(&parsed)) {
        // Nothing after it is read: the connection goes.
        s.stream.reset();
        s.queued.clear();
        s.phase = State::Phase::Closed;
        co_return SseFailure{SseFailureKind::Oversized, "Event stream too large: " + big->reason, std::nullopt, 0, {}};
      }
      co_return std::get<SseEvent>(std::move(parsed));
    }
    auto chunk = co_await s.stream->next_chunk();
    if (!chunk) {
      s.stream.reset();
      s.phase = State::Phase::Closed;
      logger()->warn("Event stream dropped: {}", chunk.error().message);
      co_return SseFailure{SseFailureKind::Transport, chunk.error().message, chunk.error(), 0, {}};
    }
    // The read itself succeeded; an empty inner optional is the regular end of the body.
    if (!*chunk) {
      s.stream.reset();
      s.phase = State::Phase::Closed;
      if (s.parser.finish()) logger()->debug("Event stream ended inside an event; that event is dropped");
      co_return SseEnded{};
    }
    std::vector<SseParsed> events;
    s.parser.feed(**chunk, events);
    for (auto& e : events) s.queued.push_back(std::move(e));
  }
}

}  // namespace vantrel::api_clients
