// An owning pointer to a GObject: releases its reference when it goes.
#pragma once

#include <glib-object.h>

#include <memory>

namespace voxkite::platform {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref<T>>;

}  // namespace voxkite::platform
