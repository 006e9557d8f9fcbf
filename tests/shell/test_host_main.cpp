// quorvex-test-host: the windowed program with extra commands for the window tests:
//   test_emit_from_worker {event, count}: emits the event `count` times from a thread of its own;
//   test_window_state {}: the calling window's title, default size and X11 theme variant;
//   test_answer_folder_picker {folder?}: the next folder picker is answered with `folder`, or
//   cancelled when it is absent.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace {

std::optional<std::string> theme_variant(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(native, gdk_atom_intern("_GTK_THEME_VARIANT", FALSE), GDK_NONE, 0, 64, FALSE, &type, &format,
                        &length, &data)) {
    return std::nullopt;
  }
  std::string value(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  return value;
}

struct PickerAnswer {
  std::optional<std::string> folder;
  GtkWidget* dialog = nullptr;
  int ticks_since_found = 0;
};

// Polls for the picker's dialog among the toplevel windows, points it at the folder, and
// answers once the chooser has had time to load that folder.
gboolean answer_picker(gpointer data) {
  auto* answer = static_cast<PickerAnswer*>(data);
  if (!answer->dialog) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        answer->dialog = GTK_WIDGET(it->data);
      }
    }
    g_list_free(toplevels);
    if (!answer->dialog) return G_SOURCE_CONTINUE;
    if (answer->folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(answer->dialog), answer->folder->c_str());
    return G_SOURCE_CONTINUE;
  }
  if (++answer->ticks_since_found < 5) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(answer->dialog), answer->folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete answer;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = quorvex::shell::parse_app_args(argc, argv);
  options.extra_commands = [](quorvex::dispatch::Dispatcher& dispatcher) {
    dispatcher.add("test_emit_from_worker", [](const quorvex::dispatch::Args& args) -> quorvex::dispatch::Answer {
      auto event = args.required<std::string>("event");
      auto count = args.required<std::int64_t>("count");
      quorvex::json payload = quorvex::json::object();
      payload["main_thread"] = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
      auto& sink = args.context().events;
      std::thread([&sink, event, count, payload]() mutable {
        payload["worker_thread"] = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        for (std::int64_t i = 0; i < count; ++i) {
          payload["index"] = i;
          sink.emit(event, payload);
        }
      }).detach();
      return quorvex::json(nullptr);
    });
    dispatcher.add("test_window_state", [](const quorvex::dispatch::Args& args) -> quorvex::dispatch::Answer {
      auto* window = dynamic_cast<quorvex::shell::gtk::GtkShellWindow*>(args.window());
      if (!window) return std::unexpected("no GTK window");
      GtkWindow* gtk = window->gtk_window();
      gint width = 0, height = 0;
      gtk_window_get_default_size(gtk, &width, &height);
      auto variant = theme_variant(gtk);
      return quorvex::json{{"label", window->label()},
                           {"title", gtk_window_get_title(gtk)},
                           {"default_width", width},
                           {"default_height", height},
                           {"resizable", gtk_window_get_resizable(gtk) != FALSE},
                           {"decorated", gtk_window_get_decorated(gtk) != FALSE},
                           {"has_icon", gtk_window_get_icon(gtk) != nullptr},
                           {"theme_variant", variant ? quorvex::json(*variant) : quorvex::json(nullptr)}};
    });
    dispatcher.add("test_answer_folder_picker", [](const quorvex::dispatch::Args& args) -> quorvex::dispatch::Answer {
      g_timeout_add(100, &answer_picker, new PickerAnswer{args.optional<std::string>("folder")});
      return quorvex::json(nullptr);
    });
  };
  quorvex::shell::run_app(options);
}
