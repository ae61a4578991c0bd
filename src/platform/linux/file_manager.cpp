// The file manager's D-Bus interface (org.freedesktop.FileManager1), through GIO's GDBus.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace vantrel::platform {
namespace {

// Drops one GObject reference; unique_ptr does not call it for null, which g_object_unref would
// reject.
struct Unref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct FreeError {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

// Copies the text into a string, so the result stays valid after the caller's ErrorPtr frees the
// GError on return.
std::string error_text(GError* e, const char* fallback) { return e && e->message ? e->message : fallback; }

}  // namespace

// Turns each path into a file URI, packs the URIs into the call's arguments and sends them over a
// private bus connection. One path that cannot be converted fails the whole request before the bus
// is touched.
std::expected<void, std::string> show_items_in_file_manager(const std::vector<std::string>& paths) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    GError* raw = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!uri) {
      // The builder owns the URIs added so far; leaving early without clearing it would leak them.
      g_variant_builder_clear(&uris);
      return std::unexpected(error_text(raw, "not an absolute path"));
    }
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GVariant* args = g_variant_new("(ass)", &uris, "");

  // A connection of its own: the shared session-bus connection ends the process when the bus
  // goes away.
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) {
    ErrorPtr error(raw);
    // The new variant is still floating, as no call has consumed it. Sinking the reference and
    // then dropping it frees the arguments; the failed connection below needs the same.
    g_variant_unref(g_variant_ref_sink(args));
    return std::unexpected(error_text(raw, "no session bus"));
  }
  std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  g_free(address);
  if (!bus) {
    ErrorPtr error(raw);
    g_variant_unref(g_variant_ref_sink(args));
    return std::unexpected(error_text(raw, "cannot connect to the session bus"));
  }
  // Consumes the floating `args`, so neither outcome below releases them. `raw` is still null here
  // because both earlier calls succeeded, as GLib requires of an error argument.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems", args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) {
    ErrorPtr error(raw);
    return std::unexpected(error_text(raw, "the file manager did not answer"));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace vantrel::platform
