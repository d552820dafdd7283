#include "shell/gtk/web_window.hpp"

#include "shell/gtk/glib_error.hpp"
#include "shell/gtk/monitors.hpp"
#include "shell/gtk/page_interface.hpp"
#include "platform/session.hpp"
#include "shell/gtk/layer_surface.hpp"
#include "shell/gtk/passive_window.hpp"

#include <gdk/gdkx.h>

namespace voxkite::shell::gtk {

namespace {

bool is_page_address(std::string_view uri) {
  return uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin;
}

void set_icon(GtkWindow* window, const std::vector<std::uint8_t>& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// The window manager of an XWayland display honours a passive window's hints (no
// focus on map, kept above, placed where asked) on GNOME and KDE; wlroots compositors
// manage X11 windows by their own rules.
bool hints_ignored_on_xwayland() {
  const platform::Session& session = platform::system_session();
  if (!session.xwayland() || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
  return session.compositor != platform::Compositor::Mutter && session.compositor != platform::Compositor::KWin;
}

void apply_geometry(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_size) {
    geometry.min_width = static_cast<int>(config.min_size->first);
    geometry.min_height = static_cast<int>(config.min_size->second);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_size) {
    geometry.max_width = static_cast<int>(config.max_size->first);
    geometry.max_height = static_cast<int>(config.max_size->second);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (config.position && !place_layer_surface(window, int(config.position->first), int(config.position->second)))
    gtk_window_move(window, int(config.position->first), int(config.position->second));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

}  // namespace

WebWindow::WebWindow(WindowHost& host, const WindowConfig& config)
    : host_(host), label_(config.label), title_(config.title) {
  const bool layer_wanted = config.desktop_overlay && layer_shell_offered();
  // On XWayland a compositor that does not keep to the window manager's hints (sway
  // floats a utility window at the screen's centre and gives it the keyboard) still
  // leaves an unmanaged window where it is put, and gives a notification none of
  // the keyboard: the small windows are such windows there.
  const bool unmanaged = config.desktop_overlay && !layer_wanted && !config.focusable && hints_ignored_on_xwayland();
  window_ = gtk_window_new(unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window_);
  const bool layer = layer_wanted && make_layer_surface(gw);
  if (unmanaged) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  // A window the program places itself (capsule, toast, chip) is no application
  // window: a tiling compositor (sway) would tile it beside the settings and squeeze
  // those below their smallest size. On XWayland the utility type makes it float; an
  // X11 desktop's window manager has always floated these.
  if (!layer && !unmanaged && config.always_on_top && config.skip_taskbar && platform::system_session().wayland())
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_title(gw, title_.c_str());
  apply_geometry(gw, config);
  gtk_window_set_resizable(gw, config.resizable);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
  gtk_window_set_accept_focus(gw, config.focusable);
  gtk_window_set_focus_on_map(gw, config.focused && config.focusable);
  takes_focus_ = config.focusable;
  if (config.visible_on_all_workspaces) set_on_all_workspaces(window_, true);
  set_icon(gw, host.context().window_icon_png);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  clear_background_ = config.transparent;

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);

  std::string url = config.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  address_ = std::string(kPageOrigin) + "/" + url;
  if (config.visible)
    show();
  else if (!host.defer_view())
    attach_view();
}

void WebWindow::attach_view() {
  if (view_ || !window_) return;
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler.data(), nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::voxkite", G_CALLBACK(on_script_message), this);
  call_key_ = new_call_key();
  auto script = page_interface_script(label_, call_key_, host_.open_links_in_browser());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page draws no 3D and nothing that needs the graphics processor: drawn on the
  // processor, the web view starts no OpenGL (on a machine without a graphics driver
  // that means loading a software renderer and its compiler into each process).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view joins the web process (and the context) of the view it names.
  if (WebKitWebView* related = host_.related_view())
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content_,
                                         "settings", settings, nullptr));
  else
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.web_context(),
                                         "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);
  if (clear_background_) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, address_.c_str());
  view_coming_ = false;
  if (focus_view_) {
    focus_view_ = false;
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
}

WebWindow::~WebWindow() {
  if (attach_soon_) g_source_remove(attach_soon_);
  if (loads_) {
    g_cancellable_cancel(loads_);
    g_object_unref(loads_);
  }
  abandon_pending();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) g_object_unref(content_);
}

// --- the window

Result WebWindow::show() {
  if (!view_ && !clear_background_) {
    // An opaque window goes up before its web view is built: the first view starts the
    // web engine (its graphics display, the web process), which mapping the window
    // does not need. The flush hands the map to the X server now; the view is built
    // in the next turn of the loop, or sooner when something asks for it. (A
    // transparent window waits for its view, which draws it clear.)
    show_window(window_, takes_focus_);
    gdk_display_flush(gtk_widget_get_display(window_));
    if (!view_coming_) attach_soon_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, attach_now, this, nullptr);
    view_coming_ = true;
    return {};
  }
  attach_view();
  show_window(window_, takes_focus_);
  return {};
}
Result WebWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}
Result WebWindow::set_focus() {
  // Asked for explicitly: also a window built not to take the focus.
  gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
  if (!view_ && view_coming_) {
    // Its view is on its way (the window went up first): it takes the focus then.
    gtk_window_present(GTK_WINDOW(window_));
    focus_view_ = true;
    return {};
  }
  attach_view();
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}
Result WebWindow::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}
Result WebWindow::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}
Result WebWindow::toggle_maximize() {
  if (is_maximized())
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}
Result WebWindow::close() {
  WindowEvent e(WindowEventKind::CloseRequested);
  host_.window_event(*this, e);
  if (e.close_prevented()) return {};
  gtk_widget_destroy(window_);  // `this` is gone afterwards
  return {};
}
Result WebWindow::destroy() {
  gtk_widget_destroy(window_);
  return {};
}
Result WebWindow::set_size(Size s) {
  // GTK keeps a window that is not resizable at its first size and ignores a resize;
  // such a window follows its size request instead.
  if (!gtk_window_get_resizable(GTK_WINDOW(window_)))
    gtk_widget_set_size_request(window_, static_cast<int>(s.width), static_cast<int>(s.height));
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(s.width), static_cast<int>(s.height));
  return {};
}
Result WebWindow::set_position(Position p) {
  if (!place_layer_surface(GTK_WINDOW(window_), static_cast<int>(p.x), static_cast<int>(p.y)))
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(p.x), static_cast<int>(p.y));
  return {};
}
Result WebWindow::center() {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* mon = nullptr;
  if (auto* gw = gtk_widget_get_window(window_)) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return std::unexpected(std::string("no monitor"));
  GdkRectangle r{};
  gdk_monitor_get_workarea(mon, &r);
  const int x = r.x + (r.width - w) / 2, y = r.y + (r.height - h) / 2;
  if (!place_layer_surface(GTK_WINDOW(window_), x, y)) gtk_window_move(GTK_WINDOW(window_), x, y);
  return {};
}
Result WebWindow::set_title(std::string_view title) {
  title_ = std::string(title);
  gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
  return {};
}

bool WebWindow::is_visible() const { return gtk_widget_get_visible(window_); }
bool WebWindow::is_minimized() const {
  auto* gw = gtk_widget_get_window(window_);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}
bool WebWindow::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
bool WebWindow::is_focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
double WebWindow::scale_factor() const { return gtk_widget_get_scale_factor(window_); }
Size WebWindow::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  double s = scale_factor();
  return {w * s, h * s};
}
Position WebWindow::outer_position() const {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  double s = scale_factor();
  return {x * s, y * s};
}
std::optional<Monitor> WebWindow::current_monitor() const {
  auto* gw = gtk_widget_get_window(window_);
  if (!gw) return std::nullopt;
  GdkMonitor* mon = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gw);
  if (!mon) return std::nullopt;
  return monitor_of(mon);
}
Result WebWindow::set_always_on_top(bool on) {
  set_keep_above(window_, on);
  return {};
}
Result WebWindow::set_visible_on_all_workspaces(bool on) {
  set_on_all_workspaces(window_, on);
  return {};
}
Result WebWindow::set_ignore_cursor_events(bool on) {
  set_click_through(window_, on);
  return {};
}
Result WebWindow::set_transparent_background() {
  clear_background_ = true;
  set_transparent(window_, view_);
  return {};
}

std::string WebWindow::url() const {
  if (!view_) return "";
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}
bool WebWindow::showing_page() const { return url().starts_with(std::string(kPageOrigin) + "/"); }

void WebWindow::start_dragging() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

// --- scripts for the page

// A script waits for the page like one sent while the page loads; it brings the
// view only when none is on its way.
Result WebWindow::eval(std::string_view script) {
  if (!view_coming_) attach_view();
  run({std::string(script), nullptr, false});
  return {};
}

void WebWindow::eval_with_result(std::string_view body, EvalDone done) {
  if (!view_coming_) attach_view();
  run({std::string(body), std::move(done), false});
}

void WebWindow::deliver_event(std::string script) { run({std::move(script), nullptr, true}); }

void WebWindow::run(Pending item) {
  if (!ready_) {
    pending_.push_back(std::move(item));
    return;
  }
  if (item.page_only && !showing_page()) return;
  if (!item.done) {
    webkit_web_view_evaluate_javascript(view_, item.script.data(), static_cast<gssize>(item.script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return;
  }
  auto* box = new EvalDone(std::move(item.done));
  webkit_web_view_call_async_javascript_function(
      view_, item.script.data(), static_cast<gssize>(item.script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        std::unique_ptr<EvalDone> fn(static_cast<EvalDone*>(user));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          (*fn)(std::unexpected(take_error(error)));
          return;
        }
        std::string text = "null";
        if (!jsc_value_is_undefined(value)) {
          if (char* j = jsc_value_to_json(value, 0)) {
            text = j;
            g_free(j);
          }
        }
        g_object_unref(value);
        (*fn)(text);
      },
      box);
}

void WebWindow::flush() {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& item : waiting) run(std::move(item));
}

void WebWindow::abandon_pending() {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& item : waiting)
    if (item.done) item.done(std::unexpected(std::string("the window closed before its page was ready")));
}

// The first page of a new web process is reported finished while its document can
// still be parsing-complete but waiting for its module script (readyState
// "interactive", the page's own code not run yet). Scripts wait for the document's
// load event, asked of the page itself; a newer load makes the answer stale.
constexpr std::string_view kAwaitDocumentLoad =
    "if (document.readyState !== 'complete')"
    "  await new Promise(r => window.addEventListener('load', r, { once: true }));"
    "return true;";

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    w->ready_ = false;
    ++w->load_number_;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    struct Ask {
      WebWindow* window;
      std::uint64_t load;
      GCancellable* cancel;  // a reference of its own: the window may be gone
      ~Ask() { g_object_unref(cancel); }
    };
    if (!w->loads_) w->loads_ = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        view, kAwaitDocumentLoad.data(), static_cast<gssize>(kAwaitDocumentLoad.size()), nullptr, nullptr, nullptr,
        w->loads_,
        [](GObject* source, GAsyncResult* res, gpointer user) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(user));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          if (g_cancellable_is_cancelled(ask->cancel)) return;  // the window is gone
          WebWindow* w = ask->window;
          if (ask->load != w->load_number_ || w->ready_) return;
          // Also when the page could not be asked: nothing waits for ever.
          w->ready_ = true;
          w->flush();
        },
        new Ask{w, w->load_number_, G_CANCELLABLE(g_object_ref(w->loads_))});
  }
}

// --- signals

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e(WindowEventKind::CloseRequested);
  w->host_.window_event(*w, e);
  return e.close_prevented() ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e(WindowEventKind::Destroyed);
  w->host_.window_event(*w, e);
  if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
  if (w->content_) g_signal_handlers_disconnect_by_data(w->content_, w);
  g_signal_handlers_disconnect_by_data(w->window_, w);
  w->window_ = nullptr;
  // Answered while the window is still known by its label.
  w->abandon_pending();
  std::string label = w->label_;
  w->host_.window_destroyed(label);  // deletes w
}

gboolean WebWindow::attach_now(gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->attach_soon_ = 0;
  if (!w->view_) w->host_.view_wanted(w->label_);
  return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (auto first = std::move(w->on_first_map)) {
    w->on_first_map = nullptr;
    first();
  }
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e(WindowEventKind::Focused);
  w->host_.window_event(*w, e);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e(WindowEventKind::Unfocused);
  w->host_.window_event(*w, e);
  return FALSE;
}

// The web views show the embedded page and nothing else: any other navigation is
// refused; a link the user followed to a web or mail address goes to the default
// browser instead.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool ours = is_page_address(uri) || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!ours && followed && webkit_navigation_action_is_user_gesture(action) && w->host_.open_links_in_browser())
    (void)w->host_.open_url(uri);
  return TRUE;
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->host_.page_call(*w, value, reply);
  return TRUE;
}

}  // namespace voxkite::shell::gtk
