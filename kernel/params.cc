// Kernel parameters: the built-in table, the boolean kind and the command-line splitter.
#include <krevo/moduleparam.h>
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/string.h>
#include <krevo/workqueue.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

const kernel_param builtin_params[] = {
    {"initcall_debug", nullptr, &param_ops_bool, 0644, -1, 0, &initcall_debug},
    {"printk.ignore_loglevel", nullptr, &param_ops_bool, 0644, -1, 0, &ignore_loglevel},
    {"printk.time", nullptr, &param_ops_bool, 0644, -1, 0, &printk_time},
    {"printk.console_suspend", nullptr, &param_ops_bool, 0644, -1, 0, &console_suspend_enabled},
    {"panic", nullptr, &param_ops_int, 0644, -1, 0, &panic_timeout},
    {"panic_on_warn", nullptr, &param_ops_int, 0644, -1, 0, &panic_on_warn},
    {"pause_on_oops", nullptr, &param_ops_int, 0644, -1, 0, &pause_on_oops},
    {"crash_kexec_post_notifiers", nullptr, &param_ops_bool, 0644, -1, 0, &crash_kexec_post_notifiers},
    {"workqueue.debug_force_rr_cpu", nullptr, &param_ops_bool, 0644, -1, 0, &wq_debug_force_rr_cpu},
    {"workqueue.power_efficient", nullptr, &param_ops_bool, 0444, -1, 0, &wq_power_efficient},
    {"workqueue.disable_numa", nullptr, &param_ops_bool, 0444, -1, 0, &wq_disable_numa},
};

char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Cuts the next argument out of args; returns where the one after it starts.
char* next_arg(char* args, char** param, char** val) {
  unsigned i, equals = 0;
  bool in_quote = false, quoted = false;
  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  for (i = 0; args[i]; i++) {
    if (isspace(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  if (!equals) {
    *val = nullptr;
  } else {
    args[equals] = '\0';
    *val = args + equals + 1;
    if (**val == '"') {
      (*val)++;
      if (args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  // args[-1] is the opening quote itself when it was the whole argument.
  if (quoted && args[i - 1] == '"') args[i - 1] = '\0';
  char* next = args + i;
  if (args[i]) {
    args[i] = '\0';
    next = args + i + 1;
  }
  return skip_spaces(next);
}

int parse_one(char* param, char* val, const char* doing, const kernel_param* params,
              unsigned num, s16 min_level, s16 max_level, void* arg, parse_unknown_fn unknown) {
  for (unsigned i = 0; i < num; i++) {
    const kernel_param& kp = params[i];
    if (!parameq(param, kp.name)) continue;
    if (kp.level < min_level || kp.level > max_level) return 0;
    if (!val && !(kp.ops->flags & KERNEL_PARAM_OPS_FL_NOARG)) return -EINVAL;
    if (kp.flags & KERNEL_PARAM_FL_UNSAFE)
      pr_warn("Setting dangerous option %s - tainting kernel\n", param);
    return kp.ops->set(val, &kp);
  }
  if (unknown) return unknown(param, val, doing, arg);
  return -ENOENT;
}

}  // namespace

const kernel_param* const __start___param = builtin_params;
const kernel_param* const __stop___param = builtin_params + ARRAY_SIZE(builtin_params);

int param_set_bool(const char* val, const kernel_param* kp) {
  if (!val) val = "1";
  return kstrtobool(val, static_cast<bool*>(kp->arg));
}

int param_get_bool(char* buffer, const kernel_param* kp) {
  return sprintf(buffer, "%c", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}

const kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
                                         param_get_bool, nullptr};

int param_set_int(const char* val, const kernel_param* kp) {
  if (!val) return -EINVAL;
  return kstrtoint(val, 0, static_cast<int*>(kp->arg));
}

int param_get_int(char* buffer, const kernel_param* kp) {
  return sprintf(buffer, "%i", *static_cast<int*>(kp->arg));
}

const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

bool parameqn(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
  return true;
}

bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                 s16 min_level, s16 max_level, void* arg, parse_unknown_fn unknown) {
  char* err = nullptr;
  args = skip_spaces(args);
  while (*args) {
    char *param, *val;
    args = next_arg(args, &param, &val);
    if (!val && !strcmp(param, "--")) return err ? err : args;
    bool irq_was_disabled = irqs_disabled();
    int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
    if (irq_was_disabled && !irqs_disabled())
      pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
    switch (ret) {
      case 0:
        continue;
      case -ENOENT:
        pr_err("%s: Unknown parameter `%s'\n", doing, param);
        break;
      case -ENOSPC:
        pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
        break;
      default:
        pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
        break;
    }
    err = ERR_PTR<char>(ret);
  }
  return err;
}

}  // namespace krevo
