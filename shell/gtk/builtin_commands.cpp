/*
 * Answers the page's "plugin:" commands. A call is checked against the permission grant first,
 * then its name, with the prefix removed, is matched against one facility after another, and the
 * first match resolves or rejects the responder. Names under "window|" are looked up in two tables
 * of member functions before the single cases that need arguments or build JSON. The only state
 * changed in this class is the listener counter; everything else is asked of the app, the window
 * or the deep links.
 */
#include "shell/gtk/builtin_commands.hpp"

#include <map>

namespace voxkite::shell::gtk {

namespace {

// Null stands both for a missing argument and for arguments that are no object. The pointer refers
// into `args`, so it must not outlive the call.
const json::Node* arg(const std::optional<json::Node>& args, std::string_view key) {
  if (!args || !args->is_object()) return nullptr;
  return args->find(key);
}
// A value of the wrong type counts as absent: {"url": 5} is answered "missing url", just as {} is.
std::optional<std::string> string_arg(const std::optional<json::Node>& args, std::string_view key) {
  auto* n = arg(args, key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->text;
}

// Keys are the command names after "window|". These actions can fail, so their Result goes through
// `done`; the queries below return a plain bool that is always a success.
const std::map<std::string, Result (Window::*)(), std::less<>> kWindowActions = {
    {"close", &Window::close},         {"hide", &Window::hide},       {"show", &Window::show},
    {"set_focus", &Window::set_focus}, {"destroy", &Window::destroy}, {"internal_toggle_maximize", &Window::toggle_maximize},
};
const std::map<std::string, bool (Window::*)() const, std::less<>> kWindowQueries = {
    {"is_visible", &Window::is_visible},
    {"is_focused", &Window::is_focused},
    {"is_maximized", &Window::is_maximized},
    {"is_minimized", &Window::is_minimized},
};

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", {{"x", m.x}, {"y", m.y}}},
              {"size", {{"width", m.width}, {"height", m.height}}},
              {"scaleFactor", m.scale_factor}};
}

}  // namespace

void BuiltinCommands::handle(WebWindow& caller, const Invoke& call) {
  const std::string& key = call.command;
  const auto& args = call.args;
  const Responder& responder = call.responder;
  const Context& context = app_.context();
  // The grant is looked up by the full key, prefix included, and the calling window's label. It
  // comes before any argument is read, so a refused call has no effect.
  if (!context.authority.allows(key, caller.label())) {
    responder.reject(Json(key + " not allowed by ACL"));
    return;
  }
  // Success passes through here as compact JSON text; `done` turns a Result into either null or
  // its error text.
  auto ok = [&](const Json& v) { responder.resolve(json::dump_compact(v)); };
  auto done = [&](const Result& r) {
    if (r)
      ok(nullptr);
    else
      responder.reject(Json(r.error()));
  };
  // The key must begin with "plugin:", since the prefix is cut by length without a test:
  // "plugin:window|show" becomes "window|show".
  const std::string cmd = key.substr(std::string("plugin:").size());

  // Only a fresh number is handed out (1, 2, 3 and so on); no registration is kept here, which is
  // why unlisten has nothing to remove.
  if (cmd == "event|listen") return ok(next_listener_++);
  if (cmd == "event|unlisten") return ok(nullptr);
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    auto event = string_arg(args, "event");
    if (!event) return responder.reject(Json("missing event name"));
    Json payload = nullptr;
    // An event without a payload is still sent, with null in its place.
    if (auto* p = arg(args, "payload")) payload = json::to_json(*p);
    if (cmd == "event|emit") return done(app_.emit(*event, payload));
    // The target may be a plain string, "main", or an object, {"label": "main"}. The object form
    // is tried only when the string form is absent.
    std::optional<std::string> label = string_arg(args, "target");
    if (!label)
      if (auto* t = arg(args, "target"); t && t->is_object())
        if (auto* l = t->find("label"); l && l->is_string()) label = l->text;
    if (!label) return responder.reject(Json("missing target window"));
    return done(app_.emit_to(*label, *event, payload));
  }
  if (cmd == "opener|open_url") {
    auto url = string_arg(args, "url");
    if (!url) return responder.reject(Json("missing url"));
    return done(app_.open_url(*url));
  }
  if (cmd == "process|exit") {
    int code = 0;
    // The exit code stays 0 when "code" is absent or is not an integer.
    if (auto* c = arg(args, "code"))
      if (auto v = c->as_int64()) code = static_cast<int>(*v);
    app_.exit(code);
  }
  if (cmd == "process|restart") app_.restart();
  if (cmd == "dialog|message") {
    MessageDialog d;
    d.message = string_arg(args, "message").value_or("");
    d.title = string_arg(args, "title").value_or(context.product_name);
    app_.show_message_dialog(d);
    return ok(nullptr);
  }
  // No current URL is answered with null rather than an empty array, so the page can test the
  // value directly.
  if (cmd == "deep-link|get_current") return links_.current().empty() ? ok(nullptr) : ok(Json(links_.current()));
  if (cmd == "app|name") return ok(context.package.name);
  if (cmd == "app|version") return ok(context.package.version);
  if (cmd == "app|identifier") return ok(context.identifier);

  if (cmd.starts_with("window|")) {
    auto label = string_arg(args, "label");
    // Without a label the command applies to the window that made the call.
    Window* w = app_.get_window(label ? *label : caller.label());
    if (!w) return responder.reject(Json("window not found"));
    // 7 is the length of "window|".
    std::string op = cmd.substr(7);
    if (auto action = kWindowActions.find(op); action != kWindowActions.end()) return done((w->*action->second)());
    if (auto query = kWindowQueries.find(op); query != kWindowQueries.end()) return ok((w->*query->second)());
    if (op == "start_dragging") {
      // Every window of this shell is a web window.
      static_cast<WebWindow*>(w)->start_dragging();
      return ok(nullptr);
    }
    if (op == "title") return ok(w->title());
    if (op == "scale_factor") return ok(w->scale_factor());
    if (op == "inner_size") {
      auto s = w->inner_size();
      return ok(Json{{"width", s.width}, {"height", s.height}});
    }
    if (op == "outer_position" || op == "inner_position") {
      auto p = w->outer_position();
      return ok(Json{{"x", p.x}, {"y", p.y}});
    }
    if (op == "current_monitor") {
      auto m = w->current_monitor();
      // Having no monitor is a successful answer of null, not an error; the primary monitor and
      // the cursor position follow the same rule.
      return m ? ok(monitor_json(*m)) : ok(nullptr);
    }
    if (op == "primary_monitor") {
      auto m = app_.primary_monitor();
      return m ? ok(monitor_json(*m)) : ok(nullptr);
    }
    if (op == "available_monitors") {
      Json list = Json::array();
      for (auto& m : app_.available_monitors()) list.push_back(monitor_json(m));
      return ok(list);
    }
    if (op == "cursor_position") {
      auto p = app_.cursor_position();
      return p ? ok(Json{{"x", p->x}, {"y", p->y}}) : ok(nullptr);
    }
  }
  // Granted, but not a facility this shell has.
  responder.reject(Json("Command " + key + " not found"));
}

}  // namespace voxkite::shell::gtk
