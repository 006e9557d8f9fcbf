// A shell window on GTK 3 with its WebKitGTK web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/shell_window.hpp"

namespace quorvex::shell::gtk {

// Both GTK pointers are stored as given, with no reference taken and no destructor to release
// them, so the window and the view must outlive this object. The methods use them without a null
// check.
class GtkShellWindow final : public ShellWindow {
 public:
  GtkShellWindow(std::string label, GtkWindow* window, WebKitWebView* view)
      : m_label(std::move(label)), m_window(window), m_view(view) {}

  const std::string& label() const override { return m_label; }
  void run_script(const std::string& script) override;
  std::expected<void, std::string> apply_theme(bool dark) override;

  GtkWindow* gtk_window() const { return m_window; }
  WebKitWebView* web_view() const { return m_view; }

 private:
  std::string m_label;
  GtkWindow* m_window;
  WebKitWebView* m_view;
};

}  // namespace quorvex::shell::gtk
