// quorvex-test-host: the windowed program with extra commands for the window tests:
//   test_emit_from_worker {event, count}: emits the event `count` times from a thread of its own;
//   test_window_state {}: the calling window's title, default size and X11 theme variant;
//   test_answer_folder_picker {folder?}: the next folder picker is answered with `folder`, or
//   cancelled when it is absent;
//   test_answer_file_dialog {folder?, name?, escape?}: the next file dialog (the save dialog of
//   a download too) is answered in `folder`, under `name` when given, or cancelled without a
//   folder (with the Escape key when `escape`); dialogs are answered by clicks on their buttons;
//   test_answer_confirmation {replace}: the next question before a file is replaced is answered
//   with its Replace button, or its Cancel button;
//   test_last_file_dialog {}: what the last answered dialog showed: {action, title, name}
//   (action "confirm" and the question as title for that question);
//   test_drop_file {path}: drags the file from a window of its own onto the main window with the
//   X server's test pointer, as a user would.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  std::optional<std::string> name;
  bool escape = false;  // cancel with the Escape key instead of the Cancel button
  GtkWidget* dialog = nullptr;
  int ticks_since_found = 0;
};

// What the last answered dialog showed.
quorvex::json g_last_dialog;

const char* action_name(GtkFileChooserAction action) {
  switch (action) {
    case GTK_FILE_CHOOSER_ACTION_OPEN:
      return "open";
    case GTK_FILE_CHOOSER_ACTION_SAVE:
      return "save";
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER:
      return "select-folder";
    case GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER:
      return "create-folder";
  }
  return "?";
}

void fake_pointer(int x, int y);
void fake_button(bool press);

// Clicks the dialog's button for `response` with the X server's test pointer, as a user does,
// so the dialog closes from inside the handling of a real button event.
void click_response(GtkWidget* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  GdkWindow* window = gtk_widget_get_window(dialog);
  gint x = 0, y = 0;
  if (!button || !window ||
      !gtk_widget_translate_coordinates(button, dialog, gtk_widget_get_allocated_width(button) / 2,
                                        gtk_widget_get_allocated_height(button) / 2, &x, &y)) {
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    return;
  }
  gint origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  fake_pointer(origin_x + x, origin_y + y);
  fake_button(true);
  fake_button(false);
}

// The question asked before a file is replaced: answered by its Replace or Cancel button.
struct ConfirmAnswer {
  bool replace = false;
  GtkWidget* dialog = nullptr;
  int ticks_since_found = 0;
};

gboolean answer_confirmation(gpointer data) {
  auto* answer = static_cast<ConfirmAnswer*>(data);
  if (!answer->dialog) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        answer->dialog = GTK_WIDGET(it->data);
      }
    }
    g_list_free(toplevels);
    if (answer->dialog) {
      gchar* text = nullptr;
      g_object_get(answer->dialog, "text", &text, nullptr);
      g_last_dialog = quorvex::json{{"action", "confirm"}, {"title", text ? text : ""}, {"name", nullptr}};
      g_free(text);
    }
    return G_SOURCE_CONTINUE;
  }
  if (++answer->ticks_since_found < 5) return G_SOURCE_CONTINUE;
  click_response(answer->dialog, answer->replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete answer;
  return G_SOURCE_REMOVE;
}

// Polls for a file dialog among the toplevel windows, records what it shows, points it at the
// folder (and name), and answers once the chooser has had time to load that folder.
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
    auto* chooser = GTK_FILE_CHOOSER(answer->dialog);
    GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
    g_last_dialog = quorvex::json{{"action", action_name(action)},
                                  {"title", gtk_window_get_title(GTK_WINDOW(answer->dialog))},
                                  {"name", nullptr}};
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gchar* current = gtk_file_chooser_get_current_name(chooser);
      g_last_dialog["name"] = current ? current : "";
      g_free(current);
    }
    if (answer->folder) gtk_file_chooser_set_current_folder(chooser, answer->folder->c_str());
    if (answer->name) gtk_file_chooser_set_current_name(chooser, answer->name->c_str());
    return G_SOURCE_CONTINUE;
  }
  if (++answer->ticks_since_found < 5) return G_SOURCE_CONTINUE;
  gint response = answer->folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
  if (answer->escape) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XFlush(display);
  } else {
    click_response(answer->dialog, response);
  }
  delete answer;
  return G_SOURCE_REMOVE;
}

// A drag of one file from a small window beside the main one onto the main window's page,
// made of real pointer events from the X server's test extension.
struct Drop {
  std::string uri;
  GtkWidget* source = nullptr;
  int step = 0;
  int attempts = 0;
  bool began = false;
};

// Steps of 30 ms: the way across, then a hover long enough for the web view to answer the
// drag's motion (a drop before that answer is not delivered).
constexpr int source_x = 1500, source_y = 300, target_x = 640, target_y = 400, drag_steps = 40, hover_steps = 35;

void fake_pointer(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void fake_button(bool press) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, press ? True : False, CurrentTime);
  XFlush(display);
}

gboolean drop_step(gpointer data) {
  auto* drop = static_cast<Drop*>(data);
  // Waits until the source window is on the screen before the pointer presses on it.
  if (drop->step == 0 && !gtk_widget_get_mapped(drop->source)) return G_SOURCE_CONTINUE;
  int step = drop->step++;
  if (step == 2 + drag_steps && !drop->began && ++drop->attempts < 5) {
    // A busy machine can miss the start of the drag: let go and try again.
    fake_button(false);
    drop->step = 0;
    return G_SOURCE_CONTINUE;
  }
  if (step == 0) {
    fake_pointer(source_x + 50, source_y + 50);
  } else if (step == 1) {
    fake_button(true);
  } else if (step < 2 + drag_steps) {
    double t = static_cast<double>(step - 1) / drag_steps;
    fake_pointer(static_cast<int>(source_x + 50 + t * (target_x - source_x - 50)),
                 static_cast<int>(source_y + 50 + t * (target_y - source_y - 50)));
  } else if (step < 2 + drag_steps + hover_steps) {
    fake_pointer(target_x + (step % 2), target_y);
  } else if (step == 2 + drag_steps + hover_steps) {
    fake_button(false);
  } else if (step > 2 + drag_steps + hover_steps + 30) {
    gtk_widget_destroy(drop->source);
    delete drop;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void drop_data(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* drop = static_cast<Drop*>(data);
  gchar* uris[] = {drop->uri.data(), nullptr};
  gtk_selection_data_set_uris(selection, uris);
}

void start_drop(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  auto* drop = new Drop{uri ? uri : ""};
  g_free(uri);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), source_x, source_y);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(&drop_data), drop);
  g_signal_connect(
      area, "drag-begin",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer data) { static_cast<Drop*>(data)->began = true; }), drop);
  gtk_widget_show_all(window);
  drop->source = window;
  // Give the source window time to be mapped before the pointer moves.
  g_timeout_add(
      300,
      [](gpointer data) -> gboolean {
        g_timeout_add(30, &drop_step, data);
        return G_SOURCE_REMOVE;
      },
      drop);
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
    dispatcher.add("test_answer_file_dialog", [](const quorvex::dispatch::Args& args) -> quorvex::dispatch::Answer {
      g_timeout_add(100, &answer_picker,
                    new PickerAnswer{args.optional<std::string>("folder"), args.optional<std::string>("name"),
                                     args.optional<bool>("escape").value_or(false)});
      return quorvex::json(nullptr);
    });
    dispatcher.add("test_answer_confirmation", [](const quorvex::dispatch::Args& args) -> quorvex::dispatch::Answer {
      g_timeout_add(100, &answer_confirmation, new ConfirmAnswer{args.required<bool>("replace")});
      return quorvex::json(nullptr);
    });
    dispatcher.add("test_last_file_dialog",
                   [](const quorvex::dispatch::Args&) -> quorvex::dispatch::Answer { return g_last_dialog; });
    dispatcher.add("test_drop_file", [](const quorvex::dispatch::Args& args) -> quorvex::dispatch::Answer {
      start_drop(args.required<std::string>("path"));
      return quorvex::json(nullptr);
    });
  };
  quorvex::shell::run_app(options);
}
