/*
 * Shows the application's page in a GTK window with a WebKit view, adds the menu bar and file
 * dialogs, and opens separate windows for printing. GTK objects are touched on the main thread
 * only, so dragging and dialogs reach it through State::on_main, which drops a task whose window
 * object is gone. Signal handlers get a plain pointer to State or PrintWindow, so much of the code
 * here is about who frees what, and when. Closing the window clears the pointers in State but
 * leaves State itself in place until ~MainWindow.
 */
#include "gtk_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "corvane/common/text.hpp"
#include "corvane/core/config.hpp"
#include "corvane/shell/embedded_assets.hpp"

namespace corvane::shell {

namespace {

// Removing the source after one run makes the task run once only; some tasks move their resolver
// out and could not run again.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, so the task is freed even if the main loop never got
// to run it.
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The application icon of the interface build, as a picture GTK can show.
GdkPixbuf* load_app_icon() {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    // The first matching entry decides: if it cannot be unpacked or read, there is no icon, and
    // later matches are not tried.
    if (!asset.key.starts_with("/assets/icon") || !asset.key.ends_with(".png")) continue;
    auto bytes = decompress_asset(asset);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      picture = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the picture, so a reference must be taken before the loader is released.
      // The caller then owns that reference.
      if (picture != nullptr) g_object_ref(picture);
    }
    g_object_unref(loader);
    return picture;
  }
  return nullptr;
}

// File names on Linux may hold any bytes, while the JSON answer must be UTF-8. A null path counts
// as an empty one.
std::string utf8_path(const char* path) { return to_valid_utf8(path == nullptr ? "" : path); }

// Room the window manager's frame takes around the window's own area (its title bar above all),
// so that a window that fills the work area still shows its title-bar buttons.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

// Gives a new window its size within the work area of the monitor it opens on (the primary one,
// else the first): the wanted size when it fits, else the work area less the frame; the same for
// the minimum size, so that no screen is too small for it. The window opens centred.
void fit_to_work_area(GtkWindow* window, int width, int height, int min_width, int min_height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display == nullptr ? nullptr : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // On a work area of 1024 by 768 the room is 1008 by 720, so a wanted size of 1200 by 700
    // becomes 1008 by 700. An area no larger than the frame would give a room of zero or less, so
    // the sizes then stay as they were given, as they do without a monitor.
    if (area.width > kFrameWidth && area.height > kFrameHeight) {
      const int room_width = area.width - kFrameWidth;
      const int room_height = area.height - kFrameHeight;
      width = std::min(width, room_width);
      height = std::min(height, room_height);
      min_width = std::min(min_width, room_width);
      min_height = std::min(min_height, room_height);
    }
  }
  gtk_window_set_default_size(window, width, height);
  GdkGeometry limits{};
  limits.min_width = min_width;
  limits.min_height = min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

}  // namespace

void run_on_main_thread(std::function<void()> task) {
  // Can be called from another thread, since GLib attaches the source to the main context under
  // its own lock. The task runs after this returns, even when the caller is on the main thread.
  // The priority is above GLib's usual one for idle work, so the task does not wait behind
  // redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

// What the window, its signal handlers and its menu share. It lives on the heap behind
// MainWindow's pointer, so the address handed to GTK stays the same for as long as MainWindow
// exists.
struct MainWindow::State {
  std::string origin;
  Callbacks callbacks;
  // Null once the user has closed the window, together with `view`. `layout` and `menu_bar` are
  // not reset then, so check this one before using them.
  GtkWidget* window = nullptr;
  GtkWidget* layout = nullptr;
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* view = nullptr;
  // One reference is held here and given back in ~MainWindow.
  GdkPixbuf* icon = nullptr;
  // Both flags follow what the window manager reports and not what the menu asked for.
  bool fullscreen = false;
  bool maximized = false;
  MenuEventHandler on_item;
  // A copy of the menu last installed; the About dialog takes its texts from here.
  MenuBar menu;
  // Tasks handed to the main thread check this before touching the window.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Runs `task` on the main thread if the window still exists by then.
  void on_main(std::function<void(State&)> task) {
    // A weak pointer, so that a waiting task does not keep the flag alive. The test is whether the
    // flag still exists, not its value. It holds for the whole task because ~MainWindow and the
    // tasks run on the same thread.
    std::weak_ptr<bool> still = alive;
    run_on_main_thread([this, still, task = std::move(task)] {
      if (still.lock()) task(*this);
    });
  }

  bool allowed_navigation(std::string_view uri) const {
    // The character after the origin must be a slash. With an origin ending in ":80", an address
    // with ":8080" has the same beginning but an "8" in that place, and is refused. The size test
    // keeps the index within the text.
    return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
  }

  void open_external(const char* uri) const {
    if (callbacks.on_external_link) callbacks.on_external_link(uri);
  }
};

namespace {

using State = MainWindow::State;

// TRUE means that the decision has been made here, by use or ignore. FALSE leaves other kinds,
// such as what to do with a response, to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* state = static_cast<State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The page stays on its own origin; an outside link the user follows is handed to the
      // system's browser or mail program instead.
      if (uri != nullptr && state->allowed_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // A script or redirect that leads away from the origin is dropped without opening the
        // browser; only a clicked link is passed on.
        const bool clicked =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (uri != nullptr && clicked) state->open_external(uri);
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // No second window: a link meant for a new one that leads away from the application goes to
      // the system's browser, when the user clicked it.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A user gesture is asked for here rather than a clicked link, because a script may also
      // open a window in answer to a click. A new window for one of the application's own pages is
      // simply not opened.
      if (uri != nullptr && !state->allowed_navigation(uri) && webkit_navigation_action_is_user_gesture(action)) {
        state->open_external(uri);
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Refuses whatever a page asks for, such as the camera or the location. TRUE keeps WebKit's
// default handler from deciding again. The data pointer is not used, so the print windows share
// this handler and pass null.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->callbacks.on_focus_change) state->callbacks.on_focus_change(true);
  // FALSE lets GTK go on with its own focus handling, which the widgets inside the window need.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->callbacks.on_focus_change) state->callbacks.on_focus_change(false);
  return FALSE;
}

// Keeps the flags right when the user changes the window by its title bar or a key of the window
// manager. run_predefined reads them to choose the direction of its toggles.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  state->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Cleared before the callback, so that whatever on_closed calls finds the window gone and leaves
  // GTK alone.
  state->window = nullptr;
  state->view = nullptr;
  if (state->callbacks.on_closed) state->callbacks.on_closed();
}

// What a menu entry needs when it is chosen. The item is a copy, so it does not depend on
// State::menu, which install_menu overwrites. The State pointer stays good because ~MainWindow
// destroys the window, and the menu with it, before State is freed.
struct ItemAction {
  State* state;
  MenuItem item;
};

void show_about(State& state) {
  const AboutInfo& about = state.menu.about;
  // The arguments are pairs of a property name and its value, ended by the null at the close; a
  // name without its value would shift all that follow.
  gtk_show_about_dialog(state.window != nullptr ? GTK_WINDOW(state.window) : nullptr, "program-name",
                        about.name.c_str(), "version", about.version.c_str(), "comments", about.comments.c_str(),
                        "website", about.website.c_str(), "website-label", about.website_label.c_str(), "logo",
                        state.icon, nullptr);
}

// Carries out the menu items that the application does not handle itself. The window and the view
// are checked for null each time, since State outlives both.
void run_predefined(State& state, PredefinedItem item) {
  GtkWindow* window = state.window != nullptr ? GTK_WINDOW(state.window) : nullptr;
  auto edit = [&](const char* command) {
    if (state.view != nullptr) webkit_web_view_execute_editing_command(state.view, command);
  };
  switch (item) {
    case PredefinedItem::About:
      return show_about(state);
    case PredefinedItem::Quit:
      if (state.callbacks.on_quit) state.callbacks.on_quit();
      return;
    case PredefinedItem::CloseWindow:
      // Asks the window to close as its title-bar button does; on_destroy then does the rest.
      if (window != nullptr) gtk_window_close(window);
      return;
    // Hiding an application as a whole is done here as minimizing its window.
    case PredefinedItem::Hide:
    case PredefinedItem::Minimize:
      if (window != nullptr) gtk_window_iconify(window);
      return;
    case PredefinedItem::Maximize:
      if (window == nullptr) return;
      // `maximized` is the last state reported, so the same entry maximizes a normal window and
      // restores a maximized one. Full screen works alike.
      state.maximized ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
      return;
    case PredefinedItem::Fullscreen:
      if (window == nullptr) return;
      state.fullscreen ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
      return;
    case PredefinedItem::Undo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedItem::Redo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedItem::Cut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedItem::Copy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedItem::Paste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedItem::SelectAll:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    // build_submenu makes no entry for these three, because predefined_label returns null for
    // them.
    case PredefinedItem::Services:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      return;
  }
}

// Custom items go to the application's handler by their id; separators never get here, as
// build_submenu connects no signal to them.
void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  if (action->item.kind == MenuItem::Kind::Custom) {
    if (action->state->on_item) action->state->on_item(action->item.id);
  } else {
    run_predefined(*action->state, action->item.predefined);
  }
}

// Runs when GTK drops the signal connection, which happens at the latest when the menu entry is
// destroyed.
void free_item_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

// The label GTK shows for a predefined item without one of its own; null for items that have no
// counterpart on this desktop (the system Services menu, hiding other applications, showing all).
const char* predefined_label(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::About:
      return "About";
    case PredefinedItem::Hide:
      return "Hide";
    case PredefinedItem::Quit:
      return "Quit";
    case PredefinedItem::CloseWindow:
      return "Close Window";
    case PredefinedItem::Undo:
      return "Undo";
    case PredefinedItem::Redo:
      return "Redo";
    case PredefinedItem::Cut:
      return "Cut";
    case PredefinedItem::Copy:
      return "Copy";
    case PredefinedItem::Paste:
      return "Paste";
    case PredefinedItem::SelectAll:
      return "Select All";
    case PredefinedItem::Fullscreen:
      return "Enter Full Screen";
    case PredefinedItem::Minimize:
      return "Minimize";
    case PredefinedItem::Maximize:
      return "Zoom";
    case PredefinedItem::Services:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      return nullptr;
  }
  // Reached only for a value outside the cases above. build_submenu leaves out an item without a
  // label, so a new kind of item needs a case here to show up at all.
  return nullptr;
}

GtkWidget* build_submenu(State& state, const Submenu& submenu) {
  GtkWidget* menu = gtk_menu_new();
  // Items without a counterpart are left out, and with them any separator they leave doubled.
  bool last_was_separator = true;
  // Collected first and added to the menu at the end, so that a last separator can still be taken
  // back.
  std::vector<GtkWidget*> widgets;
  for (const MenuItem& item : submenu.items) {
    if (item.kind == MenuItem::Kind::Separator) {
      // The flag starts as true, so a separator at the top is left out too. From Hide, separator,
      // Hide Others, Show All, separator, Quit there remain Hide, separator, Quit: the two items
      // in the middle are skipped without clearing the flag, so the second separator falls away.
      if (last_was_separator) continue;
      widgets.push_back(gtk_separator_menu_item_new());
      last_was_separator = true;
      continue;
    }
    std::string label = item.label;
    if (item.kind == MenuItem::Kind::Predefined) {
      const char* fallback = predefined_label(item.predefined);
      if (fallback == nullptr) continue;
      // A label given in the menu wins over the built-in one.
      if (label.empty()) label = fallback;
    }
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_item), new ItemAction{&state, item}, free_item_action,
                          GConnectFlags(0));
    widgets.push_back(widget);
    last_was_separator = false;
  }
  if (!widgets.empty() && GTK_IS_SEPARATOR_MENU_ITEM(widgets.back())) {
    // A new widget has only a floating reference, which nobody owns until a container takes it.
    // This separator never gets into one, so the reference is claimed and given back to free it.
    g_object_ref_sink(widgets.back());
    g_object_unref(widgets.back());
    widgets.pop_back();
  }
  for (GtkWidget* widget : widgets) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  GtkWidget* entry = gtk_menu_item_new_with_label(submenu.label.c_str());
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
  return entry;
}

// Carries the resolver from show_dialog to the response handler, which deletes it. It has no
// pointer to State, so the answer does not depend on the main window still being there.
struct DialogRequest {
  app::Resolver resolve;
  bool multiple = false;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Stays null for any response but accept, which includes closing the dialog by its title bar,
  // and also when several files could have been chosen.
  Json answer;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    if (request->multiple) {
      // An array even if just one file was chosen, so the page can tell the form of the answer
      // from what it asked for.
      answer = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* name = names; name != nullptr; name = name->next) {
        answer.push_back(utf8_path(static_cast<const char*>(name->data)));
      }
      // The chooser hands over both the list and the names in it, so both are freed here.
      g_slist_free_full(names, g_free);
    } else {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name != nullptr) answer = utf8_path(name);
      g_free(name);
    }
  }
  // The resolver is moved out of nothing here but called in place, so the request may be deleted
  // only after it returns. The dialog goes last.
  request->resolve(std::move(answer));
  delete request;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // Extensions come without a dot: "pdf" becomes the pattern "*.pdf". A lone "*" stands for
      // every file, where "*.*" would miss names without a dot.
      gtk_file_filter_add_pattern(gtk_filter, (extension == "*" ? std::string("*") : "*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// Opens the dialog at `path` as far as it exists. A folder is simply entered; for a file, its
// folder is entered if there is one, and otherwise GTK chooses where to start.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  std::filesystem::path given(path);
  if (given.has_parent_path() && g_file_test(given.parent_path().c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, given.parent_path().c_str());
  }
  if (saving) {
    // A file to be saved need not exist yet, so its name is put into the name field in any case.
    // When opening, only a file that exists can be selected.
    gtk_file_chooser_set_current_name(chooser, given.filename().c_str());
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Returns as soon as the dialog is on screen, without a loop of its own; the answer comes later
// through on_dialog_response. With the main window closed, the dialog has no parent but still
// opens.
void show_dialog(State& state, GtkFileChooserAction action, const std::string& title, const std::string& accept,
                 bool multiple, const std::string& default_path, const std::vector<DialogFilter>& filters,
                 app::Resolver resolve) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), state.window ? GTK_WINDOW(state.window) : nullptr, action, "_Cancel",
                                  GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Limits the choice to files with a local path, since the answer is made of file names and not
  // of addresses.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, filters);
  set_default_path(chooser, default_path, action == GTK_FILE_CHOOSER_ACTION_SAVE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Belongs to the "response" handler from here on, which deletes it after the first response and
  // destroys the dialog, so there is no second one.
  auto* request = new DialogRequest{std::move(resolve), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
  gtk_widget_show(dialog);
}

}  // namespace

// Must run on the main thread with GTK already initialised. It builds and shows an empty window;
// the page comes with load() and the menu with install_menu().
MainWindow::MainWindow(std::string origin, Callbacks callbacks) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.origin = std::move(origin);
  state.callbacks = std::move(callbacks);
  state.icon = load_app_icon();
  if (state.icon != nullptr) gtk_window_set_default_icon(state.icon);

  const app::WindowConfig& config = app::kMainWindow;
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, std::string(config.title).c_str());
  fit_to_work_area(window, config.width, config.height, config.min_width, config.min_height);
  gtk_window_set_resizable(window, config.resizable);

  state.layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), state.layout);

  // Website data (cookies, storage, caches) lives in memory only and ends with the process.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  state.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The view keeps its own reference to the context, so the one from its creation can go.
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Connected before any load() can be called, so that the first page already passes the
  // navigation rule.
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(state.view, "permission-request", G_CALLBACK(on_permission_request), &state);
  // Files dropped on the window are ignored rather than opened as pages.
  gtk_drag_dest_unset(GTK_WIDGET(state.view));
  // Packed from the end and set to expand, so the view fills the window and leaves the top to the
  // menu bar that install_menu adds later.
  gtk_box_pack_end(GTK_BOX(state.layout), GTK_WIDGET(state.view), TRUE, TRUE, 0);

  g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_in), &state);
  g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_out), &state);
  g_signal_connect(state.window, "window-state-event", G_CALLBACK(on_window_state), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), &state);
  gtk_widget_show_all(state.window);
  gtk_widget_grab_focus(GTK_WIDGET(state.view));
  gtk_window_present(window);
}

// Must run on the main thread, like the tasks that test the flag.
MainWindow::~MainWindow() {
  State& state = *state_;
  *state.alive = false;
  // Dropping the flag comes first: tasks still waiting in the main loop then do nothing instead of
  // using a freed State.
  state.alive.reset();
  if (state.window != nullptr) {
    // The handlers are removed before the window is destroyed, so on_closed is called when the
    // user closes the window but not when the program ends it here.
    g_signal_handlers_disconnect_by_data(state.window, &state);
    gtk_widget_destroy(state.window);
  }
  if (state.icon != nullptr) g_object_unref(state.icon);
}

void MainWindow::load(const std::string& url) {
  // Does nothing once the window has been closed.
  if (state_->view != nullptr) webkit_web_view_load_uri(state_->view, url.c_str());
}

// Can be called again to replace the menu: the old bar is destroyed, and its entries free their
// ItemActions with it.
std::expected<void, std::string> MainWindow::install_menu(const MenuBar& menu, MenuEventHandler on_item) {
  State& state = *state_;
  if (state.window == nullptr) return std::unexpected(std::string("there is no window to hold the menu"));
  // Stored before the entries are built, since the loop below reads the copy and an entry may ask
  // State for the handler or the About texts when it is chosen.
  state.menu = menu;
  state.on_item = std::move(on_item);
  if (state.menu_bar != nullptr) gtk_widget_destroy(state.menu_bar);
  state.menu_bar = gtk_menu_bar_new();
  for (const Submenu& submenu : state.menu.submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(state.menu_bar), build_submenu(state, submenu));
  }
  gtk_box_pack_start(GTK_BOX(state.layout), state.menu_bar, FALSE, FALSE, 0);
  // Puts the bar first in the box.
  gtk_box_reorder_child(GTK_BOX(state.layout), state.menu_bar, 0);
  // Needed because the constructor's show_all ran before these widgets existed, and GTK creates
  // widgets hidden.
  gtk_widget_show_all(state.menu_bar);
  return {};
}

void MainWindow::present() {
  if (state_->window == nullptr) return;
  gtk_widget_show(state_->window);
  // A minimized window counts as shown, so it has to be restored before it can be brought to the
  // front.
  gtk_window_deiconify(GTK_WINDOW(state_->window));
  gtk_window_present(GTK_WINDOW(state_->window));
}

// Saves what the window shows now as a PNG file. Each way to fail, from a closed window to a file
// that cannot be written, comes back as a text.
std::expected<void, std::string> MainWindow::snapshot(const std::filesystem::path& png) {
  if (state_->window == nullptr) return std::unexpected(std::string("there is no window"));
  GdkWindow* surface = gtk_widget_get_window(state_->window);
  int width = gtk_widget_get_allocated_width(state_->window);
  int height = gtk_widget_get_allocated_height(state_->window);
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
  if (picture == nullptr) return std::unexpected(std::string("the window could not be captured"));
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(picture, png.c_str(), "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    // Frees the error only after its message has been copied; it does nothing when the error is
    // null.
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

namespace {

// Keeps the callback on the heap while WebKit runs the script; on_evaluated takes it over.
struct Evaluation {
  std::function<void(std::expected<std::string, std::string>)> done;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Owned from the first line on, so that it is freed on the failing path as well as on the good
  // one.
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::string text = error != nullptr ? error->message : "the script failed";
    g_clear_error(&error);
    return evaluation->done(std::unexpected(text));
  }
  // The result is passed on as JavaScript would write it as a string: the number 3 becomes "3",
  // and a script without a result gives "undefined".
  gchar* text = jsc_value_to_string(value);
  std::string answer = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(value);
  evaluation->done(answer);
}

}  // namespace

void MainWindow::evaluate(const std::string& script,
                          std::function<void(std::expected<std::string, std::string>)> done) {
  // Here `done` runs before evaluate returns; otherwise it runs later, from the main loop. Callers
  // must cope with both.
  if (state_->view == nullptr) return done(std::unexpected(std::string("there is no window")));
  webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_evaluated, new Evaluation{std::move(done)});
}

namespace {

// A window that shows one page and runs the print dialog for it once the page has loaded. It
// lives until the user closes it.
struct PrintWindow {
  std::string url;
  app::PrintWindowAnswer answer;  // released once used, or with the window
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Null until the page has loaded; its reference is given back when the window is destroyed.
  WebKitPrintOperation* operation = nullptr;
  bool print_requested = false;
  // Lives exactly as long as this struct, as all others hold it weakly.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Lets the waiting print dialog find out whether its window was closed before the main loop got to
// it. `print` may be used only after `alive` has been checked.
struct PrintDialogTask {
  PrintWindow* print;
  std::weak_ptr<bool> alive;
};

// "page#top" becomes "page". Without a "#", find returns npos and the whole text is kept.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The window shows its page and nothing else: links in it go nowhere, and nothing opens windows.
gboolean on_print_window_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  auto* print = static_cast<PrintWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Fragments are left out of the comparison, so a jump within the page is still allowed.
    if (uri != nullptr && without_fragment(uri) == without_fragment(print->url)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean run_print_dialog(gpointer data) {
  auto* task = static_cast<PrintDialogTask*>(data);
  if (!task->alive.lock()) return G_SOURCE_REMOVE;
  PrintWindow& print = *task->print;
  // The dialog runs a loop of its own until the user is done; the window may close meanwhile.
  WebKitPrintOperation* operation = WEBKIT_PRINT_OPERATION(g_object_ref(print.operation));
  webkit_print_operation_run_dialog(operation, GTK_WINDOW(print.window));
  g_object_unref(operation);
  return G_SOURCE_REMOVE;
}

void delete_print_dialog_task(gpointer data) { delete static_cast<PrintDialogTask*>(data); }

void on_print_page_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* print = static_cast<PrintWindow*>(data);
  // One dialog per window, also when the page loads again.
  if (event != WEBKIT_LOAD_FINISHED || print->print_requested) return;
  print->print_requested = true;
  gtk_window_present(GTK_WINDOW(print->window));
  print->operation = webkit_print_operation_new(print->view);
  // The dialog would hold this handler until the user closes it: it opens from the main loop
  // instead, and the answer goes now.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_print_dialog, new PrintDialogTask{print, print->alive},
                  delete_print_dialog_task);
  // The answer reports that the dialog is on its way, not that anything was printed. It is taken
  // out of the struct before it is called, so it can be given only once.
  if (auto answer = std::exchange(print->answer, nullptr)) answer({});
}

// The one place that frees a PrintWindow, so nothing may use `print` after it.
void on_print_window_destroy(GtkWidget*, gpointer data) {
  auto* print = static_cast<PrintWindow*>(data);
  *print->alive = false;
  // The view may still send signals while GTK takes the window apart, and its handlers would then
  // read the deleted struct.
  if (print->view != nullptr) g_signal_handlers_disconnect_by_data(print->view, print);
  if (print->operation != nullptr) g_object_unref(print->operation);
  delete print;  // an answer not given yet is released unanswered
}

}  // namespace

// Must run on the main thread. The window stands on its own: it has no link to MainWindow and
// stays open when that one closes.
void show_print_window(app::PrintWindowRequest request, app::PrintWindowAnswer answer) {
  // Only the url is moved out of `request`; the title, label and sizes are read from it below. The
  // struct owns itself from here on, and the destroy handler deletes it.
  auto* print = new PrintWindow{.url = std::move(request.url), .answer = std::move(answer)};
  print->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(print->window);
  gtk_window_set_title(window, request.title.c_str());
  gtk_window_set_role(window, request.label.c_str());
  fit_to_work_area(window, request.width, request.height, request.min_width, request.min_height);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  print->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(print->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(print->view, "decide-policy", G_CALLBACK(on_print_window_policy), print);
  g_signal_connect(print->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(print->view, "load-changed", G_CALLBACK(on_print_page_load_changed), print);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(print->view));
  g_signal_connect(print->window, "destroy", G_CALLBACK(on_print_window_destroy), print);
  gtk_widget_show_all(print->window);
  // Loading starts last, when the handlers for its policy and its end are in place.
  webkit_web_view_load_uri(print->view, print->url.c_str());
}

void MainWindow::start_dragging(app::Resolver resolve) {
  state_->on_main([resolve = std::move(resolve)](State& state) {
    if (state.window == nullptr) return resolve(std::unexpected(std::string("there is no window to drag")));
    // The request comes from the page without the mouse event behind it, so the pointer's place on
    // the screen is asked for here. The drag is then started as if by the left button, number 1,
    // at that point.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(state.window)));
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(state.window), 1, x, y, GDK_CURRENT_TIME);
    // Answered once the drag has begun; the window manager carries on with it until the button is
    // let go.
    resolve(Json());
  });
}

void MainWindow::open_dialog(OpenDialogOptions options, app::Resolver resolve) {
  // The lambda is mutable so that it can move the resolver on to the dialog, which is fine because
  // a task runs only once.
  state_->on_main([options = std::move(options), resolve = std::move(resolve)](State& state) mutable {
    std::string title = options.title;
    if (title.empty()) title = options.directory ? "Choose a Folder" : "Open";
    show_dialog(state, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, title,
                options.directory ? "_Select" : "_Open", options.multiple, options.default_path, options.filters,
                std::move(resolve));
  });
}

void MainWindow::save_dialog(SaveDialogOptions options, app::Resolver resolve) {
  state_->on_main([options = std::move(options), resolve = std::move(resolve)](State& state) mutable {
    std::string title = options.title.empty() ? std::string("Save") : options.title;
    // With `multiple` false the answer is one string or null, which is the form that remembering()
    // in facilities.cpp looks for.
    show_dialog(state, GTK_FILE_CHOOSER_ACTION_SAVE, title, "_Save", false, options.default_path, options.filters,
                std::move(resolve));
  });
}

}  // namespace corvane::shell
