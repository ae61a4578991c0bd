// The custom schemes of the web views: the application's own pages (vantrel:), raw-body
// invocations (ipc:) and local files through the asset handler (asset:).
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "framework/gtk/gtk_window.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::framework::gtk {

namespace detail {

// A response of a custom scheme: status, headers and a body held in memory.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
  gsize size = body ? g_bytes_get_size(body) : 0;
  GInputStream* stream = body ? g_memory_input_stream_new_from_bytes(body) : g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Also among the headers: the page reads it there (the response's MIME type alone is not).
  if (!content_type.empty()) soup_message_headers_append(soup_headers, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  finish_request(request, status, content_type, headers, bytes);
  g_bytes_unref(bytes);
}

std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The request path of a URI on one of our schemes ("ipc://localhost/a%7Cb?x" -> "/a%7Cb").
std::string uri_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto path_start = uri.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  std::string_view path = uri.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

}  // namespace detail

using namespace detail;

void GtkBackend::Impl::register_schemes() {
  web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (std::string_view scheme : {kPageScheme, kIpcScheme, kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_page(r); }, this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_ipc(r); }, this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_asset(r); }, this, nullptr);
}

void GtkBackend::Impl::serve_page(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!starts_with_origin(uri)) {
    finish_text(request, 404, "text/plain", {}, "not found");
    return;
  }
  std::string path = percent_decode(uri_path(uri));
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Asset> asset = context.assets ? context.assets(path) : std::nullopt;
  if (!asset) {
    path = "/index.html";  // unknown paths answer the page
    asset = context.assets ? context.assets(path) : std::nullopt;
  }
  if (!asset) {
    finish_text(request, 404, "text/plain", {}, "not found");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  GBytes* body = nullptr;
  if (asset->mime_type.starts_with("text/html")) {
    std::string html(asset->bytes.begin(), asset->bytes.end());
    std::string policy = self->options_.page_policy ? self->options_.page_policy(path, html)
                                                    : context.content_security_policy;
    if (!policy.empty()) headers.emplace_back("Content-Security-Policy", policy);
    body = g_bytes_new(html.data(), html.size());
  } else {
    // The bytes move into the response without another copy.
    auto* held = new std::vector<std::uint8_t>(std::move(asset->bytes));
    body = g_bytes_new_with_free_func(held->data(), held->size(),
                                      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, held);
  }
  headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  finish_request(request, 200, asset->mime_type, headers, body);
  g_bytes_unref(body);
}

namespace {

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers",
           "content-type, x-file-path, x-settings-key, x-state-base, x-state-edit, vantrel-invoke-key"}};
}

using BodyDone = std::function<void(bool ok, std::vector<std::uint8_t>)>;

// Names the text of an answer that was handed to the page as a value.
constexpr const char* kHandedTextHeader = "X-Vantrel-Handed-Text";

// A body of at most this many bytes is put together on the loop (one copy of well under a
// millisecond); a longer one on the pool for blocking work.
constexpr std::size_t kJoinOnLoopUpTo = 1 << 20;

std::vector<std::uint8_t> joined(const std::vector<GBytes*>& chunks) {
  std::size_t total = 0;
  for (GBytes* chunk : chunks) total += g_bytes_get_size(chunk);
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (GBytes* chunk : chunks) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    out.insert(out.end(), data, data + size);
  }
  return out;
}

void let_go(std::vector<GBytes*>& chunks) {
  for (GBytes* chunk : chunks) g_bytes_unref(chunk);
  chunks.clear();
}

// Puts a long body together on the pool for blocking work and hands it to done on the loop.
runtime::Task<void> join_off_loop(std::weak_ptr<GtkBackend> weak, std::vector<GBytes*> chunks, BodyDone done) {
  // The work owns the chunks and lets them go (a GBytes may be let go on any thread).
  auto join = [chunks = std::move(chunks)]() mutable {
    auto body = joined(chunks);
    let_go(chunks);
    return body;
  };
  std::optional<std::vector<std::uint8_t>> body;
  try {
    body = co_await runtime::blocking(std::move(join));
  } catch (const std::exception& e) {
    logger()->error("A request body could not be put together: {}", e.what());
  }
  auto backend = weak.lock();
  if (!backend) co_return;
  auto held = std::make_shared<std::optional<std::vector<std::uint8_t>>>(std::move(body));
  backend->post([held, done = std::move(done)] {
    if (*held) done(true, std::move(**held));
    else done(false, {});
  });
}

// Reads a request body to its end without holding up the loop, then calls done on the loop. The
// stream (the request's own) is read on the loop, a chunk at a time, and each chunk is kept as it
// came: growing one buffer there would copy a body of megabytes (a stored text) over and over
// while every window waits. A long body is put together off the loop.
struct BodyReader {
  GInputStream* stream = nullptr;
  std::weak_ptr<GtkBackend> backend;
  std::vector<GBytes*> chunks;
  std::size_t size = 0;
  BodyDone done;

  static void start(GInputStream* stream, std::weak_ptr<GtkBackend> backend, BodyDone done) {
    auto* reader = new BodyReader{stream, std::move(backend), {}, 0, std::move(done)};
    reader->next();
  }
  void next() {
    g_input_stream_read_bytes_async(stream, 1 << 20, G_PRIORITY_DEFAULT, nullptr, &BodyReader::on_read, this);
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<BodyReader*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!chunk) {
      if (error) g_error_free(error);
      self->finish(false);
      return;
    }
    const gsize size = g_bytes_get_size(chunk);
    if (size == 0) {
      g_bytes_unref(chunk);
      self->finish(true);
      return;
    }
    self->chunks.push_back(chunk);
    self->size += size;
    self->next();
  }
  void finish(bool ok) {
    auto callback = std::move(done);
    auto kept = std::move(chunks);
    const auto weak = backend;
    const bool long_body = size > kJoinOnLoopUpTo;
    g_object_unref(stream);
    delete this;
    if (!ok) {
      let_go(kept);
      callback(false, {});
    } else if (!long_body) {
      auto body = joined(kept);
      let_go(kept);
      callback(true, std::move(body));
    } else {
      runtime::spawn(join_off_loop(weak, std::move(kept), std::move(callback)), "request body join");
    }
  }
};

// A text answer of at least this many bytes is handed to the page as values. WebKit reads an
// answer's body from its stream 8 KiB at a time, each piece a message of its own to the web
// process, and the page then decodes the bytes again: 1.3 s and 0.4 s for 40 MB of stored state.
// A value handed to a function of the page goes across in one message and arrives as a string.
constexpr std::size_t kHandOverFrom = 1 << 20;
// The text goes in pieces of about this many bytes, one after the other: WebKit converts a value
// on the loop (40 MB in one value held it 0.4-1.1 s), and between two pieces the loop serves
// everything else (about 11 ms a piece at most; 40 MB take 0.5 s in all, as in pieces of 4 MiB).
constexpr std::size_t kHandOverPiece = 1 << 20;

using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;

void finish_text_answer(WebKitURISchemeRequest* request, const AnswerHeaders& headers, GBytes* body) {
  finish_request(request, 200, "text/plain; charset=utf-8", headers, body);
}

// The page's bridge takes each piece and keeps the text under its id until the answer names it.
constexpr const char* kHandOverScript =
    "const b = window.__VANTREL__;\n"
    "if (!b || typeof b.receive !== 'function') return false;\n"
    "b.receive({kind: 'text', id: id, text: text});\n"
    "return true;\n";

struct HandOver {
  WebKitWebView* view;
  WebKitURISchemeRequest* request;
  AnswerHeaders headers;
  GBytes* body;
  std::string id;
  // Whether the page that asked is still the one shown: a page loaded since would keep the pieces
  // it never asked for.
  std::function<bool()> same_page;
  std::size_t sent = 0;

  // The next piece's end: at most kHandOverPiece bytes on, never inside a character.
  std::size_t piece_end() const {
    gsize size = 0;
    const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(body, &size));
    std::size_t end = std::min<std::size_t>(size, sent + kHandOverPiece);
    while (end < size && end > sent && (data[end] & 0xC0) == 0x80) --end;
    return end;
  }
  void send_next() {
    const std::size_t end = piece_end();
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, nullptr));
    const std::string piece(data + sent, end - sent);
    sent = end;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "id", g_variant_new_string(id.c_str()));
    g_variant_dict_insert_value(&arguments, "text", g_variant_new_string(piece.c_str()));
    webkit_web_view_call_async_javascript_function(view, kHandOverScript, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, &HandOver::on_taken, this);
  }
  static void on_taken(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<HandOver*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(self->view, result, &error);
    const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (taken && self->sent < g_bytes_get_size(self->body) && self->same_page()) {
      self->send_next();
      return;
    }
    if (taken && self->sent == g_bytes_get_size(self->body)) {
      self->headers.emplace_back(kHandedTextHeader, self->id);
      self->headers.emplace_back("Access-Control-Expose-Headers", kHandedTextHeader);
      finish_text_answer(self->request, self->headers, nullptr);
    } else {
      finish_text_answer(self->request, self->headers, self->body);
    }
    g_bytes_unref(self->body);
    g_object_unref(self->request);
    g_object_unref(self->view);
    delete self;
  }
};

// Hands `body` (UTF-8 text without a NUL) to the page of `view` in pieces, then answers the
// request with no body and the text's id in a header; the page joins the pieces it already holds.
// Should the page not take a piece, the answer carries the whole text as its body.
void hand_over_text(WebKitWebView* view, WebKitURISchemeRequest* request, AnswerHeaders headers, GBytes* body,
                    std::function<bool()> same_page) {
  static std::uint64_t handed = 0;
  g_object_ref(view);
  auto* job = new HandOver{view, request, std::move(headers), body, std::to_string(++handed), std::move(same_page)};
  job->send_next();
}

}  // namespace

void GtkBackend::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_raw ? method_raw : "GET";
  std::optional<std::string> origin = request_header(request, "Origin");
  if (origin && *origin != kAppOrigin) {
    stderr_line("IPC request refused: origin is not the application's");
    finish_text(request, 403, "text/plain", {}, "");
    return;
  }
  if (method == "OPTIONS") {
    finish_text(request, 204, "text/plain", cors_headers(), "");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view ? find_by_view(view) : nullptr;
  std::optional<std::string> key = request_header(request, "Vantrel-Invoke-Key");
  std::string expected = invoke_key();
  bool key_ok = key && !expected.empty() && key->size() == expected.size();
  if (key_ok) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>((*key)[i] ^ expected[i]);
    key_ok = diff == 0;
  }
  if (method != "POST" || !window || !key_ok || !host) {
    stderr_line(std::string("IPC request refused: ") +
                (method != "POST" ? "not a POST" : !window ? "not from a window of the application" : "wrong invoke key"));
    finish_text(request, 403, "text/plain", headers, "");
    return;
  }
  std::string command = percent_decode(uri_path(webkit_uri_scheme_request_get_uri(request)).substr(1));
  Headers inv_headers;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (g_ascii_strcasecmp(name, "Vantrel-Invoke-Key") == 0) continue;  // never handed on
      inv_headers.append(name, value);
    }
  }
  g_object_ref(request);
  std::weak_ptr<GtkAppWindow> weak_window = window;
  std::weak_ptr<GtkBackend> weak_backend = self->weak_from_this();
  std::string label = window->label();
  const std::uint64_t page = window->page();
  std::string source_origin = origin.value_or("");
  auto deliver = [this, request, weak_backend, weak_window, page, command, label, source_origin, headers,
                  inv_headers = std::move(inv_headers), key = *key](bool ok, std::vector<std::uint8_t> body) mutable {
    auto backend = weak_backend.lock();
    if (!backend || !host || !ok) {
      if (backend) finish_text(request, 400, "application/json", headers, "\"the request body could not be read\"");
      g_object_unref(request);
      return;
    }
    Invocation inv;
    inv.command = command;
    inv.body = InvokeBody::from_bytes(std::move(body));
    inv.headers = std::move(inv_headers);
    inv.window_label = label;
    inv.webview_label = label;
    inv.source.invoke_key = key;
    inv.source.origin = source_origin.empty() ? std::string(kAppOrigin) : source_origin;
    inv.source.top_frame = true;  // only the top frame carries the key
    auto* held = request;
    // A text result travels as the body itself, unescaped (the page reads it as it is); every
    // other answer as its JSON text. Either is made here, on the thread that answers, and the loop
    // only hands the bytes on.
    inv.reply = Reply([weak_backend, weak_window, page, held, headers](bool ok, const ReplyValue& value) {
      auto backend = weak_backend.lock();
      if (!backend) return;
      const bool as_text = ok && value.is_string();
      auto* text = new std::string(as_text ? value.get_ref<const std::string&>()
                                           : value.dump(-1, ' ', false, ReplyValue::error_handler_t::replace));
      // A long text that is valid UTF-8 without a NUL can be handed over as string values.
      const bool hand_over =
          as_text && text->size() >= kHandOverFrom && g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr);
      GBytes* body = g_bytes_new_with_free_func(text->data(), text->size(),
                                                [](gpointer data) { delete static_cast<std::string*>(data); }, text);
      backend->post([weak_window, page, held, headers, ok, as_text, hand_over, body]() mutable {
        auto same_page = [weak_window, page] {
          auto window = weak_window.lock();
          return window && window->page() == page;
        };
        if (auto window = weak_window.lock(); hand_over && window && window->view() && same_page()) {
          hand_over_text(window->view(), held, std::move(headers), body, std::move(same_page));
          return;
        }
        finish_request(held, ok ? 200 : 400, as_text ? "text/plain; charset=utf-8" : "application/json", headers, body);
        g_bytes_unref(body);
        g_object_unref(held);
      });
    });
    if (auto window = weak_window.lock())
      window->deliver_in_order(std::move(inv));
    else
      host->deliver_invocation(std::move(inv));  // refused there, as from no window of the application
  };
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {
    deliver(true, {});
    return;
  }
  BodyReader::start(body, self->weak_from_this(), std::move(deliver));
}

namespace {

void finish_asset(WebKitURISchemeRequest* request, std::vector<std::pair<std::string, std::string>> headers,
                  const LocalAssetAnswer& answer) {
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = value;
    } else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0) {
      headers.emplace_back(name, value);
    }
  }
  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  finish_request(request, answer.status, content_type, headers, body);
  g_bytes_unref(body);
}

// The file is read on the blocking pool; the answer goes back to the loop, which alone may touch
// the request. A request whose backend has ended meanwhile is left unanswered.
runtime::Task<void> answer_asset_off_loop(
    std::weak_ptr<GtkBackend> weak, WebKitURISchemeRequest* request,
    std::function<LocalAssetAnswer(std::string_view, std::optional<std::string_view>)> local_asset, std::string path,
    std::optional<std::string> range, std::vector<std::pair<std::string, std::string>> headers) {
  auto read = [local_asset, path, range] {
    return local_asset(path, range ? std::optional<std::string_view>(*range) : std::nullopt);
  };
  LocalAssetAnswer answer;
  try {
    answer = co_await runtime::blocking(std::move(read));
  } catch (const std::exception& e) {
    logger()->error("The asset {} could not be served: {}", path, e.what());
    answer = LocalAssetAnswer{500, {}, {}};
  }
  auto backend = weak.lock();
  if (!backend) co_return;
  auto finish = [request, headers = std::move(headers), answer = std::move(answer)] {
    finish_asset(request, headers, answer);
    g_object_unref(request);
  };
  backend->post(std::move(finish));
}

}  // namespace

void GtkBackend::Impl::serve_asset(WebKitURISchemeRequest* request) {
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_raw ? method_raw : "GET";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
      {"Access-Control-Allow-Headers", "range"},
      {"Access-Control-Expose-Headers", "content-range, content-length, accept-ranges"}};
  if (method == "OPTIONS") {
    headers.emplace_back("Access-Control-Allow-Methods", "GET");
    finish_text(request, 204, "text/plain", headers, "");
    return;
  }
  std::string path = uri_path(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> range = request_header(request, "Range");
  if (!self->options_.local_asset) {
    finish_asset(request, std::move(headers), LocalAssetAnswer{});
    return;
  }
  g_object_ref(request);
  runtime::spawn(answer_asset_off_loop(self->weak_from_this(), request, self->options_.local_asset, std::move(path),
                                       std::move(range), std::move(headers)),
                 "asset request");
}

}  // namespace vantrel::framework::gtk
