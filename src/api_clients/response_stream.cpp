// The hand-off of a streamed body to its reader (server-sent events, downloads): the reader
// takes the pieces the transfer buffered, and a transfer paused at the high-water mark resumes
// once the reader has taken half of it.
#include "api_clients/http_client.hpp"

#include "api_clients/http_transfer.hpp"

namespace vantrel::api_clients {

using detail::AbortGuard;
using detail::await_notice;
using detail::kLowWater;
using runtime::Task;

ResponseStream::ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {
  // The reader saw the end of the header block before the stream was made.
  std::lock_guard lock(state_->mutex);
  status_ = state_->status;
  headers_ = state_->headers;
}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}
ResponseStream::~ResponseStream() { abort(); }

std::uint16_t ResponseStream::status() const noexcept { return status_; }

const HttpHeaders& ResponseStream::headers() const noexcept { return headers_; }

void ResponseStream::abort() noexcept {
  if (!state_) return;
  AbortGuard guard{std::move(state_)};
}

Task<HttpResult<std::optional<std::string>>> ResponseStream::next_chunk() {
  auto s = state_;
  if (!s) co_return std::unexpected(HttpFailure{HttpFailureKind::Transport, "Response stream was closed"});
  for (;;) {
    std::optional<std::string> chunk;
    bool resume = false;
    bool finished = false;
    std::optional<HttpFailure> failure;
    {
      std::lock_guard lock(s->mutex);
      if (!s->chunks.empty()) {
        chunk = std::move(s->chunks.front());
        s->chunks.pop_front();
        s->buffered -= chunk->size();
        if (s->paused && s->buffered <= kLowWater) {
          s->paused = false;
          resume = true;
        }
      } else if (s->finished) {
        finished = true;
        failure = s->failure;
      }
    }
    if (chunk) {
      // Posting takes the client's command lock, so it happens after the state lock is released.
      if (resume) {
        if (auto client = s->client.lock()) client->post(HttpClient::Impl::Op::Resume, s);
      }
      co_return chunk;
    }
    if (finished) {
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return std::optional<std::string>{};
    }
    co_await await_notice(s->notifier);
  }
}

Task<HttpResult<std::string>> ResponseStream::read_all() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}
}  // namespace vantrel::api_clients
