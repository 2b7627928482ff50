// Replaceable<T>: the long-lived slot of a shared object that is replaced as a whole
// (the spool store, the accounts), at start-up and by a configuration reload.
//
// The slot lives as long as everything that refers to it; the object inside does not.
// Holders of the slot take the object with get() when they need it. The daemon replaces
// the object only while no command connection is open, so a reference that a
// connection took stays valid for as long as the connection lives; code that may run
// across a reload must not keep one.
//
// The slot builds its objects with its factory: the first get() of an empty slot builds
// one, and rebuild() makes a new one and puts it in the place of the old one. get() and
// rebuild() may be called from any thread; one mutex orders them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace diduvuvir {

template <class T>
class Replaceable {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  // An empty slot that builds its objects with `factory`.
  // REQUIRES: factory is callable and returns a non-null object or throws.
  explicit Replaceable(Factory factory) : factory_(std::move(factory)) {}
  Replaceable(const Replaceable&) = delete;
  Replaceable& operator=(const Replaceable&) = delete;

  // The object now in the slot; an empty slot first builds one. Throws what the factory
  // throws, and the slot stays empty then.
  T& get() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!object_) object_ = factory_();
    return *object_;
  }

  // Builds a new object and destroys the old one in its favour. The new one is built
  // before the lock is taken, so get() on other threads does not wait for a slow
  // construction. Throws what the factory throws; the old object stays then.
  void rebuild() {
    std::unique_ptr<T> fresh = factory_();
    std::lock_guard<std::mutex> guard(lock_);
    object_ = std::move(fresh);
  }

 private:
  std::mutex lock_;
  Factory factory_;
  std::unique_ptr<T> object_;
};

}  // namespace diduvuvir
