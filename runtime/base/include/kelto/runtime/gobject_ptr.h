#pragma once

// Owners for GLib values, so that no unref or free is paired by hand. Any
// target may use them; the header needs only GLib and GObject.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace kelto::runtime {

// One reference to a GObject.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over one reference.
  explicit GObjectPtr(T* adopted) : ptr_(adopted) {}
  static GObjectPtr ref(T* borrowed) {
    if (borrowed) g_object_ref(borrowed);
    return GObjectPtr(borrowed);
  }
  GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_) {
    if (ptr_) g_object_ref(ptr_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GObjectPtr() {
    if (ptr_) g_object_unref(ptr_);
  }
  T* get() const { return ptr_; }
  T* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

// A deleter that calls `Free`, for values with a free or unref function of
// their own (boxed types, GLib structures).
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};

// Sole ownership of a value that `Free` releases, e.g.
// Owned<WebKitUserScript, webkit_user_script_unref>.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using GErrorPtr = Owned<GError, g_error_free>;
using GCharPtr = Owned<char, g_free>;
using GStrvPtr = Owned<char*, g_strfreev>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;

}  // namespace kelto::runtime
