// The baseline of the start-up benchmark: a minimal GTK + WebKitGTK program showing one
// 1200 x 800 window that loads a static page, and nothing else. When the page has loaded it
// writes the same line as the program does ("<UTC time> info …: Window main loaded …"), so the
// benchmark splits both starts alike. With VANTREL_BENCH_LOOP_PROBE it runs the same loop probe
// as the program (src/framework/gtk/loop_probe.hpp), started at the same point: right after
// gtk_init.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "framework/gtk/loop_probe.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Vantrel</title>"
    "<style>body{font-family:sans-serif;background:#0b1020;color:#e8ecf8;margin:0;display:flex;"
    "align-items:center;justify-content:center;height:100vh}h1{font-size:32px}p{color:#9aa3bd}</style>"
    "</head><body><main><h1>Vantrel</h1><p>A static page in a minimal web-view "
    "window.</p></main></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::fprintf(stderr, "%s.%06lldZ info bench: Window main loaded about:blank\n", stamp,
               static_cast<long long>(micros));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  vantrel::framework::gtk::start_loop_probe();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vantrel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
