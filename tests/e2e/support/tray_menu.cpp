/*
 * Finds another process's tray menu over D-Bus and reads or clicks its items. Given a pid, it
 * picks the bus connections of that process, walks their object trees for the menu interface,
 * fetches the layout and flattens it into a list; a click sends an event with the item's id back
 * to the same object. The search starts over until a non-empty menu turns up or the time is up.
 * Replies are GVariants owned by whoever made the call, which must release them.
 */
#include "tray_menu.hpp"

#include <gio/gio.h>

#include <optional>
#include <thread>

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kCallTimeoutMs = 5000;

struct Menu {
  std::string bus_name;
  std::string path;
};

// Takes ownership: the message is copied before the error is freed, so the pointer is dead
// afterwards.
std::string take(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// The caller must unref the reply. A floating args value is consumed by the call, and a reply of
// another type than reply_type counts as an error; null accepts any.
Outcome<GVariant*> call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                        const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return std::unexpected(std::string(method) + " on " + name + path + ": " + take(error));
  return reply;
}

// The unique bus names owned by the process.
std::vector<std::string> names_of(GDBusConnection* bus, pid_t pid) {
  std::vector<std::string> out;
  auto names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                    nullptr, "(as)");
  if (!names) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(*names, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    // A connection with a well-known name is listed under its unique one too, such as ":1.42";
    // skipping the former avoids searching it twice.
    if (name[0] != ':') continue;
    auto owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(*owner, "(u)", &owner_pid);
    g_variant_unref(*owner);
    if (static_cast<pid_t>(owner_pid) == pid) out.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(*names);
  return out;
}

// Depth-first through the introspection data below `path` for an object with the menu interface.
std::optional<std::string> find_menu_path(GDBusConnection* bus, const std::string& name, const std::string& path,
                                          int depth) {
  // Bounds the recursion: the root is depth 0, so objects up to ten levels below it are looked at.
  if (depth > 10) return std::nullopt;
  auto xml = call(bus, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!xml) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(*xml, "(&s)", &text);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
  g_variant_unref(*xml);
  if (!node) return std::nullopt;
  std::optional<std::string> found;
  if (g_dbus_node_info_lookup_interface(node, kMenuInterface)) found = path;
  for (GDBusNodeInfo** child = node->nodes; !found && child && *child; ++child) {
    if (!(*child)->path) continue;
    // Avoids a double slash at the root: "/" and "menu" give "/menu", "/menu" and "bar" give
    // "/menu/bar".
    std::string sub = path == "/" ? "/" + std::string((*child)->path) : path + "/" + (*child)->path;
    found = find_menu_path(bus, name, sub, depth + 1);
  }
  g_dbus_node_info_unref(node);
  return found;
}

void collect(GVariant* item, std::vector<TrayItem>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(item, "(i@a{sv}@av)", &id, &props, &children);
  TrayItem entry;
  entry.id = id;
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) {
    // Underscores mark the access key, so "_Quit" is stored as "Quit", and callers pass labels
    // without them.
    for (const char* c = label; *c; ++c)
      if (*c != '_') entry.label.push_back(*c);
  }
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
  if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
  // Id 0 is the menu's root, a container and no item of its own.
  if (id != 0) out.push_back(entry);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* boxed = nullptr;
  while ((boxed = g_variant_iter_next_value(&iter))) {
    // Children come boxed in a variant each (av), so one layer is opened before the recursion.
    GVariant* child = g_variant_get_variant(boxed);
    collect(child, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

Outcome<std::vector<TrayItem>> layout(GDBusConnection* bus, const Menu& menu) {
  // Asks for the whole tree in one call: parent 0 is the root, depth -1 means no limit, and an
  // empty name list means every property.
  auto reply = call(bus, menu.bus_name, menu.path, kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return std::unexpected(reply.error());
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &root);
  std::vector<TrayItem> items;
  collect(root, items);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return items;
}

Outcome<GDBusConnection*> session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected("no session bus: " + take(error));
  return bus;
}

// Waits for the program's menu and reads its items.
Outcome<std::pair<Menu, std::vector<TrayItem>>> wait_menu(GDBusConnection* bus, pid_t program,
                                                          std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string last = "the program has no tray menu on the session bus";
  for (;;) {
    // Both the names and the path are looked up afresh in each round, as the program may join the
    // bus or publish its menu late.
    for (const auto& name : names_of(bus, program)) {
      auto path = find_menu_path(bus, name, "/", 0);
      if (!path) continue;
      Menu menu{name, *path};
      auto items = layout(bus, menu);
      if (items && !items->empty()) return std::make_pair(menu, *items);
      last = items ? "the tray menu is empty" : items.error();
    }
    // Checked after a full round, so even a timeout of 0 gets one try.
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(last);
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

Outcome<std::vector<TrayItem>> tray_menu_items(pid_t program, std::chrono::milliseconds timeout) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto found = wait_menu(*bus, program, timeout);
  g_object_unref(*bus);
  if (!found) return std::unexpected(found.error());
  return found->second;
}

Outcome<void> click_tray_item(pid_t program, const std::string& label, std::chrono::milliseconds timeout) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto found = wait_menu(*bus, program, timeout);
  Outcome<void> outcome;
  if (!found) {
    outcome = std::unexpected(found.error());
  } else {
    // Points into found, which lives to the end of the function. Of several matching items the
    // last one wins.
    const TrayItem* target = nullptr;
    std::string seen;
    for (const auto& item : found->second) {
      seen += (seen.empty() ? "" : ", ") + item.label;
      if (item.label == label && item.enabled && item.visible) target = &item;
    }
    if (!target) {
      outcome = std::unexpected("no enabled tray item \"" + label + "\" among: " + seen);
    } else {
      // A reply shows only that the event was taken, not that its action is done; a caller waits
      // for the effect itself, as with the exit after Quit.
      auto reply = call(*bus, found->first.bus_name, found->first.path, kMenuInterface, "Event",
                        g_variant_new("(isvu)", target->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (!reply) {
        outcome = std::unexpected(reply.error());
      } else {
        g_variant_unref(*reply);
      }
    }
  }
  g_object_unref(*bus);
  return outcome;
}

}  // namespace vantrel::e2e
