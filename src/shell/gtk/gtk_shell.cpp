// The shell on GTK 3 and WebKitGTK: the web context with the pages' URI scheme and its message
// channel, the window "main", the folder picker, the save dialog of downloads, the updater's
// dialogs, and automation for WebKit's WebDriver. What is not GTK's lives in WebShell.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/navigation.hpp"
#include "shell/page_crash_guard.hpp"
#include "shell/version.hpp"
#include "shell/web_shell.hpp"
#include "shell/window_theme_memory.hpp"

namespace quorvex::shell {

namespace {

// Without a GPU render node the GL driver is Mesa's software rasterizer, and WebKit's painting on
// GL crashed the page process inside it now and then (a read fault in swrast_dri.so on its
// "SkiaGPUWorker" thread, the window left to reload). Painting with the CPU gives the same page
// without that path. Set before the page process starts, which inherits it; a value the user
// set stands.
void paint_on_cpu_without_gpu() {
  constexpr const char* name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  // A variable that exists is left alone, even if its value is empty.
  if (std::getenv(name)) return;
  std::error_code ec;
  // With an error code, a missing /dev/dri gives an empty range instead of an exception, and the
  // function goes on to choose the CPU. Entries such as card0 do not count, only names that begin
  // with renderD.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return;
  setenv(name, "1", 0);
  log::debug(log::target::app, "no GPU render node: the page is painted with the CPU");
}

// Runs tasks on the thread of GTK's default main loop, which gives other threads a way to reach
// widgets. A task becomes an idle source that owns its std::function.
class GtkUiQueue final : public UiQueue {
 public:
  void post(std::function<void()> task) override {
    // The function moves to the heap because the callback runs after post() has returned.
    // G_SOURCE_REMOVE makes it run once, and the destroy callback frees it even when the source is
    // removed without having run. G_PRIORITY_DEFAULT ranks tasks with ordinary events, where the
    // usual idle priority would let a busy loop hold them back.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

// Lets std::unique_ptr hold one GObject reference. Deleting drops only that reference, so the
// object lives on wherever GTK or WebKit has taken its own.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

// Caption of the save dialog of downloads.
constexpr const char* save_dialog_title = "保存文件";

// The GTK side of the shell. build() must succeed before run(), since it creates the web context,
// the content manager and the main window that the other methods use. The static on_ functions are
// signal and scheme callbacks; GLib and WebKit hand them the shell as an untyped last argument, so
// it must outlive whatever it is connected to. Several of them test m_main because they can run
// before the window exists.
class GtkShell final : public WebShell {
 public:
  GtkShell(const ShellOptions& options, ShellContext context, ShellHooks hooks)
      : WebShell(options, context, std::move(hooks), embedded_pages()) {}

  std::expected<void, std::string> build();
  [[noreturn]] void run() override;
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer self);
  static void on_download_finished(WebKitDownload* download, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  std::expected<void, std::string> create_main_window();
  void ask_to_install(const Release& release, std::function<void(bool)> answer) override;
  void show_install_outcome(const std::expected<void, std::string>& outcome) override;
  // Null until the window exists, which GTK takes as a dialog without a parent.
  GtkWindow* parent() const { return m_main ? m_main->gtk_window() : nullptr; }
  // Loads the page the window showed again (the start page when it showed none of its own).
  void reload_page();
  // The page process keeps ending: says so in a dialog that offers one more try.
  void tell_page_keeps_ending();
  // Tells the pages how a download ended.
  void download_ended(WebKitDownload* download, DownloadStatus status, std::string_view error = {});

  // Raw pointers set once by build(); create_main_window() needs both, because the view is
  // constructed with them.
  WebKitWebContext* m_web_context = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  std::unique_ptr<gtk::GtkShellWindow> m_main;
  // Decides after a crash whether the page is loaded again or the user is asked; a retry chosen by
  // the user resets it.
  PageCrashGuard m_page_crashes;
};

// Answers one request for the pages' scheme. The body is not copied on its way from string to
// GBytes to stream to response: each layer keeps a reference to the one below it, because WebKit
// may still be reading after this function has returned.
void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = shell.page(path ? path : "/");
  auto* text = new std::string(std::move(page.body));
  // GBytes only points into the string, so the string lives on the heap and is deleted by the free
  // function when the last reference goes. It must not be changed after this call.
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  std::unique_ptr<GInputStream, GObjectDeleter<GInputStream>> stream(g_memory_input_stream_new_from_bytes(bytes));
  std::unique_ptr<WebKitURISchemeResponse, GObjectDeleter<WebKitURISchemeResponse>> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  // Drops this function's reference only; the stream holds its own.
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), page.mime.c_str());
  // The response takes ownership of the headers when they are set below, so they are not freed
  // here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only real strings go on to page_message(), as jsc_value_to_string() would also convert numbers
  // and objects to text. A message that comes before the window exists has no window to be
  // attributed to and is dropped too.
  if (!shell.m_main || !jsc_value_is_string(value)) {
    log::warn(log::target::app, "refused page message: not a text");
    return;
  }
  // The converted text belongs to the caller and has to be released with g_free.
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  shell.page_message(*shell.m_main, text.get());
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(product_name).c_str());
  // A version that does not parse is left out and the session still starts; 1.0.0 is passed as 1,
  // 0 and 0.
  if (auto version = parse_version(product_version)) {
    webkit_application_info_set_version(info, version->major, version->minor, version->patch);
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), self);
}

// Hands the automation session the view that is already open instead of making another, and brings
// its window to the front. This works because the view was constructed as controlled by
// automation.
WebKitWebView* GtkShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (!shell.m_main) return nullptr;
  gtk_window_present(shell.m_main->gtk_window());
  return shell.m_main->web_view();
}

// Translates WebKit's question into a call of decide_navigation() and carries out the choice on
// the decision object. TRUE tells WebKit that the matter is settled here, so each branch of the
// switch has to use, ignore or download the decision.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling (downloads included)
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // One of three signs is enough to count the navigation as the user's own: a requested new
  // window, a clicked link, or an input gesture behind the action.
  bool user_initiated = new_window ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                        webkit_navigation_action_is_user_gesture(action);
  switch (static_cast<GtkShell*>(self)->decide_navigation(uri ? uri : "", user_initiated)) {
    case NavigationChoice::load:
      // The program has one window: a page of its own asked for in a new one is not opened twice.
      if (new_window) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      break;
    case NavigationChoice::download:
      webkit_policy_decision_download(decision);
      break;
    // In both cases the view stays on its current page; this switch settles only the view's part
    // of the choice.
    case NavigationChoice::open_browser:
    case NavigationChoice::ignore:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// Set on a download once it has failed (WebKit then still sends "finished").
constexpr const char* download_failed_mark = "quorvex-download-failed";

// Connects the signals that lead a download to its end. They are attached per download, so the
// handlers get the object they concern and need no table of running downloads.
void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(&GtkShell::on_download_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(&GtkShell::on_download_finished), self);
}

// Reports the end of a download to all open windows, not just the one it began in. The page
// recognises its own download by the url in the payload.
void GtkShell::download_ended(WebKitDownload* download, DownloadStatus status, std::string_view error) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* url = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string path;
  if (status == DownloadStatus::saved) {
    if (const gchar* destination = webkit_download_get_destination(download)) {
      gchar* file = g_filename_from_uri(destination, nullptr, nullptr);
      // Display form, as the folder picker answers: invalid bytes become U+FFFD.
      gchar* text = file ? g_filename_display_name(file) : g_strdup(destination);
      path = text;
      g_free(text);
      g_free(file);
    }
  }
  std::string script = event_script(download_finished_event, download_outcome(url ? url : "", status, path, error));
  for (auto* window : context().windows.snapshot()) window->run_script(script);
}

// Asks where to save with the system's save dialog, the page's name filled in; the download
// waits until the user has answered.
gboolean GtkShell::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(save_dialog_title, shell.parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The name is only a proposal in the dialog; the user can change it before accepting.
  gtk_file_chooser_set_current_name(chooser, download_file_name(suggested ? suggested : "").c_str());
  if (const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    gtk_file_chooser_set_current_folder(chooser, folder);
  }
  // The answer comes after this function has returned, so the download gets an extra reference
  // that the response handler gives back.
  g_object_ref(download);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint answer, gpointer data) {
                     auto* download = static_cast<WebKitDownload*>(data);
                     gchar* uri =
                         answer == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
                     // A null address covers a dismissed dialog as well as an accepted one that
                     // yields no address; both cancel the download.
                     if (uri) {
                       // The dialog has asked before replacing a file.
                       webkit_download_set_allow_overwrite(download, TRUE);
                       webkit_download_set_destination(download, uri);
                       g_free(uri);
                     } else {
                       // Cancelling makes WebKit send "failed" with the cancelled-by-user error,
                       // and on_download_failed() tells the pages from there. Reporting it here as
                       // well would send the event twice.
                       webkit_download_cancel(download);
                     }
                     g_object_unref(download);
                     // Freed once this click or key press has been handled: the dialog's own
                     // widgets are still in use until then.
                     g_object_unref(dialog);
                   }),
                   download);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // TRUE claims the question: WebKit then waits for a destination or a cancel, which is why each
  // answer of the dialog has to lead to one of them.
  return TRUE;
}

void GtkShell::on_download_failed(WebKitDownload* download, GError* error, gpointer self) {
  // Set before the branches, since a cancelled download and a broken one must both keep
  // on_download_finished() from reporting the file as saved.
  g_object_set_data(G_OBJECT(download), download_failed_mark, GINT_TO_POINTER(1));
  if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    static_cast<GtkShell*>(self)->download_ended(download, DownloadStatus::cancelled);
    return;
  }
  std::string why = error ? error->message : "unknown error";
  log::warn(log::target::app, "download failed: {}", why);
  // The pages get the same text as the log, with a substitute when WebKit supplies no error.
  static_cast<GtkShell*>(self)->download_ended(download, DownloadStatus::failed, why);
}

// WebKit sends this signal after success and failure alike. The mark tells the two apart, so a
// download is reported once, and one without the mark counts as saved.
void GtkShell::on_download_finished(WebKitDownload* download, gpointer self) {
  if (g_object_get_data(G_OBJECT(download), download_failed_mark)) return;
  static_cast<GtkShell*>(self)->download_ended(download, DownloadStatus::saved);
}

// Ends the main loop only if window_closed() returns true, after which run() goes on to end the
// process. A window destroyed before m_main is set ends nothing.
void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (shell.m_main && shell.window_closed(*shell.m_main)) gtk_main_quit();
}

// The web process that renders the page has ended: without this the window stays an empty
// rectangle for good. A process the program itself ended is not loaded again.
void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::debug(log::target::app, "the page process was ended by the program");
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  // A crash and an exceeded memory limit count alike; only the log text differs. The guard is
  // given the present time, because it is the spacing of the ends that decides between a reload
  // and the dialog.
  if (shell.m_page_crashes.on_crash(PageCrashGuard::Clock::now()) == PageCrashGuard::Action::reload) {
    log::error(log::target::app, "the page process {}; loading the page again", why);
    shell.reload_page();
    return;
  }
  log::error(log::target::app, "the page process {} again, the third time within a minute; not loading it again", why);
  shell.tell_page_keeps_ending();
}

void GtkShell::reload_page() {
  if (!m_main) return;
  WebKitWebView* view = m_main->web_view();
  const gchar* uri = webkit_web_view_get_uri(view);
  std::string target = uri && std::string_view(uri).starts_with(page_root)
                           ? std::string(uri)
                           : std::string(page_root) + options().config.window.page;
  webkit_web_view_load_uri(view, target.c_str());
}

// Returns as soon as the dialog is shown; no nested loop runs, and the choice is handled later in
// the response handler. Closing the dialog leaves the window without a reload.
void GtkShell::tell_page_keeps_ending() {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent(), GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "页面进程反复意外结束");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "一分钟内已结束三次，页面不再自动重新加载。"
                                           "可以再试一次；仍然失败时请重新启动 Quorvex。");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE, "重新加载", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(product_name).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     if (response != GTK_RESPONSE_ACCEPT) return;
                     auto& shell = *static_cast<GtkShell*>(self);
                     // The count starts anew before loading, so the retry is judged by new crashes
                     // and not by those that led to this dialog.
                     shell.m_page_crashes.reset();
                     shell.reload_page();
                   }),
                   this);
  gtk_widget_show_all(dialog);
}

// The order of the steps matters: the bridge is started with WebKit's posting expression before
// page_script() is read, GTK must be running before widgets are made, and the view takes the
// context and the content manager at construction. The first failing step ends the build with its
// text.
std::expected<void, std::string> GtkShell::build() {
  start_bridge(webkit_post_message());

  // GDK derives the window class from the program name, so the name is set before GTK starts.
  g_set_prgname(std::string(product_name).c_str());
  g_set_application_name(std::string(product_name).c_str());
  // Reports a missing display as a failure, where gtk_init() would end the process itself.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");

  paint_on_cpu_without_gpu();
  m_web_context = webkit_web_context_new();
  std::string scheme(page_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
  // Marked as secure, the scheme is treated like https when WebKit judges mixed content; marked as
  // CORS-enabled, it may take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), &GtkShell::on_page_request, this, nullptr);
  g_signal_connect(m_web_context, "download-started", G_CALLBACK(&GtkShell::on_download_started), this);
  // The same option also sets the view's is-controlled-by-automation property in
  // create_main_window(). The two belong together: a session needs the context's permission and a
  // view made for it.
  if (options().automation) {
    webkit_web_context_set_automation_allowed(m_web_context, TRUE);
    g_signal_connect(m_web_context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }

  m_content = webkit_user_content_manager_new();
  // Only the program's own pages receive the key.
  std::string own_pages = std::string(page_root) + "*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  // Document start puts the page interface in place before the page's own scripts run. Injection
  // into the top frame only leaves frames inside a page without the interface and the key.
  WebKitUserScript* user_script = webkit_user_script_new(page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(m_content, user_script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(user_script);
  std::string channel(message_channel);
  // The channel name is the signal's detail, giving script-message-received::quorvex. The handler
  // is connected before the channel is registered, so no message can arrive while nobody listens.
  g_signal_connect(m_content, ("script-message-received::" + channel).c_str(), G_CALLBACK(&GtkShell::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(m_content, channel.c_str())) {
    return std::unexpected("cannot register the page message channel");
  }

  // window_ready() comes last, when the window is recorded and its page has begun to load.
  if (auto r = create_main_window(); !r) return r;
  return window_ready();
}

std::expected<void, std::string> GtkShell::create_main_window() {
  const WindowConfig& config = options().config.window;
  // These three properties can be given only during construction, so setters after
  // webkit_web_view_new() could not replace this call.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "user-content-manager",
                                            m_content, "is-controlled-by-automation",
                                            options().automation ? TRUE : FALSE, nullptr));
  if (!view) return std::unexpected("cannot create the web view");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Links away from the pages, new windows and dropped files are decided here.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // GDK_HINT_MIN_SIZE names the only fields that count; the rest of the structure stays zero and
  // is ignored.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_role(window, config.label.c_str());

  // The window and the view are painted in the pages' background of the remembered theme from
  // the first frame: no light grey or white before the page has drawn itself.
  Rgb background = window_background(remembered_dark(window_theme_file()));
  // The view takes fractions and the CSS below takes hex digits: a component of 51 becomes 0.2
  // here and 33 there.
  GdkRGBA view_background{background.red / 255.0, background.green / 255.0, background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &view_background);
  char window_css[64];
  // With components up to 255 the text has 37 characters and fits the buffer of 64; snprintf would
  // cut a longer rule short.
  std::snprintf(window_css, sizeof window_css, "window { background-color: #%02x%02x%02x; }", background.red,
                background.green, background.blue);
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, window_css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The style context holds its own reference if the provider was added, so this one is dropped in
  // either case.
  g_object_unref(css);

  auto icons = embedded_icons();
  // The icon is optional: if it is missing, damaged or not decodable, the window opens without it
  // and no error is returned.
  if (const EmbeddedFile* icon = icons.find("/32x32.png")) {
    if (auto png = brotli_decompress(icon->compressed, icon->size)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      // The loader has to be closed before its picture is taken, because only then is the PNG
      // known to be complete.
      if (loader &&
          gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The picture belongs to the loader; the window takes its own reference before the loader
        // is released below.
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
      }
      if (loader) g_object_unref(loader);
    }
  }

  // The container takes over the view's floating reference, so the view now lives and ends with
  // the window.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing is never prevented: "delete-event" keeps its default.
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
  // m_main is set and the window announced before the first page is loaded; on_message() would
  // refuse messages from a page that ran earlier.
  m_main = std::make_unique<gtk::GtkShellWindow>(config.label, window, view);
  window_opened(*m_main);

  std::string page = std::string(page_root) + config.page;
  webkit_web_view_load_uri(view, page.c_str());
  // A window configured as hidden still loads its page; it is merely not shown.
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    if (config.focused) gtk_window_present(window);
  }
  return {};
}

// Returns at once and calls answer later from the response handler. Only Yes gives true, so No and
// closing the dialog both count as a refusal.
void GtkShell::ask_to_install(const Release& release, std::function<void(bool)> answer) {
  GtkWidget* ask = gtk_message_dialog_new(parent(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO, "发现新版本 %s，是否立即安装？", release.version.c_str());
  if (!release.notes.empty()) {
    // The notes go in as an argument of %s, so a percent sign in them is shown and not read as a
    // format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s", release.notes.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(ask), std::string(product_name).c_str());
  using Answer = std::function<void(bool)>;
  // The connection owns the heap copy of the answer function; GLib calls the given destroy
  // function once the handler is gone, so the handler itself must not delete it.
  g_signal_connect_data(
      ask, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        gtk_widget_destroy(GTK_WIDGET(dialog));
        (*static_cast<Answer*>(data))(response == GTK_RESPONSE_YES);
      }),
      new Answer(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags{});
  gtk_widget_show_all(ask);
}

void GtkShell::show_install_outcome(const std::expected<void, std::string>& outcome) {
  GtkWidget* done = outcome ? gtk_message_dialog_new(parent(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                     GTK_BUTTONS_OK, "新版本已安装，请重新启动 Quorvex。")
                            : gtk_message_dialog_new(parent(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                     GTK_BUTTONS_OK, "安装更新失败: %s", outcome.error().c_str());
  gtk_window_set_title(GTK_WINDOW(done), std::string(product_name).c_str());
  // Whatever the response, closing included, the dialog is destroyed and nothing further follows
  // from it.
  g_signal_connect(done, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(done);
}

std::optional<std::string> GtkShell::pick_folder(const std::string& title) {
  // GTK dialogs live on the main thread: the picker runs a nested loop there while the
  // command waits; page messages that arrive meanwhile wait in the bridge's queue.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Blocks this call until the user has answered while the main loop goes on serving other
  // sources, so other handlers, even that of a closing window, can run before it returns.
  gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::string> folder;
  // Cancelling, closing the dialog and choosing a folder without a local path all leave the result
  // empty.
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
  // _Exit runs neither destructors nor exit handlers, hence the flush of the C streams just
  // before. Cleanup that must happen at the end has to be done before this point.
  std::_Exit(0);
}

}  // namespace

std::unique_ptr<UiQueue> make_ui_queue() { return std::make_unique<GtkUiQueue>(); }

// Hands out only a shell whose build() has succeeded, ready for run(). On failure the partly built
// shell is destroyed here and just the error text goes back.
std::expected<std::unique_ptr<Shell>, std::string> build_shell(const ShellOptions& options, ShellContext context,
                                                               ShellHooks hooks) {
  auto shell = std::make_unique<GtkShell>(options, context, std::move(hooks));
  if (auto r = shell->build(); !r) return std::unexpected(r.error());
  return shell;
}

}  // namespace quorvex::shell
