// Static keys (interim: counters; no code is patched).
#include <krevo/jump_label.h>
#include <krevo/kernel.h>

namespace krevo {

bool static_key_initialized;

void jump_label_init() { static_key_initialized = true; }

namespace {
// A key used before start-up initialised static keys: warns, naming the caller.
void check_use(const char* func) {
  WARN(!static_key_initialized, "%s used before call to jump_label_init", func);
}
}  // namespace

void static_key_slow_inc(static_key* key) {
  check_use("static_key_slow_inc");
  atomic_inc(&key->enabled);
}

void static_key_slow_dec(static_key* key) {
  check_use("static_key_slow_dec");
  atomic_dec(&key->enabled);
}

}  // namespace krevo
