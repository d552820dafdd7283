// The focused element and its selection through AT-SPI (libatspi).
//
// libatspi ends the process when it cannot reach the accessibility bus, so each
// call first finds the bus's address the way libatspi does (the environment, the
// root window's AT_SPI_BUS property, then the session bus) and connects to it; only
// then is libatspi used. libatspi runs on a main context of its own that
// only the caller holding our lock iterates, so its work never races with GTK's.
#include "platform/accessibility.hpp"

#include "platform/linux/g_object_ref.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace voxkite::platform {
namespace {

// Answers two questions about the desktop: what kind of element has keyboard focus, and what text
// is selected in it. Each query takes the lock, checks that the bus answers, sets libatspi up on
// the first success, then goes through the applications on the desktop until one yields a focused
// element. An application is asked through its collection interface first, and its tree is walked
// if that interface is absent or fails. A query that cannot be completed returns an empty
// optional. Queued libatspi events are handled before the search and again after an answer has
// been read.
constexpr int kBusTimeoutMs = 500;

// Calls that return a new reference are wrapped directly; a borrowed pointer gets g_object_ref
// first, or the wrapper would release a reference it does not own.
template <typename T>
using Ref = GObjectRef<T>;

// The address the bus launcher left on the root window of our display.
std::string address_on_display() {
  // Stays empty on each failure path, which tells the caller to try the session bus next.
  std::string address;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return address;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return address;
  // True means the atom is looked up but not created, so None shows that no client has ever named
  // this property on the display.
  Atom property = XInternAtom(display, "AT_SPI_BUS", True);
  if (property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so 1024 allows up to 4096 bytes. With format 8, count
    // is a number of bytes, which is why it can serve as the string length below.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_STRING && format == 8)
      address.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return address;
}

// True when the accessibility bus answers a connection.
bool accessibility_bus_answers() {
  std::string address;
  // A variable that is set but empty counts as unset, so the search goes on to the display.
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) address = env;
  if (address.empty()) address = address_on_display();
  if (address.empty()) {
    GError* error = nullptr;
    // This is the process's shared session connection: we drop our reference but do not close it,
    // since other code may be using it.
    Ref<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!session) {
      g_clear_error(&error);
      return false;
    }
    // Waits at most 500 ms for the reply. The expected type "(s)" turns a reply of another shape
    // into an error, so the unpacking below can rely on one string.
    GVariant* reply = g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    const gchar* text = nullptr;
    // "&s" borrows the string from the reply, so it must be copied into address before the reply
    // is released.
    g_variant_get(reply, "(&s)", &text);
    address = text ? text : "";
    g_variant_unref(reply);
  }
  if (address.empty()) return false;
  GError* error = nullptr;
  // Opens a private connection. As a message bus client it has to authenticate and get an answer
  // to its Hello, so success shows a working bus and not just an open socket.
  Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The connection was a probe; libatspi makes its own.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return true;
}

// The listed roles decide by themselves: an editable document is still Document. The editable flag
// matters just for the remaining roles, so an editable paragraph becomes Edit and a plain one
// Other.
ElementKind kind_of(AtspiRole role, bool editable) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_SPIN_BUTTON:
      return ElementKind::Edit;
    case ATSPI_ROLE_TERMINAL:
      return ElementKind::Terminal;
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
      return ElementKind::Document;
    default:
      // Rich editors report paragraphs and sections that say they are editable.
      return editable ? ElementKind::Edit : ElementKind::Other;
  }
}

class AtspiAccessibility final : public Accessibility {
 public:
  std::optional<FocusedElement> focused_element(std::optional<std::int64_t> process) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return std::nullopt;
    Ref<AtspiAccessible> element = find_focused(process);
    if (!element) return std::nullopt;
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(element.get(), &error);
    if (error) {
      g_clear_error(&error);
      return std::nullopt;
    }
    // Drops cached values so that the state set below reflects the element as it is now.
    atspi_accessible_clear_cache(element.get());
    FocusedElement out;
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(element.get()));
    bool editable = false;
    if (states) {
      editable = atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
      // An element that does not claim to be editable counts as read-only even without the
      // READ_ONLY state. If no state set came back, read_only keeps its default and the kind rests
      // on the role alone.
      out.read_only = atspi_state_set_contains(states.get(), ATSPI_STATE_READ_ONLY) || !editable;
    }
    out.kind = kind_of(role, editable);
    drain();
    return out;
  }

  // Returns the first selection when there are several. No focused element, no text interface and
  // no selected text all give an empty optional, so the caller cannot tell them apart.
  std::optional<std::string> focused_selection(std::optional<std::int64_t> process) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return std::nullopt;
    Ref<AtspiAccessible> element = find_focused(process);
    if (!element) return std::nullopt;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
    if (!text) return std::nullopt;
    GError* error = nullptr;
    std::optional<std::string> out;
    if (atspi_text_get_n_selections(text.get(), &error) > 0 && !error) {
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
      // Equal offsets are a bare caret, which is not reported as an empty string. Offsets 4 and 9
      // give the five characters from 4 up to, but not including, 9.
      if (range && !error && range->end_offset > range->start_offset) {
        gchar* selected = atspi_text_get_text(text.get(), range->start_offset, range->end_offset, &error);
        if (selected && !error) out = std::string(selected);
        g_free(selected);
      }
      g_free(range);
    }
    g_clear_error(&error);
    drain();
    return out;
  }

 private:
  // Must succeed before any other libatspi call in this class. The bus is probed on each query, so
  // one that goes away later is noticed too, while the context and libatspi are set up once and
  // kept.
  bool ready() {
    if (!accessibility_bus_answers()) return false;
    if (!initialised_) {
      context_ = g_main_context_new();
      atspi_init();
      atspi_set_main_context(context_);
      initialised_ = true;
    }
    drain();
    return true;
  }

  // Handles what libatspi has queued (cache updates, signals) on its own context.
  void drain() {
    // FALSE means do not block, so the loop ends once nothing is pending. context_ must be set by
    // now: a null context would make GLib iterate the default one, which is GTK's.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Without a process id, the first application with a focused element wins. An application that
  // fails to answer is skipped, and the error is cleared because the next call needs a null
  // GError.
  Ref<AtspiAccessible> find_focused(std::optional<std::int64_t> process) {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    if (error) {
      g_clear_error(&error);
      return nullptr;
    }
    for (gint i = 0; i < apps; ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
      if (error || !app) {
        g_clear_error(&error);
        continue;
      }
      if (process) {
        const guint pid = atspi_accessible_get_process_id(app.get(), &error);
        if (error) {
          g_clear_error(&error);
          continue;
        }
        if (static_cast<std::int64_t>(pid) != *process) continue;
      }
      if (auto found = focused_in(app.get())) return found;
    }
    return nullptr;
  }

  // The element with the focused state inside `app`: asked of the application
  // itself (one call) where it can search, else by walking its tree.
  Ref<AtspiAccessible> focused_in(AtspiAccessible* app) {
    if (Ref<AtspiCollection> collection{atspi_accessible_get_collection_iface(app)}) {
      Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
      atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
      // The rule asks for the FOCUSED state; the null attribute, role and interface arguments add
      // no restriction.
      Ref<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                    ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                    nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
      GError* error = nullptr;
      GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(),
                                                     ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
      // An answer without matches is final: null is returned and the tree is not walked. The walk
      // is for a missing interface or a failed call.
      if (!error && matches) {
        Ref<AtspiAccessible> found;
        // Takes a reference of its own before the loop releases the array's. A single match goes
        // from one reference to two and back to one, now held by found.
        if (matches->len > 0) found.reset(static_cast<AtspiAccessible*>(g_object_ref(g_array_index(matches, AtspiAccessible*, 0))));
        for (guint i = 0; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        g_array_free(matches, TRUE);
        return found;
      }
      g_clear_error(&error);
      if (matches) g_array_free(matches, TRUE);
    }
    // Limits the walk to 5000 nodes per application, as each node costs calls to another process.
    int budget = 5000;
    return walk(app, budget);
  }

  // Depth first, parent before children. The budget is passed by reference, so all branches draw
  // on the same count and a large subtree leaves less for its siblings.
  Ref<AtspiAccessible> walk(AtspiAccessible* node, int& budget) {
    if (--budget < 0) return nullptr;
    GError* error = nullptr;
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node));
    if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
      return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
    // Skips the subtree of anything not showing, such as a hidden page. The application node is
    // exempt because it may lack SHOWING while its windows are visible. Focus was tested first, so
    // a focused node is returned even if it is not showing.
    if (states && !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING) &&
        atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_APPLICATION)
      return nullptr;
    const gint children = atspi_accessible_get_child_count(node, &error);
    if (error) {
      g_clear_error(&error);
      return nullptr;
    }
    for (gint i = 0; i < children && budget > 0; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, &error));
      if (error || !child) {
        g_clear_error(&error);
        continue;
      }
      if (auto found = walk(child.get(), budget)) return found;
    }
    return nullptr;
  }

  std::mutex mutex_;
  bool initialised_ = false;
  // Null until the first successful ready().
  GMainContext* context_ = nullptr;
};

}  // namespace

// Creating the object does not touch the bus; that waits for the first query. Sharing one instance
// also means that all callers share its lock.
std::shared_ptr<Accessibility> system_accessibility() {
  // One per process: libatspi keeps process-wide state.
  static const auto instance = std::make_shared<AtspiAccessibility>();
  return instance;
}

}  // namespace voxkite::platform
