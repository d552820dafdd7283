/*
 * Stores one custom keyboard shortcut in GNOME's settings through GSettings and reads it back. The
 * shortcut lives in two places: an entry with name, command and binding at a fixed path, and a
 * list of paths that says which entries are in use. Writing fills the entry and puts its path on
 * the list; reading looks at the list first and opens the entry only when the path is there. Both
 * check the schemas before opening any settings.
 */
#include "platform/gnome/gnome_shortcut.hpp"

#include "platform/xkb/key_names.hpp"

#include <gio/gio.h>

#include <vector>

namespace voxkite::platform {
namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kOurPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/voxkite-toggle/";

// g_settings_new aborts the process on a schema that is not installed: look first.
bool has_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

std::string text_of(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

}  // namespace

// The order of the modifiers is fixed, so equal chords give equal texts: modifiers 6 is kChordCtrl
// (2) plus kChordShift (4) and gives "<Control><Shift>" before the key's name.
std::string gnome_binding(const Chord& chord) {
  const std::string name = xkb::keysym_name(xkb::keysym_for_code(chord.key));
  if (name.empty()) return {};
  std::string out;
  if (chord.modifiers & kChordCtrl) out += "<Control>";
  if (chord.modifiers & kChordAlt) out += "<Alt>";
  if (chord.modifiers & kChordShift) out += "<Shift>";
  if (chord.modifiers & kChordSuper) out += "<Super>";
  return out + name;
}

std::expected<void, std::string> add_gnome_custom_shortcut(const DesktopShortcut& shortcut) {
  if (!has_schema(kMediaKeys) || !has_schema(kCustom))
    return std::unexpected(std::string("GNOME's keyboard shortcut settings are not installed here."));
  GSettings* list = g_settings_new(kMediaKeys);
  gchar** paths = g_settings_get_strv(list, "custom-keybindings");
  // Borrows the strings of `paths`, which must therefore be freed only after the list is written.
  std::vector<const gchar*> next;
  bool ours = false;
  for (gchar** p = paths; p && *p; ++p) {
    ours = ours || std::string(*p) == kOurPath;
    next.push_back(*p);
  }
  if (!ours) next.push_back(kOurPath);
  next.push_back(nullptr);
  GSettings* entry = g_settings_new_with_path(kCustom, kOurPath);
  // The list comes last and && stops at the first refusal, so a refused entry value leaves the
  // list as it was.
  bool ok = g_settings_set_string(entry, "name", shortcut.name.c_str()) &&
            g_settings_set_string(entry, "command", shortcut.command.c_str()) &&
            g_settings_set_string(entry, "binding", shortcut.binding.c_str()) &&
            g_settings_set_strv(list, "custom-keybindings", next.data());
  // GSettings writes in the background; this blocks until the changes have been handed over.
  g_settings_sync();
  g_strfreev(paths);
  g_object_unref(entry);
  g_object_unref(list);
  if (!ok) return std::unexpected(std::string("GNOME's keyboard settings could not be changed."));
  return {};
}

std::optional<DesktopShortcut> gnome_custom_shortcut() {
  if (!has_schema(kMediaKeys) || !has_schema(kCustom)) return std::nullopt;
  GSettings* list = g_settings_new(kMediaKeys);
  gchar** paths = g_settings_get_strv(list, "custom-keybindings");
  bool ours = false;
  for (gchar** p = paths; p && *p; ++p) ours = ours || std::string(*p) == kOurPath;
  g_strfreev(paths);
  g_object_unref(list);
  // The list decides: values left at the path do not count without it.
  if (!ours) return std::nullopt;
  GSettings* entry = g_settings_new_with_path(kCustom, kOurPath);
  DesktopShortcut s{text_of(entry, "name"), text_of(entry, "command"), text_of(entry, "binding")};
  g_object_unref(entry);
  return s;
}

}  // namespace voxkite::platform
