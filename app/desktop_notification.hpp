// A desktop notification (org.freedesktop.Notifications) from a launch that has no
// program to hand its command to. The launcher loads nothing but the C++ runtime, so
// GIO is loaded here, only on this rare road, and its absence (or no notification
// server) just means no notification: the launch's sentence on standard error stays.
#pragma once

#include <dlfcn.h>

#include <string>

namespace voxkite::app {

inline void desktop_notification(const std::string& summary, const std::string& body) {
  void* gio = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gio) return;
  using BusGet = void* (*)(int, void*, void**);
  using NewParsed = void* (*)(const char*, ...);
  using CallSync = void* (*)(void*, const char*, const char*, const char*, const char*, void*, const void*, int, int,
                             void*, void**);
  using Unref = void (*)(void*);
  auto bus_get = reinterpret_cast<BusGet>(dlsym(gio, "g_bus_get_sync"));
  auto new_parsed = reinterpret_cast<NewParsed>(dlsym(gio, "g_variant_new_parsed"));
  auto call = reinterpret_cast<CallSync>(dlsym(gio, "g_dbus_connection_call_sync"));
  auto variant_unref = reinterpret_cast<Unref>(dlsym(gio, "g_variant_unref"));
  auto object_unref = reinterpret_cast<Unref>(dlsym(gio, "g_object_unref"));
  auto error_free = reinterpret_cast<Unref>(dlsym(gio, "g_error_free"));
  if (!bus_get || !new_parsed || !call || !variant_unref || !object_unref || !error_free) return;
  void* error = nullptr;
  void* bus = bus_get(2 /* G_BUS_TYPE_SESSION */, nullptr, &error);
  if (!bus) {
    if (error) error_free(error);
    return;
  }
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  void* args = new_parsed("('VoxKite', uint32 0, 'voxkite', %s, %s, @as [], @a{sv} {}, -1)", summary.c_str(),
                          body.c_str());
  void* reply = call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "Notify", args, nullptr, 0, 2000, nullptr, &error);
  if (reply) variant_unref(reply);
  if (error) error_free(error);
  object_unref(bus);
}

}  // namespace voxkite::app
