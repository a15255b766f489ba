#pragma once
// One reference to a GObject, given up when its holder goes: moved, never copied.
//
//   GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));  // a new object
//   GObjectRef<WebKitPolicyDecision> kept = GObjectRef<WebKitPolicyDecision>::share(decision);
//
// The constructor takes over a reference the caller owns (what a _new function returns); share()
// takes a reference of its own to an object someone else holds.
#include <glib-object.h>

#include <utility>

namespace tn::shell {

template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  explicit GObjectRef(T* owned) : object_(owned) {}
  static GObjectRef share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectRef(object);
  }
  ~GObjectRef() { reset(); }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up the one held (if any) and holds `owned` instead.
  void reset(T* owned = nullptr) {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = owned;
  }
  // Hands the reference to the caller, who unrefs it.
  T* release() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

}  // namespace tn::shell
