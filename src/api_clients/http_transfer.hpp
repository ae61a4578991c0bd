#pragma once
// What the files of the HTTP client share about a transfer: the state that one request's
// transfer and its reader share, the client's own thread that drives libcurl, and the helpers
// between them. Included only by the client's own files (http_*.cpp, response_stream.cpp).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <curl/curl.h>

#include "api_clients/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {

namespace detail {

const log::Logger* logger();

bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string_view trim(std::string_view s);
// Without query and fragment: what a log line may show of a URL.
std::string loggable_url(std::string_view url);

// Pieces of a body are handed to a streaming reader through a buffer of this size at most; the
// transfer pauses above it and resumes when the reader has taken half of it.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = kHighWater / 2;

using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for the transfer's next notice. A cancelled wait ends the way every cancelled wait of the
// runtime ends, with operation_aborted (the channel itself reports channel_cancelled), so callers
// and time-outs recognise it as a cancellation.
runtime::Task<void> await_notice(Notifier& notifier);

// The failure of a transfer that libcurl ended with `code`, its kind and libcurl's text.
HttpFailure failure_from_curl(CURLcode code, const char* errbuf);

// Refuses a request that carries a credential (an Authorization header, or one marked with
// `credential()`) to a destination that is neither https nor plain http on this machine.
std::expected<void, std::string> check_request_destination(const HttpRequest& request);

}  // namespace detail

struct ResponseStream::State {
  explicit State(std::weak_ptr<HttpClient::Impl> client)
      : client(std::move(client)), notifier(runtime::executor(), 1) {}
  ~State() { release_handles(); }

  void notify() { notifier.try_send(boost::system::error_code{}); }

  // Frees the curl objects; called on the client's thread once the transfer has ended, or by the
  // destructor when the transfer was never started.
  void release_handles() {
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
  }

  std::weak_ptr<HttpClient::Impl> client;
  detail::Notifier notifier;

  // Owned by the client's thread while the transfer runs.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  bool streaming = false;
  std::uint16_t status = 0;
  HttpHeaders headers;
  bool headers_done = false;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool finished = false;
  bool abort_requested = false;
  std::optional<HttpFailure> failure;
};

// The client's thread: it alone touches the multi handle and the transfers in it; other threads
// hand it commands through `post`, which wakes its poll.
struct HttpClient::Impl {
  enum class Op { Add, Abort, Resume };
  struct Command {
    Op op;
    std::shared_ptr<ResponseStream::State> state;
  };

  explicit Impl(HttpClientSettings s);
  ~Impl();

  void post(Op op, std::shared_ptr<ResponseStream::State> state);

  HttpClientSettings settings;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex command_mutex;
  std::deque<Command> commands;
  bool stopping = false;
  // Transfers in the multi handle; touched only by the client's thread.
  std::map<CURL*, std::shared_ptr<ResponseStream::State>> running;
  std::atomic<std::size_t> running_count{0};  // running.size(), readable from any thread

 private:
  static void fail_unstarted(ResponseStream::State& s);
  void run();
  void handle(Command& c);
  void finish(CURL* easy, CURLcode code);
  static void end_transfer(ResponseStream::State& s, std::optional<HttpFailure> failure);
};

namespace detail {

// libcurl's callbacks of a transfer: the response's header lines and the pieces of its body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

// Builds the curl handle of a request; nothing is sent yet.
HttpResult<void> prepare(ResponseStream::State& s, HttpRequest& request, const HttpClientSettings& settings);

// Aborts the transfer when the awaiting task is cancelled or fails before handing it on.
struct AbortGuard {
  std::shared_ptr<ResponseStream::State> state;
  ~AbortGuard();
};

}  // namespace detail
}  // namespace vantrel::api_clients
