#pragma once
// The tray icon of the GTK backend: an Ayatana AppIndicator with a GTK menu. The indicator host
// reads the icon from a PNG file, so each image is written under a new name in the backend's
// icon folder.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libayatana-appindicator/app-indicator.h>

#include "framework/gtk/gtk_internal.hpp"

namespace vantrel::framework::gtk {

class GtkBackend::GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(std::weak_ptr<GtkBackend> backend, TrayIconSpec wanted)
      : backend_(std::move(backend)), id_(wanted.id), spec_(std::move(wanted)) {}

  const std::string& id() const override { return id_; }

  Status set_icon(Image icon) override;
  Status set_icon_as_template(bool as_template) override;
  Status set_item_label(std::string_view item_id, std::string label) override;
  std::optional<std::string> item_label(std::string_view item_id) const override;

  // On the loop: builds the menu and the indicator; teardown removes both and the icon files.
  void build(Impl& impl);
  void teardown();

 private:
  template <typename F>
  Status on_loop(F&& fn) {
    auto backend = backend_.lock();
    if (!backend) return fail(AppError::FrameworkError("the tray is gone"));
    std::weak_ptr<GtkTray> weak = weak_from_this();
    backend->post([weak, fn = std::forward<F>(fn)]() mutable {
      if (auto self = weak.lock(); self && self->menu_) fn(*self);
    });
    return {};
  }

  static void on_activate(GtkMenuItem* item, gpointer data);
  // Writes the icon as a PNG file under a new name (indicator hosts cache icons by name).
  std::string write_icon(const Image& icon);
  void apply_icon(const Image& icon);

  std::weak_ptr<GtkBackend> backend_;
  std::string id_;
  mutable std::mutex mutex_;
  TrayIconSpec spec_;
  std::string folder_;
  // loop thread only
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::vector<std::string> files_;
};

}  // namespace vantrel::framework::gtk
