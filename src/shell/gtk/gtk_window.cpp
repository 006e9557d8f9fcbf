#include "shell/gtk/gtk_window.hpp"

#include <gdk/gdk.h>

#include <string>
#include <string_view>

#include "shell/app_config.hpp"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace quorvex::shell::gtk {

void GtkShellWindow::run_script(const std::string& script) {
  // Replies and events carry the user's data: only the program's own pages receive them,
  // never a document the view may have navigated to elsewhere.
  const gchar* uri = webkit_web_view_get_uri(m_view);
  std::string_view current = uri ? uri : "";
  if (!current.starts_with(page_root)) return;
  webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::expected<void, std::string> GtkShellWindow::apply_theme(bool dark) {
  gtk_widget_realize(GTK_WIDGET(m_window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
#ifdef GDK_WINDOWING_X11
  // The window manager draws the title bar; it reads the GTK theme variant of the X window.
  if (native && GDK_IS_X11_WINDOW(native)) {
    gdk_x11_window_set_theme_variant(native, const_cast<char*>(dark ? "dark" : "light"));
    return {};
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  // Wayland windows draw their own title bar with the application's theme variant.
  if (native && GDK_IS_WAYLAND_WINDOW(native)) {
    g_object_set(gtk_widget_get_settings(GTK_WIDGET(m_window)), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
    return {};
  }
#endif
  return std::unexpected("不支持的平台窗口类型");
}

}  // namespace quorvex::shell::gtk
