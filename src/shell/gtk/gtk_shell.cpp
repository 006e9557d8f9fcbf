// The shell on GTK 3 and WebKitGTK: the web context with the pages' URI scheme, the injected
// page interface and its message channel, the window "main", the folder picker, the updater's
// dialog, and automation for WebKit's WebDriver.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/update.hpp"
#include "shell/version.hpp"

namespace quorvex::shell {

namespace {

constexpr std::string_view shell_target = "quorvex::shell";

class GtkUiQueue final : public UiQueue {
 public:
  void post(std::function<void()> task) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

class GtkShell final : public Shell {
 public:
  GtkShell(const ShellOptions& options, ShellContext context, ShellHooks hooks)
      : m_options(options), m_context(context), m_hooks(std::move(hooks)), m_pages(embedded_pages()) {}

  std::expected<void, std::string> build();
  [[noreturn]] void run() override;
  std::vector<ShellWindow*> windows() override { return m_context.windows.snapshot(); }
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  struct UpdateOffer {
    GtkShell* shell;
    std::shared_ptr<Release> release;
  };
  static void on_update_answer(GtkDialog* dialog, gint answer, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  std::expected<void, std::string> create_main_window();
  void start_own_update_check();
  void offer_update(std::shared_ptr<Release> release);
  void window_event(WindowEvent event) {
    if (m_hooks.window_event && m_main) m_hooks.window_event(*m_main, event);
  }

  ShellOptions m_options;
  ShellContext m_context;
  ShellHooks m_hooks;
  PageServer m_pages;
  std::unique_ptr<PageBridge> m_bridge;
  WebKitWebContext* m_web_context = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  std::unique_ptr<gtk::GtkShellWindow> m_main;
};

void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = shell.m_pages.respond(path ? path : "/");
  auto* text = new std::string(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  std::unique_ptr<GInputStream, GObjectDeleter<GInputStream>> stream(g_memory_input_stream_new_from_bytes(bytes));
  std::unique_ptr<WebKitURISchemeResponse, GObjectDeleter<WebKitURISchemeResponse>> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), page.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!shell.m_main || !jsc_value_is_string(value)) {
    log::warn(log::target::app, "refused page message: not a text");
    return;
  }
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  shell.m_bridge->on_message(*shell.m_main, text.get());
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(product_name).c_str());
  if (auto version = parse_version(product_version)) {
    webkit_application_info_set_version(info, version->major, version->minor, version->patch);
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), self);
}

WebKitWebView* GtkShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (!shell.m_main) return nullptr;
  gtk_window_present(shell.m_main->gtk_window());
  return shell.m_main->web_view();
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShell*>(self)->window_event(WindowEvent::close_requested);
  return FALSE;  // closing is never prevented
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  shell.window_event(WindowEvent::destroyed);
  if (shell.m_main) shell.m_context.windows.remove(*shell.m_main);
  if (shell.m_context.windows.snapshot().empty()) gtk_main_quit();
}

std::expected<void, std::string> GtkShell::build() {
  auto key = make_invoke_key();
  if (!key) {
    // Without a secret key any script could reach the commands: refuse to run at all.
    std::fprintf(stderr, "fatal: cannot create the invoke key: %s\n", key.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  m_bridge = std::make_unique<PageBridge>(*key, m_hooks.invoke, m_context.ui, m_context.windows);

  g_set_prgname(std::string(product_name).c_str());
  g_set_application_name(std::string(product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");

  m_web_context = webkit_web_context_new();
  std::string scheme(page_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), &GtkShell::on_page_request, this, nullptr);
  if (m_options.automation) {
    webkit_web_context_set_automation_allowed(m_web_context, TRUE);
    g_signal_connect(m_web_context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }

  m_content = webkit_user_content_manager_new();
  std::string script = page_interface_script(m_bridge->invoke_key());
  // Only the program's own pages receive the key.
  std::string own_pages = std::string(page_root) + "*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(m_content, user_script);
  webkit_user_script_unref(user_script);
  std::string channel(message_channel);
  g_signal_connect(m_content, ("script-message-received::" + channel).c_str(), G_CALLBACK(&GtkShell::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(m_content, channel.c_str())) {
    return std::unexpected("cannot register the page message channel");
  }

  if (auto r = create_main_window(); !r) return r;
  if (m_hooks.setup) {
    if (auto r = m_hooks.setup(*this); !r) return r;
  }
  start_own_update_check();
  return {};
}

std::expected<void, std::string> GtkShell::create_main_window() {
  const WindowConfig& config = m_options.config.window;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "user-content-manager",
                                            m_content, "is-controlled-by-automation",
                                            m_options.automation ? TRUE : FALSE, nullptr));
  if (!view) return std::unexpected("cannot create the web view");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_role(window, config.label.c_str());

  auto icons = embedded_icons();
  if (const EmbeddedFile* icon = icons.find("/32x32.png")) {
    if (auto png = brotli_decompress(icon->compressed, icon->size)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
      }
      if (loader) g_object_unref(loader);
    }
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
  m_main = std::make_unique<gtk::GtkShellWindow>(config.label, window, view);
  m_context.windows.add(*m_main);

  std::string page = std::string(page_root) + config.page;
  webkit_web_view_load_uri(view, page.c_str());
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    if (config.focused) gtk_window_present(window);
  }
  return {};
}

void GtkShell::start_own_update_check() {
  const UpdaterConfig& updater = m_options.config.updater;
  if (!updater.active || !updater.own_dialog) return;
  m_context.runtime.spawn([this, updater] {
    auto result = find_update(updater, product_version);
    if (!result) {
      log::debug(shell_target, "updater: {}", result.error());
      return;
    }
    if (!*result) return;
    auto release = std::make_shared<Release>(std::move(**result));
    if (auto fetched = fetch_release(updater, *release); !fetched) {
      log::debug(shell_target, "updater: {}", fetched.error());
      return;
    }
    log::debug(shell_target, "updater: offering version {}", release->version);
    m_context.ui.post([this, release] { offer_update(release); });
  });
}

void GtkShell::offer_update(std::shared_ptr<Release> release) {
  GtkWindow* parent = m_main ? m_main->gtk_window() : nullptr;
  GtkWidget* ask = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO, "发现新版本 %s，是否立即安装？", release->version.c_str());
  if (!release->notes.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s", release->notes.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(ask), std::string(product_name).c_str());
  g_signal_connect_data(ask, "response", G_CALLBACK(&GtkShell::on_update_answer),
                        new UpdateOffer{this, std::move(release)},
                        [](gpointer data, GClosure*) { delete static_cast<UpdateOffer*>(data); }, GConnectFlags{});
  gtk_widget_show_all(ask);
}

void GtkShell::on_update_answer(GtkDialog* dialog, gint answer, gpointer data) {
  auto* offer = static_cast<UpdateOffer*>(data);
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer != GTK_RESPONSE_YES) return;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::expected<void, std::string> installed =
      ec ? std::unexpected("cannot find the program file") : install_release(*offer->release, exe);
  GtkWidget* done = installed ? gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                       GTK_BUTTONS_OK, "新版本已安装，请重新启动 Quorvex。")
                              : gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                       GTK_BUTTONS_OK, "安装更新失败: %s", installed.error().c_str());
  gtk_window_set_title(GTK_WINDOW(done), std::string(product_name).c_str());
  g_signal_connect(done, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(done);
}

std::optional<std::string> GtkShell::pick_folder(const std::string& title) {
  // GTK dialogs live on the main thread: the picker runs a nested loop there while the
  // command waits; page messages that arrive meanwhile wait in the bridge's queue.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::string> folder;
  if (answer == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // Display form: bytes that are not valid in the file-name encoding become U+FFFD.
      gchar* text = g_filename_display_name(name);
      folder = text;
      g_free(text);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return folder;
}

void GtkShell::run() {
  gtk_main();
  // The last window has closed: end here. Workers still running end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::unique_ptr<UiQueue> make_ui_queue() { return std::make_unique<GtkUiQueue>(); }

std::expected<std::unique_ptr<Shell>, std::string> build_shell(const ShellOptions& options, ShellContext context,
                                                                ShellHooks hooks) {
  auto shell = std::make_unique<GtkShell>(options, context, std::move(hooks));
  if (auto r = shell->build(); !r) return std::unexpected(r.error());
  return shell;
}

}  // namespace quorvex::shell
