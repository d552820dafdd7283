/*
 * Builds the text of the page's script from a template and makes the key that its calls carry.
 * Inside the script `invoke` is the one way out: listening, window control and opening links all
 * go through it, so each call carries the key. Events come in through `dispatch`, which delivers
 * them or holds them until the name's first listener. If ten events of one name arrive before
 * that, the oldest two are dropped and eight are delivered in order. A second run in the same page
 * returns at once, leaving the existing listeners alone.
 */
#include "shell/gtk/page_interface.hpp"

#include "base/json.hpp"

#include <sys/random.h>

#include <cstdio>

namespace voxkite::shell::gtk {

namespace {

// Calls travel as one JSON text {cmd, args, key} (or {cmd, bytes: true, key} for a
// raw byte payload) through the script message handler; the reply is the JSON text
// {"ok": result} or {"err": value}. Events arrive through __VOXKITE_EVENTS__.dispatch.
// The message handler is reachable from every frame of the page, this script runs in
// the top frame only: the window's key, kept in this closure, is what tells the
// shell a call came from here.
constexpr std::string_view kScript = R"JS(
(function () {
  if (window.__VOXKITE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.voxkite;
  var label = __LABEL__;
  var key = __KEY__;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('the shell is not available');
    var msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg = { cmd: String(cmd), bytes: true, key: key };
    else msg = { cmd: String(cmd), args: args === undefined ? {} : args, key: key };
    var text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e)); }
    return handler.postMessage(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'ok')) return r.ok;
      throw r.err;
    });
  }
  var listeners = new Map();
  var nextId = 1;
  // Events of a name the page has not listened to yet wait for its first listener
  // (the last few of each name): a view that mounts a moment after its page has
  // loaded still sees what the core sent it meanwhile. Once a name has had a
  // listener, an event nobody listens to is dropped.
  var heard = new Set();
  var held = new Map();
  var kHeldPerName = 8;
  function hold(event, payload) {
    var list = held.get(event);
    if (!list) held.set(event, list = []);
    list.push(payload);
    if (list.length > kHeldPerName) list.shift();
  }
  function deliver(event, payload) {
    listeners.forEach(function (l, id) {
      if (l.event !== event) return;
      try { l.fn({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function listen(event, fn) {
    var id = nextId++;
    // In place before the shell confirms: the shell sends the events that waited for
    // the page as soon as it has loaded, while a registration made then is on its way.
    listeners.set(id, { event: event, fn: fn });
    if (!heard.has(event)) {
      heard.add(event);
      var waiting = held.get(event);
      held.delete(event);
      // After the caller has its registration, as for an event that comes later.
      if (waiting) Promise.resolve().then(function () {
        waiting.forEach(function (payload) { deliver(event, payload); });
      });
    }
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: event, eventId: id }).then(function () {}, function () {});
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }
  Object.defineProperty(window, '__VOXKITE_EVENTS__', { value: Object.freeze({
    dispatch: function (event, payload) {
      if (!heard.has(event)) hold(event, payload);
      else deliver(event, payload);
    }
  }) });
  function windowCall(name) {
    return function () { return invoke('plugin:window|' + name, { label: label }); };
  }
  var api = {
    invoke: invoke,
    listen: listen,
    label: label,
    window: Object.freeze({
      label: label,
      close: windowCall('close'),
      hide: windowCall('hide'),
      show: windowCall('show'),
      setFocus: windowCall('set_focus'),
      startDragging: windowCall('start_dragging'),
      toggleMaximize: windowCall('internal_toggle_maximize')
    }),
    openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }); },
    onOpenUrl: function (fn) { return listen('deep-link://new-url', function (e) { fn(e.payload); }); }
  };
  Object.defineProperty(window, '__VOXKITE__', { value: Object.freeze(api) });

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-voxkite-drag-region]');
    if (!region || region !== e.target && e.target.closest('button,a,input,select,textarea,[role=button]')) return;
    e.preventDefault();
    if (e.detail === 2) api.window.toggleMaximize();
    else api.window.startDragging();
  });
  __OPENER__
})();
)JS";

// Takes the place of __OPENER__ inside the script's function, which is how it can use `api`. It
// acts only on links meant for a new window: target _blank, or a click with Ctrl or Shift. A plain
// click still navigates in the view, and a click the page has already handled is left alone.
// Addresses are made absolute before their scheme is tested, and preventDefault comes after that
// test, so a link with another scheme keeps its normal behaviour.
constexpr std::string_view kOpener = R"JS(
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    if (!(e.target instanceof Element)) return;
    var a = e.target.closest('a');
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    api.openUrl(url.href).catch(function (err) { console.error(err); });
  });
)JS";

// Replaces the first occurrence only, which is enough because each placeholder stands once in the
// template. A placeholder that is not found leaves the text unchanged.
void replace(std::string& s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

// The result is complete JavaScript for one window; label and key are fixed in it, so another
// window needs a script of its own.
std::string page_interface_script(std::string_view label, std::string_view call_key, bool open_links_in_browser) {
  std::string s(kScript);
  // The JSON dump supplies the quotes and escapes, which is why the placeholder stands bare in the
  // template: the label main is inserted as "main" with its quotes. Quoting it in the template as
  // well would break the script.
  replace(s, "__LABEL__", json::dump_compact(json::ordered_json(std::string(label))));
  replace(s, "__KEY__", json::dump_compact(json::ordered_json(std::string(call_key))));
  // Without the opener the placeholder must still be replaced by nothing; left in place, it would
  // be read as an undefined variable and throw when the script runs.
  replace(s, "__OPENER__", open_links_in_browser ? kOpener : std::string_view());
  return s;
}

// Sixteen random bytes from the kernel become 32 lowercase hexadecimal digits. These need no
// escaping in a script, and each call gives a new key, so the caller must keep the one it put into
// the window's script.
std::string new_call_key() {
  unsigned char raw[16] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from where the last read
  // stopped: after 10 bytes it asks for the remaining 6. An interrupted read adds nothing and is
  // tried again.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string key;
  // Two digits and the terminating zero that snprintf writes.
  char hex[3];
  for (unsigned char b : raw) {
    // The zero padding keeps every byte at two digits, so 10 gives "0a" and the key's length never
    // varies.
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

}  // namespace voxkite::shell::gtk
