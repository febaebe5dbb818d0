// Kernel parameters: typed variables set by name from text (the boot command line),
// and the splitter that takes such text apart.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct module;
struct kernel_param;

// The kind accepts a bare name with no "=value".
constexpr unsigned KERNEL_PARAM_OPS_FL_NOARG = 1u << 0;
// Setting the parameter taints the kernel.
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1u << 0;

struct kernel_param_ops {
  unsigned flags;
  int (*set)(const char* val, const kernel_param* kp);
  int (*get)(char* buffer, const kernel_param* kp);
  void (*free)(void* arg);
};
static_assert(sizeof(kernel_param_ops) == 16);

struct kernel_param {
  const char* name;
  module* mod;
  const kernel_param_ops* ops;
  u16 perm;
  s8 level;
  u8 flags;
  void* arg;
};
static_assert(sizeof(kernel_param) == 20);
static_assert(__builtin_offsetof(kernel_param, perm) == 12);
static_assert(__builtin_offsetof(kernel_param, level) == 14);
static_assert(__builtin_offsetof(kernel_param, arg) == 16);

// The built-in parameter table, in order.
extern const kernel_param* const __start___param;
extern const kernel_param* const __stop___param;

extern const kernel_param_ops param_ops_bool;
[[nodiscard]] int param_set_bool(const char* val, const kernel_param* kp);
int param_get_bool(char* buffer, const kernel_param* kp);
// Signed decimal, octal or hexadecimal integers.
extern const kernel_param_ops param_ops_int;
[[nodiscard]] int param_set_int(const char* val, const kernel_param* kp);
int param_get_int(char* buffer, const kernel_param* kp);

// Names equal with "-" and "_" counting as the same character (terminators compared).
bool parameq(const char* a, const char* b);
// The first n characters of both names compare equal in the same way.
bool parameqn(const char* a, const char* b, size_t n);

using parse_unknown_fn = int (*)(char* param, char* val, const char* doing, void* arg);

// Takes args apart in place into blank-separated name[=value] arguments (double quotes
// group blanks and are removed) and sets each one that names a parameter of params whose
// level lies in [min_level, max_level]; every other one goes to unknown (-ENOENT when
// there is none). Returns nullptr when all went well, the text after a lone "--" when it
// stopped there with no failure before, or else the last failure as an error pointer.
char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                 s16 min_level, s16 max_level, void* arg, parse_unknown_fn unknown);

}  // namespace krevo
