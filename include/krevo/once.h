// Once-only execution: DO_ONCE(func, args...) runs func(args...) the first time any
// processor reaches the site, under one lock shared by all sites with interrupts off
// (func must not sleep), and then switches the site's fast path off.
#pragma once
#include <krevo/compiler.h>
#include <krevo/jump_label.h>

namespace krevo {

// Takes the once lock with interrupts saved; false (lock released) when the site has
// run already.
bool __do_once_start(bool* done, unsigned long* flags);
// Marks the site done, releases the lock and schedules the disabling of its key.
void __do_once_done(bool* done, static_key* once_key, unsigned long* flags);

}  // namespace krevo

#define DO_ONCE(func, ...)                                                       \
  ({                                                                             \
    bool ___ret = false;                                                         \
    static bool ___done = false;                                                 \
    static ::krevo::static_key ___once_key = STATIC_KEY_INIT_TRUE;               \
    if (::krevo::static_key_true(&___once_key)) {                                \
      unsigned long ___flags;                                                    \
      ___ret = ::krevo::__do_once_start(&___done, &___flags);                    \
      if (unlikely(___ret)) {                                                    \
        func(__VA_ARGS__);                                                       \
        ::krevo::__do_once_done(&___done, &___once_key, &___flags);              \
      }                                                                          \
    }                                                                            \
    ___ret;                                                                      \
  })
