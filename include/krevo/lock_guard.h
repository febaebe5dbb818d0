// Scope guards over the named lock calls: a guard takes its lock when it is made and
// releases it when its scope ends. One template serves every kind of lock; a kind names
// the lock type, the pair of calls, and what the taking call hands to the releasing one
// (the saved interrupt state, for the irq-save kind).
#pragma once

namespace krevo {

template <class Kind>
class [[nodiscard]] LockGuard {
 public:
  using lock_type = typename Kind::lock_type;
  using state_type = typename Kind::state_type;

  // A guard made and dropped at once (`LockGuard<K>{l};`) would release at once: the
  // compiler warns about one (the class's attribute alone does not make it).
  [[nodiscard]] explicit LockGuard(lock_type& l) : l_(l) { Kind::lock(l_, state_); }
  ~LockGuard() { Kind::unlock(l_, state_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  lock_type& l_;
  [[no_unique_address]] state_type state_{};
};

// The state of a kind whose calls carry nothing from taking to releasing.
struct no_lock_state {};

}  // namespace krevo
