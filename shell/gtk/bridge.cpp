#include "shell/gtk/bridge.hpp"

namespace voxkite::shell::gtk {

namespace {

// Answers go back through the script message reply. WebKit's objects are not
// thread-safe, so the reply is given and released on the main thread whichever
// thread answers or drops the call.
class ReplyChannel final : public Responder::Channel {
 public:
  ReplyChannel(App& app, WebKitScriptMessageReply* reply, JSCContext* js)
      : app_(app), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~ReplyChannel() override {
    auto* reply = reply_;
    auto* js = js_;
    // Fails only when the loop is gone, as the process ends.
    (void)app_.run_on_main_thread([reply, js] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  void send(bool ok, std::string json_text) override {
    std::string envelope = std::string(ok ? "{\"ok\":" : "{\"err\":") + json_text + "}";
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* js = JSC_CONTEXT(g_object_ref(js_));
    (void)app_.run_on_main_thread([reply, js, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

 private:
  App& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

}  // namespace

void receive_call(App& app, WebWindow& from, JSCValue* value, WebKitScriptMessageReply* reply,
                  const BuiltinHandler& builtin, const InvokeHandler& handler) {
  if (!from.showing_page()) {
    webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the embedded page");
    return;
  }
  std::string message;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    message = s ? s : "";
    g_free(s);
  }
  auto parsed = json::parse(message);
  // Text that is no JSON object (a lone half of a surrogate pair in a string is
  // enough) says nothing of where it came from, and the sender learns only that
  // the message could not be read.
  if (!parsed || !parsed->is_object()) {
    auto channel = std::make_shared<ReplyChannel>(app, reply, jsc_value_get_context(value));
    channel->send(false, json::dump_compact(Json("malformed call")));
    return;
  }
  // The handler answers every frame of the page; only the top frame's page interface
  // knows the window's key.
  const json::Node* key = parsed->find("key");
  if (!key || !key->is_string() || !from.is_call_key(key->text)) {
    webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the embedded page");
    return;
  }
  const json::Node* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) {
    auto channel = std::make_shared<ReplyChannel>(app, reply, jsc_value_get_context(value));
    channel->send(false, json::dump_compact(Json("malformed call")));
    return;
  }
  auto channel = std::make_shared<ReplyChannel>(app, reply, jsc_value_get_context(value));
  Invoke call;
  call.command = cmd->text;
  call.window_label = from.label();
  call.app = &app;
  call.responder = Responder(call.command, std::move(channel));
  const json::Node* bytes = parsed->find("bytes");
  if (bytes && bytes->kind == json::Kind::Bool && bytes->boolean) {
    call.args = std::nullopt;
  } else if (const json::Node* args = parsed->find("args")) {
    call.args = *args;
  } else {
    json::Node none;
    none.kind = json::Kind::Object;
    call.args = std::move(none);
  }
  if (call.command.starts_with("plugin:")) {
    builtin(from, call);
    return;
  }
  bool ours = handler && handler(call);
  if (!ours && !call.responder.answered()) call.responder.reject(Json("Command " + call.command + " not found"));
}

std::string event_script(std::string_view event, const Json& payload) {
  return "window.__VOXKITE_EVENTS__&&window.__VOXKITE_EVENTS__.dispatch(" + json::dump_compact(Json(std::string(event))) +
         "," + json::dump_compact(payload) + ")";
}

}  // namespace voxkite::shell::gtk
