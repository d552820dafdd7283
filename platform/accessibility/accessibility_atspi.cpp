// The focused element and its selection through AT-SPI, asked over a D-Bus
// connection of our own to the accessibility bus.
//
// libatspi is not used in this process: GTK's accessibility bridge, loaded into every
// GTK program on a desktop, uses libatspi's process-wide state (its bus connection,
// its main context, its caches) on the main thread, and libatspi is not safe to use
// from a second thread beside it. GDBus connections are: each query opens one of its
// own, makes plain method calls with a time limit each, and closes it.
//
// The bus's address is found the way the desktop publishes it (the environment, the
// root window's AT_SPI_BUS property, then the session bus's org.a11y.Bus); every
// connection made here is private, so no bus going away can end the process.
#include "platform/accessibility.hpp"

#include "platform/accessibility/g_object_ref.hpp"
#include "platform/window_classes.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <mutex>
#include <utility>
#include <vector>

namespace voxkite::platform {
namespace {

// The limit of each call to a bus or an application.
constexpr int kBusTimeoutMs = 500;
// How many elements a walk of an application's tree looks at, at most.
constexpr int kWalkBudget = 5000;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kCollectionInterface = "org.a11y.atspi.Collection";
constexpr const char* kTextInterface = "org.a11y.atspi.Text";
constexpr const char* kEditableTextInterface = "org.a11y.atspi.EditableText";

// Roles and states as numbered on the accessibility bus.
enum Role : std::uint32_t {
  kRolePasswordText = 40,
  kRoleSpinButton = 52,
  kRoleTerminal = 60,
  kRoleText = 61,
  kRoleApplication = 75,
  kRoleEditbar = 77,
  kRoleEntry = 79,
  kRoleDocumentFrame = 82,
  kRoleDocumentText = 94,
  kRoleDocumentWeb = 95,
  kRoleDocumentEmail = 96,
};
enum State : unsigned {
  kStateActive = 1,
  kStateEditable = 7,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateShowing = 25,
  kStateVisible = 30,
  kStateReadOnly = 43,
};
// Collection match rules and sort orders.
constexpr gint32 kMatchAll = 1;
constexpr guint32 kSortCanonical = 1;

template <typename T>
using Ref = GObjectRef<T>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An accessible object: the bus name of its application and its object path.
struct Object {
  std::string name;
  std::string path;
};

// The set of states an element reports: a bit field of two 32-bit words.
struct States {
  std::uint32_t words[2] = {0, 0};
  bool has(State s) const { return (words[s / 32] >> (s % 32)) & 1u; }
};

// A private connection to the bus at `address`; none when it cannot be reached.
Ref<GDBusConnection> connect_to(const std::string& address) {
  if (address.empty()) return nullptr;
  GError* error = nullptr;
  Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_clear_error(&error);
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

void close(GDBusConnection* bus) {
  if (bus) g_dbus_connection_close_sync(bus, nullptr, nullptr);
}

// The reply of one method call, checked against `reply_type`; none on any error.
// `timed_out`, when given, says whether the callee let the time limit pass.
Variant call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
             const char* method, GVariant* args, const char* reply_type, bool* timed_out = nullptr) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kBusTimeoutMs, nullptr, &error));
  if (timed_out) *timed_out = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&error);
  return reply;
}

// The address the bus launcher left on the root window of our display.
std::string address_on_display() {
  std::string address;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return address;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return address;
  Atom property = XInternAtom(display, "AT_SPI_BUS", True);
  if (property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_STRING && format == 8)
      address.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return address;
}

// The address the session bus's accessibility service gives; empty when there is
// no session bus or no such service.
std::string address_from_session_bus() {
  std::string address;
  GError* error = nullptr;
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (!session_address) return address;
  Ref<GDBusConnection> session = connect_to(session_address);
  g_free(session_address);
  if (!session) return address;
  // The service may be started for this call: that is how a desktop's accessibility
  // bus comes up on first use.
  Variant reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                            "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                            kBusTimeoutMs, nullptr, &error));
  g_clear_error(&error);
  if (reply) {
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    if (text) address = text;
  }
  close(session.get());
  return address;
}

// Where the accessibility bus is, as the desktop publishes it; empty when it is not.
std::string find_accessibility_bus() {
  std::string address;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) address = env;
  if (address.empty()) address = address_on_display();
  if (address.empty()) address = address_from_session_bus();
  return address;
}

ElementKind kind_of(std::uint32_t role, bool editable) {
  switch (role) {
    case kRoleEntry:
    case kRolePasswordText:
    case kRoleText:
    case kRoleEditbar:
    case kRoleSpinButton:
      return ElementKind::Edit;
    case kRoleTerminal:
      return ElementKind::Terminal;
    case kRoleDocumentText:
    case kRoleDocumentWeb:
    case kRoleDocumentFrame:
    case kRoleDocumentEmail:
      return ElementKind::Document;
    default:
      // Rich editors report paragraphs and sections that say they are editable.
      return editable ? ElementKind::Edit : ElementKind::Other;
  }
}

// The questions of one query, on one connection to the accessibility bus.
class Query {
 public:
  explicit Query(GDBusConnection* bus) : bus_(bus) {}

  // The focused element of the application of `process`, or of the first
  // application that has one when no process is given.
  std::optional<Object> find_focused(std::optional<std::int64_t> process) {
    const Object desktop{kRegistry, kRootPath};
    const auto apps = child_count(desktop);
    if (!apps) return std::nullopt;
    const std::int64_t self = ::getpid();
    for (gint32 i = 0; i < *apps; ++i) {
      auto app = child_at(desktop, i);
      if (!app) continue;
      auto pid = process_of(*app);
      if (!pid) continue;
      // This process answers the bus on its main thread, which may be waiting for
      // this very query; what has the focus in it is never what is asked about.
      if (*pid == self) continue;
      if (process && *pid != *process) continue;
      if (auto found = focused_in(*app)) return found;
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> role(const Object& o) {
    Variant reply = call(bus_, o.name, o.path, kAccessibleInterface, "GetRole", nullptr, "(u)");
    if (!reply) return std::nullopt;
    guint32 value = 0;
    g_variant_get(reply.get(), "(u)", &value);
    return value;
  }

  std::optional<States> states(const Object& o) {
    Variant reply = call(bus_, o.name, o.path, kAccessibleInterface, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    Variant words(g_variant_get_child_value(reply.get(), 0));
    gsize n = 0;
    const auto* data = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, sizeof(guint32)));
    States out;
    for (gsize i = 0; i < n && i < 2; ++i) out.words[i] = data[i];
    return out;
  }

  // The first selected range of `o`'s text; none without a text interface or a
  // selection.
  std::optional<std::string> selection(const Object& o) {
    auto range = selected_range(o);
    if (!range) return std::nullopt;
    const auto [start, end] = *range;
    if (end <= start) return std::nullopt;
    Variant text = call(bus_, o.name, o.path, kTextInterface, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!text) return std::nullopt;
    const gchar* selected = nullptr;
    g_variant_get(text.get(), "(&s)", &selected);
    if (!selected) return std::nullopt;
    return std::string(selected);
  }

  struct Application {
    std::int64_t pid = 0;
    std::string name;
    bool active = false;  // one of its windows is the active one
  };
  // Every application on the bus but this process.
  std::vector<Application> applications() {
    std::vector<Application> out;
    const Object desktop{kRegistry, kRootPath};
    const auto apps = child_count(desktop);
    if (!apps) return out;
    for (gint32 i = 0; i < *apps; ++i) {
      auto app = child_at(desktop, i);
      if (!app) continue;
      auto pid = process_of(*app);
      if (!pid || *pid == ::getpid()) continue;
      Application a{*pid, string_property(*app, kAccessibleInterface, "Name").value_or(""), false};
      const auto windows = child_count(*app).value_or(0);
      for (gint32 w = 0; w < windows && !a.active; ++w)
        if (auto window = child_at(*app, w))
          if (auto window_states = states(*window)) a.active = window_states->has(kStateActive);
      out.push_back(std::move(a));
    }
    return out;
  }

  // `text` in place of `o`'s selection, else at its caret; the caret after it.
  std::expected<void, std::string> insert(const Object& o, const std::string& text) {
    const std::string gone = "the focused element went away";
    auto found_states = states(o);
    if (!found_states) return std::unexpected(gone);
    if (!found_states->has(kStateEditable) || found_states->has(kStateReadOnly))
      return std::unexpected(std::string("the focused element takes no text"));
    gint32 at = 0;
    auto range = selected_range(o);
    if (range && range->second > range->first) {
      Variant removed = call(bus_, o.name, o.path, kEditableTextInterface, "DeleteText",
                             g_variant_new("(ii)", range->first, range->second), "(b)");
      if (!removed) return std::unexpected(gone);
      if (!answer_true(removed)) return std::unexpected(std::string("the focused element kept its selection"));
      at = range->first;
    } else {
      auto caret = int_property(o, kTextInterface, "CaretOffset");
      if (!caret) return std::unexpected(gone);
      at = *caret;
    }
    // The length is in bytes (the toolkits hand it on to their own insertion).
    bool late = false;
    Variant inserted = call(bus_, o.name, o.path, kEditableTextInterface, "InsertText",
                            g_variant_new("(isi)", at, text.c_str(), static_cast<gint32>(text.size())), "(b)", &late);
    if (!inserted) return std::unexpected(late ? std::string(kNoAnswer) : gone);
    if (!answer_true(inserted)) return std::unexpected(std::string("the focused element refused the text"));
    // Offsets count characters; a paste leaves the caret after what it put in.
    const auto length = static_cast<gint32>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
    (void)call(bus_, o.name, o.path, kTextInterface, "SetCaretOffset", g_variant_new("(i)", at + length), "(b)");
    return {};
  }

 private:
  static bool answer_true(const Variant& reply) {
    gboolean value = FALSE;
    g_variant_get(reply.get(), "(b)", &value);
    return value;
  }

  std::optional<std::pair<gint32, gint32>> selected_range(const Object& o) {
    Variant count = call(bus_, o.name, o.path, kTextInterface, "GetNSelections", nullptr, "(i)");
    if (!count) return std::nullopt;
    gint32 n = 0;
    g_variant_get(count.get(), "(i)", &n);
    if (n <= 0) return std::nullopt;
    Variant range = call(bus_, o.name, o.path, kTextInterface, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (!range) return std::nullopt;
    gint32 start = 0, end = 0;
    g_variant_get(range.get(), "(ii)", &start, &end);
    return std::pair{start, end};
  }

  // A property's value when it is of `type`; empty otherwise (no answer, another type).
  Variant property(const Object& o, const char* interface, const char* name, const GVariantType* type) {
    Variant reply = call(bus_, o.name, o.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return {};
    GVariant* v = nullptr;
    g_variant_get(reply.get(), "(v)", &v);
    Variant value(v);
    if (!value || !g_variant_is_of_type(value.get(), type)) return {};
    return value;
  }

  std::optional<std::string> string_property(const Object& o, const char* interface, const char* name) {
    Variant value = property(o, interface, name, G_VARIANT_TYPE_STRING);
    if (!value) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
  }

  std::optional<gint32> int_property(const Object& o, const char* interface, const char* name) {
    Variant value = property(o, interface, name, G_VARIANT_TYPE_INT32);
    if (!value) return std::nullopt;
    return g_variant_get_int32(value.get());
  }

  std::optional<gint32> child_count(const Object& o) {
    Variant reply = call(bus_, o.name, o.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kAccessibleInterface, "ChildCount"), "(v)");
    if (!reply) return std::nullopt;
    Variant value;
    {
      GVariant* v = nullptr;
      g_variant_get(reply.get(), "(v)", &v);
      value.reset(v);
    }
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(value.get());
  }

  std::optional<Object> child_at(const Object& o, gint32 index) {
    Variant reply =
        call(bus_, o.name, o.path, kAccessibleInterface, "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
    if (!reply) return std::nullopt;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "((&s&o))", &name, &path);
    return object(name, path);
  }

  // An object named in a reply; none for the null object, or an object without a
  // bus name of its own.
  static std::optional<Object> object(const gchar* name, const gchar* path) {
    if (!name || !*name || !path || std::string_view(path) == "/org/a11y/atspi/null") return std::nullopt;
    return Object{name, path};
  }

  // The process of the application on the bus name `app.name`.
  std::optional<std::int64_t> process_of(const Object& app) {
    Variant reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", app.name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<std::int64_t>(pid);
  }

  // The element with the focused state inside `app`: asked of the application
  // itself (one call) where it can search, else by walking its tree.
  std::optional<Object> focused_in(const Object& app) {
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << kStateFocused));
    g_variant_builder_add(&states, "i", 0);
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, nullptr, kMatchAll, nullptr, kMatchAll,
                                   nullptr, kMatchAll, FALSE);
    Variant matches = call(bus_, app.name, app.path, kCollectionInterface, "GetMatches",
                           g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, 1, TRUE), "(a(so))");
    if (matches) {
      Variant list(g_variant_get_child_value(matches.get(), 0));
      if (g_variant_n_children(list.get()) == 0) return std::nullopt;
      const gchar* name = nullptr;
      const gchar* path = nullptr;
      g_variant_get_child(list.get(), 0, "(&s&o)", &name, &path);
      return object(name, path);
    }
    int budget = kWalkBudget;
    return walk(app, budget);
  }

  std::optional<Object> walk(const Object& node, int& budget) {
    if (--budget < 0) return std::nullopt;
    auto found_states = states(node);
    // Qt gives the focused state to every widget whose focus proxy has the focus, and
    // to a text editor's viewport inside it: the focus is in the deepest focused
    // element that takes the focus itself (Konsole's terminal sits inside focused
    // containers; FeatherPad's editor holds a focused viewport).
    if (found_states && found_states->has(kStateFocused)) {
      auto deeper = walk_children(node, budget);
      if (deeper) {
        auto deeper_states = states(*deeper);
        if (deeper_states && deeper_states->has(kStateFocusable)) return deeper;
      }
      return node;
    }
    // A hidden part is not searched. GTK 4 (4.8) says "showing" of its windows alone,
    // "visible" of the shown widgets inside them.
    if (found_states && !found_states->has(kStateShowing) && !found_states->has(kStateVisible) &&
        role(node) != kRoleApplication)
      return std::nullopt;
    return walk_children(node, budget);
  }
  std::optional<Object> walk_children(const Object& node, int& budget) {
    const auto children = child_count(node);
    if (!children) return std::nullopt;
    for (gint32 i = 0; i < *children && budget > 0; ++i) {
      auto child = child_at(node, i);
      if (!child) continue;
      if (auto found = walk(*child, budget)) return found;
    }
    return std::nullopt;
  }

  GDBusConnection* bus_;
};

class BusAccessibility final : public Accessibility {
 public:
  std::optional<FocusedElement> focused_element(std::optional<std::int64_t> process) override {
    return ask([&](Query& query) -> std::optional<FocusedElement> {
      auto element = query.find_focused(process);
      if (!element) return std::nullopt;
      auto role = query.role(*element);
      if (!role) return std::nullopt;
      FocusedElement out;
      bool editable = false;
      if (auto states = query.states(*element)) {
        editable = states->has(kStateEditable);
        out.read_only = states->has(kStateReadOnly) || !editable;
      }
      out.kind = kind_of(*role, editable);
      return out;
    });
  }

  std::optional<std::string> focused_selection(std::optional<std::int64_t> process) override {
    return ask([&](Query& query) -> std::optional<std::string> {
      auto element = query.find_focused(process);
      if (!element) return std::nullopt;
      return query.selection(*element);
    });
  }

  std::expected<void, std::string> insert_text(std::optional<std::int64_t> process, const std::string& text) override {
    auto outcome = ask([&](Query& query) -> std::optional<std::expected<void, std::string>> {
      auto element = query.find_focused(process);
      if (!element) return std::unexpected(std::string("no element has the focus"));
      return query.insert(*element, text);
    });
    if (!outcome) return std::unexpected(std::string("the accessibility bus cannot be reached"));
    return *outcome;
  }

  // One query on a connection of its own, closed after it; none without a bus. The
  // bus's address is looked up again only when the last one no longer answers (each
  // look-up opens a display connection and may ask the session bus).
  template <typename Questions>
  auto ask(Questions questions) -> decltype(questions(std::declval<Query&>())) {
    std::lock_guard lock(mutex_);
    Ref<GDBusConnection> bus = connect_to(address_);
    if (!bus) bus = connect_to(address_ = find_accessibility_bus());
    if (!bus) return std::nullopt;
    Query query(bus.get());
    auto out = questions(query);
    close(bus.get());
    return out;
  }

 private:

  std::mutex mutex_;
  std::string address_;  // of the accessibility bus when it last answered; under mutex_
};

std::shared_ptr<BusAccessibility> bus_accessibility() {
  static const auto instance = std::make_shared<BusAccessibility>();
  return instance;
}

// The window in front as the accessibility bus tells it: the application one of whose
// windows is active, named by its process (so one window stands for each program).
class AccessibleFocus final : public Focus {
 public:
  std::optional<WindowId> foreground_window() override {
    for (const auto& a : applications())
      if (a.active) return static_cast<WindowId>(a.pid);
    return std::nullopt;
  }
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) override {
    if (foreground_window() == window) return std::optional(window);
    return std::optional<WindowId>{};
  }
  bool window_exists(WindowId window) override {
    return window > 0 && window < (WindowId{1} << 31) && ::kill(static_cast<pid_t>(window), 0) == 0;
  }
  std::optional<std::int64_t> window_process(WindowId window) override {
    if (!window_exists(window)) return std::nullopt;
    return static_cast<std::int64_t>(window);
  }
  std::optional<std::string> window_class(WindowId window) override {
    for (const auto& a : applications())
      if (static_cast<WindowId>(a.pid) == window && !a.name.empty()) return a.name;
    return std::nullopt;
  }
  ClassTraits class_traits(std::string_view class_name) const override { return window_class_traits(class_name); }
  std::expected<void, std::string> activate(WindowId, std::optional<WindowId>) override {
    return std::unexpected(std::string("this desktop does not let other programs bring a window to the front"));
  }
  std::int64_t current_process() const override { return ::getpid(); }
  bool same_client(WindowId a, WindowId b) override { return a == b; }
  // Applications that are not on the bus (most terminals, Qt without accessibility,
  // a browser the desktop has not asked to join) are never named.
  bool names_every_window() const override { return false; }

 private:
  std::vector<Query::Application> applications() {
    return bus_accessibility()
        ->ask([](Query& query) -> std::optional<std::vector<Query::Application>> { return query.applications(); })
        .value_or(std::vector<Query::Application>{});
  }
};

}  // namespace

std::shared_ptr<Accessibility> system_accessibility() { return bus_accessibility(); }

std::shared_ptr<Focus> accessibility_focus() { return std::make_shared<AccessibleFocus>(); }

}  // namespace voxkite::platform
