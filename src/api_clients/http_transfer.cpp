// The transfer loop: the client's own thread drives every transfer of its multi handle, takes the
// commands that other threads post (add, abort, resume), and ends each transfer with its result;
// libcurl's callbacks fill the state its reader waits on. Also the client's entry points.
#include "api_clients/http_client.hpp"

#include <pthread.h>

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_clients/http_transfer.hpp"

namespace vantrel::api_clients {

namespace asio = boost::asio;
using detail::await_notice;
using detail::failure_from_curl;
using detail::logger;
using detail::loggable_url;
using runtime::Task;

namespace {

void global_init() {
  // A static local is initialised once even when several threads build clients together. The code
  // is remembered, so after a failure later calls throw as well.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw std::runtime_error("Failed to create HTTP client");
}

}  // namespace

namespace detail {

// A notice carries no data, and the channel holds one at most, so several changes can collapse
// into one wake-up. Callers must look at the state again after each wait.
Task<void> await_notice(Notifier& notifier) {
  try {
    co_await notifier.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::experimental::error::channel_cancelled)
      throw boost::system::system_error(asio::error::operation_aborted, "HTTP wait cancelled");
    throw;
  }
}

}  // namespace detail

// ---- the client's thread ---------------------------------------------------------------------

HttpClient::Impl::Impl(HttpClientSettings s) : settings(std::move(s)) {
  global_init();
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("Failed to create HTTP client");
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // Started last, because run() uses the multi handle and the queue at once. Members declared
  // after `thread` are already constructed when this body runs.
  thread = std::thread([this] { run(); });
}

HttpClient::Impl::~Impl() {
  {
    std::lock_guard lock(command_mutex);
    // Set under the lock, so a concurrent post either gets its command in before the thread's last
    // look at the queue or sees the flag and refuses.
    stopping = true;
  }
  curl_multi_wakeup(multi);
  // The thread takes its transfers out of the multi handle before it exits, so the cleanup below
  // must wait for the join.
  if (thread.joinable()) thread.join();
  curl_multi_cleanup(multi);
}

// Callable from any thread. It may lock the state's mutex while holding command_mutex, so callers
// must not hold a state's mutex here, or the two locks could be taken in opposite orders.
void HttpClient::Impl::post(Op op, std::shared_ptr<ResponseStream::State> state) {
  {
    std::lock_guard lock(command_mutex);
    if (stopping) {
      if (op == Op::Add) fail_unstarted(*state);
      return;
    }
    commands.push_back({op, std::move(state)});
  }
  curl_multi_wakeup(multi);
}

// Runs on the posting thread for a transfer that never reached the multi handle. The curl objects
// are left to the state's destructor.
void HttpClient::Impl::fail_unstarted(ResponseStream::State& s) {
  {
    std::lock_guard lock(s.mutex);
    s.finished = true;
    s.failure = HttpFailure{HttpFailureKind::Transport, "HTTP client shut down"};
  }
  s.notify();
}

void HttpClient::Impl::run() {
  pthread_setname_np(pthread_self(), "vantrel-http");
  for (;;) {
    std::deque<Command> batch;
    bool stop = false;
    {
      std::lock_guard lock(command_mutex);
      // Swapping the queue out keeps the lock short: commands are carried out without it, and
      // posting threads do not wait for libcurl.
      batch.swap(commands);
      stop = stopping;
    }
    for (auto& c : batch) handle(c);
    if (stop) break;
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      // Handle and result are passed on as values because removing the handle, as finish does,
      // invalidates `msg`.
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // With transfers running libcurl shortens the wait to its own next time-out; with none
    // there is nothing to look at until post() wakes the poll, so an idle client sleeps long.
    curl_multi_poll(multi, nullptr, 0, running.empty() ? 60'000 : 1000, nullptr);
  }
  // Shutting down: every transfer still running ends with a failure.
  auto remaining = std::move(running);
  running.clear();
  running_count = 0;
  for (auto& [easy, state] : remaining) {
    // An easy handle must leave the multi handle before it is cleaned up, and end_transfer cleans
    // it up.
    curl_multi_remove_handle(multi, easy);
    end_transfer(*state, HttpFailure{HttpFailureKind::Transport, "HTTP client shut down"});
  }
  std::deque<Command> batch;
  {
    std::lock_guard lock(command_mutex);
    batch.swap(commands);
  }
  for (auto& c : batch)
    if (c.op == Op::Add) end_transfer(*c.state, HttpFailure{HttpFailureKind::Transport, "HTTP client shut down"});
}

void HttpClient::Impl::handle(Command& c) {
  auto& s = *c.state;
  switch (c.op) {
    case Op::Add: {
      bool abort_first = false;
      {
        std::lock_guard lock(s.mutex);
        // The waiting task may be cancelled while its Add is still queued. The transfer then never
        // starts, and the Abort that follows in the queue finds no handle and does nothing.
        abort_first = s.abort_requested;
      }
      if (abort_first) {
        end_transfer(s, std::nullopt);
        return;
      }
      CURLMcode rc = curl_multi_add_handle(multi, s.easy);
      if (rc != CURLM_OK) {
        end_transfer(s, HttpFailure{HttpFailureKind::Transport, curl_multi_strerror(rc)});
        return;
      }
      running.emplace(s.easy, c.state);
      running_count = running.size();
      break;
    }
    case Op::Abort: {
      // A transfer that has already ended has a null handle and is no longer in the map, so a late
      // abort has no effect.
      auto it = running.find(s.easy);
      if (s.easy && it != running.end()) {
        auto keep = it->second;
        running.erase(it);
        running_count = running.size();
        curl_multi_remove_handle(multi, s.easy);
        end_transfer(s, HttpFailure{HttpFailureKind::Transport, "Request aborted"});
        logger()->debug("Transfer aborted: {}", loggable_url(s.url));
      }
      break;
    }
    case Op::Resume: {
      // libcurl may deliver the held-back data to on_body from inside this call, and on_body locks
      // the state's mutex, so that mutex must not be held here.
      if (s.easy && running.count(s.easy)) curl_easy_pause(s.easy, CURLPAUSE_CONT);
      break;
    }
  }
}

void HttpClient::Impl::finish(CURL* easy, CURLcode code) {
  auto it = running.find(easy);
  if (it == running.end()) return;
  auto state = it->second;
  running.erase(it);
  running_count = running.size();
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  // The status has to be read before end_transfer frees the handle.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::optional<HttpFailure> failure;
  if (code != CURLE_OK) failure = failure_from_curl(code, state->errbuf.data());
  {
    std::lock_guard lock(state->mutex);
    if (code == CURLE_OK && status > 0) {
      state->status = static_cast<std::uint16_t>(status);
      state->headers_done = true;
    }
  }
  end_transfer(*state, std::move(failure));
}

// The handles are freed before `finished` becomes visible, so a reader that sees it and drops the
// state does not free curl objects on its own thread. Chunks already received stay in place for
// the reader.
void HttpClient::Impl::end_transfer(ResponseStream::State& s, std::optional<HttpFailure> failure) {
  s.release_handles();
  {
    std::lock_guard lock(s.mutex);
    s.finished = true;
    // A failure recorded earlier is kept; a later one does not overwrite it.
    if (failure && !s.failure) s.failure = std::move(failure);
  }
  s.notify();
}

namespace detail {


// libcurl passes one complete header line per call, not zero-terminated. Returning anything but
// the full size would make it fail the transfer.
std::size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<ResponseStream::State*>(user);
  std::string_view line(data, size * count);
  bool ready = false;
  {
    std::lock_guard lock(s->mutex);
    // Trailers after a chunked body are not headers of the response.
    if (s->headers_done) return size * count;
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer before the final one starts the list afresh.
      auto sp = line.find(' ');
      unsigned code = 0;
      // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. Without a
      // space the code stays 0, and the blank line below does not complete the headers.
      if (sp != std::string_view::npos) std::sscanf(std::string(line.substr(sp + 1, 3)).c_str(), "%u", &code);
      s->status = static_cast<std::uint16_t>(code);
      s->headers.clear();
    } else if (trim(line).empty()) {
      // The blank line after an interim 100 does not count, so the reader keeps waiting for the
      // final answer.
      if (s->status >= 200 && !s->headers_done) {
        s->headers_done = true;
        ready = true;
      }
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        s->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
      }
    }
  }
  if (ready) s->notify();
  return size * count;
}

std::size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<ResponseStream::State*>(user);
  size_t n = size * count;
  {
    std::lock_guard lock(s->mutex);
    // The test looks at what is already buffered, so the last accepted piece may cross the mark:
    // 1,048,575 bytes plus a piece of 16,384 gives 1,064,959. libcurl keeps a refused piece and
    // delivers it again after Resume. Without streaming there is no pause, and the body grows as
    // it arrives.
    if (s->streaming && s->buffered >= kHighWater) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->headers_done = true;
    s->chunks.emplace_back(data, n);
    s->buffered += n;
  }
  s->notify();
  return n;
}

AbortGuard::~AbortGuard() {
  if (!state) return;
  bool done = false;
  {
    std::lock_guard lock(state->mutex);
    done = state->finished;
    // The flag covers an Add that is still queued, the posted Abort a transfer that is already
    // running. The lock is released before post, which takes command_mutex.
    state->abort_requested = true;
  }
  if (done) return;
  if (auto client = state->client.lock()) client->post(HttpClient::Impl::Op::Abort, state);
}

}  // namespace detail

// ---- HttpClient ------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
// Drops one reference to the shared Impl. A running open_stream holds another, so the thread is
// stopped and joined when the last of them goes.
HttpClient::~HttpClient() = default;

const HttpClientSettings& HttpClient::settings() const noexcept { return impl_->settings; }

// Counts transfers in the multi handle; an Add still waiting in the queue is not included.
std::size_t HttpClient::active_transfers() const {
  return impl_->running_count.load();
}

Task<HttpResult<ResponseStream>> HttpClient::open_stream(std::shared_ptr<Impl> impl, HttpRequest request,
                                                       bool streaming) {
  if (auto ok = detail::check_request_destination(request); !ok) {
    logger()->error("{}", ok.error());
    co_return std::unexpected(HttpFailure{HttpFailureKind::InsecureDestination, ok.error()});
  }
  auto state = std::make_shared<ResponseStream::State>(impl);
  state->streaming = streaming;
  // Copied now because prepare moves the URL out of the request.
  std::string shown = loggable_url(request.url);
  HttpMethod method = request.method;
  if (auto prepared = detail::prepare(*state, request, impl->settings); !prepared) co_return std::unexpected(prepared.error());
  logger()->debug("{} {}", method_name(method), shown);

  // Must exist before the post: if the wait below throws on cancellation, the guard's destructor
  // is what stops the transfer.
  detail::AbortGuard guard{state};
  impl->post(HttpClient::Impl::Op::Add, state);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // Tested before `finished`, so once the headers are in, a failure during the body is left to
      // whoever reads the stream.
      if (state->headers_done) break;
      if (state->finished) {
        if (state->failure) {
          logger()->debug("{} {} failed: {}", method_name(method), shown, state->failure->message);
          co_return std::unexpected(*state->failure);
        }
        break;
      }
    }
    co_await await_notice(state->notifier);
  }
  // Disarms the guard; otherwise its destructor would abort the transfer that the returned stream
  // is about to read.
  guard.state.reset();
  co_return ResponseStream(std::move(state));
}

Task<HttpResult<ResponseStream>> HttpClient::open(HttpRequest request) {
  co_return co_await open_stream(impl_, std::move(request), true);
}

// Collects the whole body before returning. If the body breaks off, the call fails even though a
// status such as 200 had already arrived.
Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto stream = co_await open_stream(impl_, std::move(request), false);
  if (!stream) co_return std::unexpected(stream.error());
  HttpResponse response;
  auto body = co_await stream->read_all();
  if (!body) co_return std::unexpected(body.error());
  response.status = stream->status();
  response.headers = stream->headers();
  response.body = std::move(*body);
  co_return response;
}

}  // namespace vantrel::api_clients
