// Start-up functions ("initcalls") run level by level, and the start-up option table.
//
// The order of the initcalls is the system's own and is written down in one ordered
// table per level (init/initcalls.cc); the order in which the linker or the C++ runtime
// meets the registrations below does not count. A registration only makes the function
// reachable from that table under the name `__initcall_<fn><level>`; a function that is
// registered but not listed there does not run.
#pragma once
#include <krevo/compiler.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

using initcall_t = int (*)();

// One initcall of a table: the function's name (as the blacklist sees it) and the
// registration that holds the function.
struct initcall_entry {
  const char* name;
  const initcall_t* fn;
};

// A run of table entries [begin, end).
struct initcall_span {
  const initcall_entry* begin;
  const initcall_entry* end;
};

constexpr int NR_INITCALL_LEVELS = 8;

// The early initcalls, run before the secondary processor starts; levels 0-7; the
// root-file-system records, run as the last functions of level 5. Start-up data, set up
// in init/initcalls.cc.
extern initcall_span initcall_early;
extern initcall_span initcall_levels[NR_INITCALL_LEVELS];
extern initcall_span initcall_rootfs;
extern const char* const initcall_level_names[NR_INITCALL_LEVELS];

// A start-up option: a name (with a trailing "=" when it takes a value), its handler and
// whether it belongs to the early pass. An early handler returns 0 or non-zero for a
// malformed value; a late one returns non-zero when it has taken the option.
struct obs_kernel_param {
  const char* str;
  int (*setup_func)(char* str);
  int early;
};

// The start-up option table, in order [__setup_start, __setup_end).
extern const obs_kernel_param* __setup_start;
extern const obs_kernel_param* __setup_end;

// Command lines: as the boot loader's line was assembled; the copy kept for the system's
// lifetime; the copy the main option pass takes apart; the scratch copy of each level.
extern char* saved_command_line;
extern char* static_command_line;
extern char* initcall_command_line;

// The first program's argument and environment vectors (33 strings at most each, then
// the terminating null), the program chosen by "init=" / "rdinit=", and the deferred
// error of an overflow: kind ("init" or "env") and the option.
constexpr int MAX_INIT_ARGS = 33;
constexpr int MAX_INIT_ENVS = 33;
extern const char* argv_init[MAX_INIT_ARGS + 1];
extern const char* envp_init[MAX_INIT_ENVS + 1];
extern const char* execute_command;
extern const char* ramdisk_execute_command;
extern const char* panic_later;
extern const char* panic_param;
extern int reset_devices;

extern bool initcall_debug;

// The early option pass over a scratch copy of boot_command_line; runs once.
void parse_early_param();
void parse_early_options(char* cmdline);
int do_early_param(char* param, char* val, const char* doing, void* arg);
// The main pass's handler of tokens that are no kernel parameter.
int unknown_bootoption(char* param, char* val, const char* doing, void* arg);
// The handler of the tokens after "--".
int set_init_arg(char* param, char* val, const char* doing, void* arg);
// Puts the "=" back between a token's name and value.
int repair_env_string(char* param, char* val, const char* doing, void* arg);
// Copies the line that setup_arch returns into saved_command_line and
// static_command_line, and makes initcall_command_line ready.
void setup_command_line(const char* command_line);
// The main option pass over static_command_line, then the init-argument pass behind "--".
void parse_boot_options();

// Runs one initcall; its result, or -1 when it is blacklisted.
int do_one_initcall(const initcall_entry& call);
// The names "initcall_blacklist=" gave, which do_one_initcall skips.
extern list_head blacklisted_initcalls;
bool initcall_blacklisted(const initcall_entry& call);
void do_pre_smp_initcalls();
// Makes process 1 and kthreadd, then becomes the boot processor's idle loop.
[[noreturn]] void rest_init();
void do_initcall_level(int level);
void do_initcalls();
// Asks the block layer to load the module of its default I/O scheduler.
void load_default_elevator_module();

}  // namespace krevo

#define __define_initcall(fn, level) ::krevo::initcall_t __initcall_##fn##level = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
