/*
 * Keeps a tray's requested state in a mutex-guarded spec and mirrors it into an app indicator and
 * GTK menu on the loop. Setters record the new value first and then, where the native side must
 * change, queue a step that runs only while the menu exists. A value set before the build
 * therefore still counts, because the build starts from the spec. Icons travel as PNG files, which
 * are tracked so that replacement and teardown can delete them.
 */
#include "framework/gtk/gtk_tray.hpp"

#include <algorithm>
#include <filesystem>

namespace vantrel::framework::gtk {

using detail::logger;

Status GtkBackend::GtkTray::set_icon(Image icon) {
  {
    std::lock_guard lock(mutex_);
    spec_.icon = icon;
  }
  return on_loop([icon = std::move(icon)](GtkTray& t) { t.apply_icon(icon); });
}

Status GtkBackend::GtkTray::set_icon_as_template(bool as_template) {
  std::lock_guard lock(mutex_);
  spec_.icon_as_template = as_template;  // the panels of this desktop draw the icon as it is
  return {};
}

Status GtkBackend::GtkTray::set_item_label(std::string_view item_id, std::string label) {
  {
    std::lock_guard lock(mutex_);
    // Separators never match, so an unknown id and a separator's id both end in the NotFound
    // error, before anything is queued.
    auto it = std::find_if(spec_.menu.begin(), spec_.menu.end(), [&](const MenuEntry& e) {
      return e.kind == MenuEntry::Kind::item && e.id == item_id;
    });
    if (it == spec_.menu.end()) return fail(AppError::NotFoundError("menu item `" + std::string(item_id) + "`"));
    it->label = label;
  }
  // The queued step runs after this call may have returned, so it owns a copy of the id rather
  // than the caller's view.
  return on_loop([id = std::string(item_id), label = std::move(label)](GtkTray& t) {
    auto it = t.items_.find(id);
    if (it != t.items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  });
}

// Answers from the spec, so a new label is visible here even before the loop has put it on the
// widget.
std::optional<std::string> GtkBackend::GtkTray::item_label(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : spec_.menu)
    if (e.kind == MenuEntry::Kind::item && e.id == item_id) return e.label;
  return std::nullopt;
}

void GtkBackend::GtkTray::build(Impl& impl) {
  folder_ = impl.icon_folder;
  std::vector<MenuEntry> entries;
  Image icon;
  {
    // Copies what the build needs, so the mutex is not held while the menu is made and the PNG is
    // written.
    std::lock_guard lock(mutex_);
    entries = spec_.menu;
    icon = spec_.icon;
  }
  menu_ = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes this object an owner, which teardown's
  // unref balances.
  g_object_ref_sink(menu_);
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    if (entry.kind == MenuEntry::Kind::separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      // Borrowed pointer: the menu owns the widget, so teardown clears the map once the menu is
      // destroyed.
      items_[entry.id] = item;
      auto* id = new std::string(entry.id);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), this, nullptr, GConnectFlags(0));
      // The item owns this string and frees it through the deleter when it is finalized.
      g_object_set_data_full(G_OBJECT(item), "vantrel-item-id", id,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);
  std::string name = write_icon(icon);
  indicator_ = app_indicator_new(("vantrel-" + id_).c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The icon name has no folder or extension; this path is where the host looks it up.
  app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), "Vantrel");
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  if (spec_.title) app_indicator_set_label(indicator_, spec_.title->c_str(), "");
}

void GtkBackend::GtkTray::teardown() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  items_.clear();
  for (const auto& file : files_) {
    // The error code overload keeps a file that cannot be removed from throwing and stopping the
    // cleanup.
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  files_.clear();
}

void GtkBackend::GtkTray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "vantrel-item-id"));
  auto backend = self->backend_.lock();
  if (!id || !backend || !backend->impl_->host || !self->spec_.on_menu_event) return;
  // A copy, so the id outlives the menu item should the handler lead to its destruction.
  std::string chosen = *id;
  self->spec_.on_menu_event(backend->impl_->host->handle(), chosen);
}

std::string GtkBackend::GtkTray::write_icon(const Image& icon) {
  auto backend = backend_.lock();
  std::uint64_t serial = backend ? backend->impl_->icon_serial.fetch_add(1) : 0;
  std::string name = "vantrel-tray-" + id_ + "-" + std::to_string(serial);
  // Four bytes per pixel: a 32 by 32 icon needs at least 4096 bytes. Anything smaller, or empty,
  // writes no file and adds nothing to `files_`.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4)
    return name;
  // The pixbuf borrows the pixels without copying, so `icon` must stay alive until the unref
  // below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  std::string path = folder_ + "/" + name + ".png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
    logger()->warn("The tray icon could not be written: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
  } else {
    files_.push_back(path);
  }
  g_object_unref(pixbuf);
  return name;
}

void GtkBackend::GtkTray::apply_icon(const Image& icon) {
  if (!indicator_) return;
  std::string old = files_.empty() ? std::string() : files_.back();
  std::string name = write_icon(icon);
  app_indicator_set_icon_full(indicator_, name.c_str(), "Vantrel");
  // With one file listed, a successful write makes two, and the old one goes only after the
  // indicator has the new name. A failed write leaves the count at one, so the old file stays.
  if (!old.empty() && files_.size() > 1) {
    std::error_code ec;
    std::filesystem::remove(old, ec);
    std::erase(files_, old);
  }
}

}  // namespace vantrel::framework::gtk
