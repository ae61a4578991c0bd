// The page bridge: window.__VANTREL__ in the top frame of the application's own pages, the relay
// in an isolated script world that alone can post to the host, the page's messages (invocations
// and the page's event listeners), and what the host sends back (replies, events, callbacks).
#include <cstdio>

#include "framework/gtk/gtk_window.hpp"
#include "framework/page_message.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::framework::gtk {

namespace detail {

using nlohmann::json;

std::string json_text(const json& value) { return script_safe(runtime::json::to_text(value)); }

void stderr_line(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace detail

using namespace detail;
using nlohmann::json;

std::string GtkBackend::GtkAppWindow::bridge_script(const std::string& key) const {
  json values = {{"key", key}, {"label", config_.label}, {"ipc", kIpcBase}, {"asset", kAssetBase},
                 {"event", kBridgeEvent}};
  return "(function(){\n"
         "if (window.top !== window) return;\n"
         "var v = " + json_text(values) + ";\n"
         "var bridge = {};\n"
         "function ro(name, value){ Object.defineProperty(bridge, name, {value: value, enumerable: true}); }\n"
         "ro('protocol', 1); ro('invokeKey', v.key); ro('windowLabel', v.label);\n"
         "ro('ipcBase', v.ipc); ro('assetBase', v.asset);\n"
         "ro('postMessage', function(text){ document.dispatchEvent(new CustomEvent(v.event, {detail: String(text)})); });\n"
         "bridge.receive = undefined;\n"
         "Object.defineProperty(window, '__VANTREL__', {value: bridge, writable: false, configurable: false});\n"
         "})();\n";
}

namespace {

// Runs in the isolated world of the top frame, the only place where the message handler exists.
std::string relay_script() {
  return std::string("(function(){\n"
                     "if (window.top !== window) return;\n"
                     "var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.") +
         kMessageHandler +
         ";\n"
         "if (!h) return;\n"
         "document.addEventListener('" +
         kBridgeEvent +
         "', function(e){\n"
         "  if (typeof e.detail !== 'string') return;\n"
         "  h.postMessage(JSON.stringify({origin: location.origin, top: window.top === window, text: e.detail}));\n"
         "}, true);\n"
         "})();\n";
}

}  // namespace

Status GtkBackend::GtkAppWindow::install_bridge(const std::string& key) {
  content_ = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string main_script = bridge_script(key);
  WebKitUserScript* bridge =
      webkit_user_script_new(main_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
  std::string relay_text = relay_script();
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relay_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content_, kMessageHandler,
                                                                              kBridgeWorld)) {
    g_object_unref(content_);
    content_ = nullptr;
    return fail(AppError::FrameworkError("the page bridge could not be registered"));
  }
  message_handler_ = g_signal_connect(content_, "script-message-received::vantrel", G_CALLBACK(on_script_message), this);
  return {};
}

void GtkBackend::GtkAppWindow::remove_bridge() {
  if (content_ && message_handler_) g_signal_handler_disconnect(content_, message_handler_);
  if (content_) {
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kMessageHandler, kBridgeWorld);
    g_object_unref(content_);
  }
  content_ = nullptr;
  message_handler_ = 0;
}

void GtkBackend::GtkAppWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkBackend::GtkAppWindow::send_to_page(const std::string& message_json) {
  evaluate("(function(m){var b=window.__VANTREL__;if(b&&typeof b.receive==='function')b.receive(m);})(" +
           message_json + ");");
}

void GtkBackend::GtkAppWindow::deliver(const Event& event) {
  for (const auto& l : listeners_) {
    if (l.event != event.name) continue;
    std::string payload = event.payload.empty() ? "null" : event.payload;
    std::string message = "{\"kind\":\"callback\",\"callback\":" + std::to_string(l.callback) +
                          ",\"payload\":{\"event\":" + json_text(json(event.name)) + ",\"id\":" + std::to_string(l.id) +
                          ",\"payload\":" + script_safe(payload) + "}}";
    send_to_page(message);
  }
}

using runtime::json::member;

namespace {

// A message at least this long is read off the loop: below it the read takes well under a
// millisecond, above it (a long text argument) it would hold up the windows.
constexpr std::size_t kReadOffLoopFrom = 64 * 1024;

// `done` runs on the thread that finished the read; it hands the rest back to the loop.
runtime::Task<void> read_off_loop(std::string envelope, std::shared_ptr<std::expected<PageMessage, std::string>> read,
                                  std::shared_ptr<std::atomic<bool>> ready, std::function<void()> done) {
  auto work = [envelope = std::move(envelope)]() -> std::expected<PageMessage, std::string> {
    try {
      return read_page_message(envelope);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("IPC message refused: ") + e.what());
    }
  };
  *read = co_await runtime::blocking(std::move(work));
  ready->store(true);
  done();
}

}  // namespace

void GtkBackend::GtkAppWindow::receive_message(std::string envelope_text) {
  if (inbox_.empty() && envelope_text.size() < kReadOffLoopFrom) {
    handle_message(read_page_message(envelope_text), page_);
    return;
  }
  Inbox entry;
  entry.page = page_;
  if (envelope_text.size() >= kReadOffLoopFrom) {
    entry.read = std::make_shared<std::expected<PageMessage, std::string>>(std::unexpected(std::string()));
    entry.ready = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<GtkBackend> weak_backend = backend_;
    std::weak_ptr<GtkAppWindow> weak = weak_from_this();
    std::function<void()> done = [weak_backend, weak] {
      if (auto backend = weak_backend.lock()) backend->post([weak] {
          if (auto self = weak.lock()) self->drain_inbox();
        });
    };
    runtime::spawn(read_off_loop(std::move(envelope_text), entry.read, entry.ready, std::move(done)),
                   "page message read");
  } else {
    entry.envelope = std::move(envelope_text);
  }
  inbox_.push_back(std::move(entry));
  drain_inbox();
}

void GtkBackend::GtkAppWindow::drain_inbox() {
  while (!inbox_.empty()) {
    Inbox& front = inbox_.front();
    if (front.ready && !front.ready->load()) return;  // still being read; the read drains again
    Inbox entry = std::move(front);
    inbox_.pop_front();
    try {
      if (entry.request) {
        if (auto backend = backend_.lock(); backend && backend->impl_->host)
          backend->impl_->host->deliver_invocation(std::move(*entry.request));
        continue;
      }
      handle_message(entry.read ? std::move(*entry.read) : read_page_message(entry.envelope), entry.page);
    } catch (const std::exception& e) {
      stderr_line(std::string("IPC message refused: ") + e.what());
    }
  }
}

void GtkBackend::GtkAppWindow::deliver_in_order(Invocation invocation) {
  auto backend = backend_.lock();
  if (!backend || !backend->impl_->host) return;
  if (inbox_.empty()) {
    backend->impl_->host->deliver_invocation(std::move(invocation));
    return;
  }
  Inbox entry;
  entry.request = std::move(invocation);
  inbox_.push_back(std::move(entry));
}

void GtkBackend::GtkAppWindow::handle_message(std::expected<PageMessage, std::string> read, std::uint64_t page) {
  auto backend = backend_.lock();
  if (!backend || !backend->impl_->host) return;
  if (!read) {
    stderr_line(read.error());
    return;
  }
  PageMessage& message = *read;
  const std::int64_t id = message.id;
  Invocation inv;
  inv.command = std::move(message.command);
  inv.body = std::move(message.body);
  inv.window_label = config_.label;
  inv.webview_label = config_.label;
  inv.source = std::move(message.source);

  // The page's listeners are kept here: events for this window are pushed to them.
  std::function<void(bool, const ReplyValue&)> on_listen;
  if (inv.command == "plugin:event|listen" || inv.command == "plugin:event|unlisten") {
    const json& args = inv.body.json();
    bool listen = inv.command == "plugin:event|listen";
    const json* event_value = args.is_object() ? member(args, "event") : nullptr;
    const json* handler = args.is_object() ? member(args, "handler") : nullptr;
    const json* event_id_value = args.is_object() ? member(args, "eventId") : nullptr;
    if (!args.is_object() || (event_value && !event_value->is_string()) ||
        (listen && handler && !handler->is_number_integer()) ||
        (!listen && event_id_value && !event_id_value->is_number_unsigned())) {
      stderr_line("IPC message refused: " + inv.command + " with arguments of the wrong type");
      return;
    }
    std::string event = event_value ? event_value->get<std::string>() : "";
    std::int64_t callback = listen && handler ? handler->get<std::int64_t>() : 0;
    std::uint64_t event_id = !listen && event_id_value ? event_id_value->get<std::uint64_t>() : 0;
    std::weak_ptr<GtkAppWindow> weak = weak_from_this();
    on_listen = [weak, listen, event, callback, event_id](bool ok, const ReplyValue& value) {
      auto self = weak.lock();
      if (!self || !ok) return;
      if (listen && value.is_number_unsigned()) {
        self->listeners_.push_back(PageListener{value.get<std::uint64_t>(), event, callback});
      } else if (!listen) {
        std::erase_if(self->listeners_, [&](const PageListener& l) { return l.id == event_id; });
      }
    };
  }

  std::weak_ptr<GtkAppWindow> weak = weak_from_this();
  std::weak_ptr<GtkBackend> weak_backend = backend_;
  // The command still runs when its page has gone meanwhile (a write of the state the page left
  // must land), but its answer does not go to the page that came after: that page numbers its
  // calls and listeners from 1 again, so an answer or a listener of the gone page would be
  // taken for one of its own.
  inv.reply = Reply([weak, weak_backend, id, on_listen, page](bool ok, const ReplyValue& value) {
    auto backend = weak_backend.lock();
    if (!backend) return;
    std::string text = reply_message_text(id, ok, runtime::json::to_text(value));
    // The answer's value travels on only for a listener's bookkeeping; the page gets the text.
    std::optional<ReplyValue> listened;
    if (on_listen) listened = value;
    backend->post([weak, text = std::move(text), on_listen, ok, listened = std::move(listened), page]() {
      auto self = weak.lock();
      if (!self || self->page_ != page) return;
      if (on_listen) on_listen(ok, *listened);
      if (self->view_) self->send_to_page(text);
    });
  });
  backend->impl_->host->deliver_invocation(std::move(inv));
}

// WebKitGTK 4.1 hands the message over as a WebKitJavascriptResult.
void GtkBackend::GtkAppWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                                 gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string envelope = text ? text : "";
  g_free(text);
  // No exception may leave a GLib callback: it would end the program.
  try {
    self->receive_message(std::move(envelope));
  } catch (const std::exception& e) {
    stderr_line(std::string("IPC message refused: ") + e.what());
  }
}

}  // namespace vantrel::framework::gtk
