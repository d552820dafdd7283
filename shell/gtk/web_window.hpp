// One window by label: a GTK window holding a web view that shows the embedded page
// and nothing else. The page interface is injected at document start; the page's
// calls go to the window's host.
//
// Scripts meant for the page (events included) wait until its document has finished
// loading and then run in the order they were asked for: a script evaluated while
// the page loads would run in a document that is about to be replaced, or not at all.
// A page that starts loading again (a reload) holds them again until it is done.
//
// Every window's web view shares one web process with the views made before it (a
// web process per view costs tens of megabytes and its own start). A window built
// hidden while the program starts may get its web view later: the host says when
// (`attach_view`); whatever needs the page first (showing the window, a script)
// attaches it at once. An opaque window goes up before its view, which the host then
// builds soon; a script or the focus asked for meanwhile waits for that view rather
// than building it at once. Until then scripts and events wait as for a loading page.
//
// Threads: main thread, every member.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace voxkite::shell::gtk {

class WebWindow;

// What a window needs from the application that owns it.
class WindowHost {
 public:
  virtual WebKitWebContext* web_context() = 0;
  // A web view whose web process a new view joins; null: none yet (the new view
  // starts the process).
  virtual WebKitWebView* related_view() = 0;
  // Whether a hidden window built now waits for its web view until the host attaches it.
  virtual bool defer_view() = 0;
  // A window shown before it had a web view wants one soon: the host attaches it
  // (`attach_view`) when the web engine may start, at once when it has.
  virtual void view_wanted(const std::string& label) = 0;
  virtual const Context& context() const = 0;
  virtual bool open_links_in_browser() const = 0;
  virtual void window_event(Window& window, WindowEvent& event) = 0;
  // A call the page posted; the host answers it through `reply`.
  virtual void page_call(WebWindow& from, JSCValue* message, WebKitScriptMessageReply* reply) = 0;
  // A link the user followed out of the page (web, mail and phone addresses).
  virtual Result open_url(std::string_view url) = 0;
  // The window's widget is gone: the host drops the window, which deletes it.
  virtual void window_destroyed(const std::string& label) = 0;

 protected:
  ~WindowHost() = default;
};

class WebWindow final : public Window {
 public:
  using EvalDone = std::function<void(std::expected<std::string, std::string>)>;

  WebWindow(WindowHost& host, const WindowConfig& config);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  Result show() override;
  Result hide() override;
  Result set_focus() override;
  Result unminimize() override;
  Result minimize() override;
  Result toggle_maximize() override;
  Result close() override;
  Result destroy() override;
  Result set_size(Size s) override;
  Result set_position(Position p) override;
  Result center() override;
  Result set_title(std::string_view title) override;
  Result eval(std::string_view script) override;
  void eval_with_result(std::string_view body, EvalDone done) override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  std::string title() const override { return title_; }
  double scale_factor() const override;
  Size inner_size() const override;
  Position outer_position() const override;
  std::optional<Monitor> current_monitor() const override;
  std::string url() const override;
  Result set_always_on_top(bool on) override;
  Result set_visible_on_all_workspaces(bool on) override;
  Result set_ignore_cursor_events(bool on) override;
  Result set_transparent_background() override;

  // Runs an event's dispatch script once the page is ready, provided the window
  // shows the embedded page then (no other document may see the program's events).
  void deliver_event(std::string script);
  // The page's document has finished loading (its load event has fired); scripts run
  // at once.
  bool page_ready() const { return ready_; }
  bool showing_page() const;
  // The key the page interface adds to every call it posts; frames the page holds
  // can reach the message handler but not this key.
  bool is_call_key(std::string_view key) const { return !call_key_.empty() && key == call_key_; }
  // Moves the window with the pointer (the page's drag region was pressed).
  void start_dragging();
  // Builds the web view and starts loading the page, when not done yet.
  void attach_view();
  bool has_view() const { return view_ != nullptr; }
  WebKitWebView* view() const { return view_; }
  // The first time the window is mapped (the host starts the deferred views then).
  std::function<void()> on_first_map;

 private:
  struct Pending {
    std::string script;
    EvalDone done;  // set: the script's value is wanted
    bool page_only = false;
  };
  void run(Pending item);
  void flush();
  // Answers every waiting `eval_with_result` with an error: the page will not come.
  void abandon_pending();

  bool takes_focus_ = true;
  bool clear_background_ = false;
  std::string address_;
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean attach_now(gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  WindowHost& host_;
  std::string label_;
  std::string title_;
  std::string call_key_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool ready_ = false;
  std::uint64_t load_number_ = 0;   // counts the page's loads: an answer about an older one is stale
  GCancellable* loads_ = nullptr;   // the questions about the page's load, cancelled with the window
  guint attach_soon_ = 0;     // the view of a window shown before it had one
  bool view_coming_ = false;  // shown before its view, which the host builds soon
  bool focus_view_ = false;   // asked for the focus before the view was there
  std::deque<Pending> pending_;
};

}  // namespace voxkite::shell::gtk
