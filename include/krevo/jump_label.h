// Static keys (interim: a counter tested on the fast path; code patching comes with the
// jump-label support).
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>

namespace krevo {

struct static_key {
  atomic_t enabled;
};

#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0)}

// Set once start-up has initialised static keys.
extern bool static_key_initialized;
void jump_label_init();

inline bool static_key_enabled(const static_key* key) { return atomic_read(&key->enabled) > 0; }
inline bool static_key_true(const static_key* key) { return likely(static_key_enabled(key)); }
inline bool static_key_false(const static_key* key) { return unlikely(static_key_enabled(key)); }

void static_key_slow_inc(static_key* key);
// Drops a reference; the key is disabled when its count reaches 0.
void static_key_slow_dec(static_key* key);

}  // namespace krevo
