// Common kernel helpers: log, fatal errors, warnings, small arithmetic.
#pragma once
#include <krevo/compiler.h>
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/printk.h>
#include <krevo/types.h>

namespace krevo {

template <typename T, size_t N>
constexpr size_t ARRAY_SIZE(T (&)[N]) { return N; }

template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }
template <typename T> constexpr T ALIGN(T x, T a) { return (x + a - 1) & ~(a - 1); }
template <typename T> constexpr T DIV_ROUND_UP(T n, T d) { return (n + d - 1) / d; }

struct pt_regs;

// Stops the system: the report, the other processor stopped, the panic notifiers, then a
// restart after panic_timeout seconds (at once when negative) or, with 0, a final loop.
[[noreturn]] void panic(const char* fmt, ...) __printf(1, 2);
// Claims the panic for this processor from non-maskable context: panics when no processor
// does yet, returns when this one does, stops for good when the other one does.
void nmi_panic(pt_regs* regs, const char* msg);
[[noreturn]] void panic_smp_self_stop();
[[noreturn]] void nmi_panic_self_stop(pt_regs* regs);
// Stops the other processor once.
void crash_smp_send_stop();
// Settings: seconds after a panic before the system restarts (0: never, negative: at
// once); panic on an oops or a warning; seconds a second oops waits for the first;
// stopping the other processor after the notifiers rather than before.
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
// The processor running the panic (PANIC_CPU_INVALID: none).
constexpr int PANIC_CPU_INVALID = -1;
struct atomic_t;
extern atomic_t panic_cpu;
// The LED blinker of a panic: takes the state 0 or 1, returns the milliseconds it took.
extern long (*panic_blink)(int state);
struct atomic_notifier_head;
extern atomic_notifier_head panic_notifier_list;
[[noreturn]] void __bug(const char* file, int line);

// Warnings: the report with the caller, the message, the stack and taint flag taint.
struct warn_args {
  const char* fmt;
  va_list args;
};
void __warn(const char* file, int line, void* caller, unsigned taint, pt_regs* regs, warn_args* args);
void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...) __printf(3, 4);
void warn_slowpath_fmt_taint(const char* file, int line, unsigned taint, const char* fmt, ...)
    __printf(4, 5);
void warn_slowpath_null(const char* file, int line);

// Taint flags (bit numbers), set only, shown by print_tainted in every report; whether
// lock-dependency checking stays reliable.
constexpr unsigned TAINT_FORCED_MODULE = 1, TAINT_UNSAFE_SMP = 2, TAINT_FORCED_RMMOD = 3,
                   TAINT_MACHINE_CHECK = 4, TAINT_BAD_PAGE = 5, TAINT_USER = 6, TAINT_DIE = 7,
                   TAINT_OVERRIDDEN_ACPI_TABLE = 8, TAINT_WARN = 9, TAINT_CRAP = 10,
                   TAINT_FIRMWARE_WORKAROUND = 11, TAINT_OOT_MODULE = 12,
                   TAINT_UNSIGNED_MODULE = 13, TAINT_SOFTLOCKUP = 14, TAINT_LIVEPATCH = 15;
constexpr unsigned TAINT_FLAGS_COUNT = 16;
// "Tainted: " and one character per flag from bit 1, terminated.
constexpr unsigned TAINT_STRING_LEN = 26;
constexpr bool LOCKDEP_STILL_OK = true, LOCKDEP_NOW_UNRELIABLE = false;
extern unsigned long tainted_mask;
void add_taint(unsigned flag, bool lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint();
// Stops this processor for good (the platform halt; krevo/reboot.h).
[[noreturn]] void machine_halt();
// Stops the box with a status for the boot firmware (0 after a clean halt).
[[noreturn]] void machine_stop_status(int status);

// Allocating formatting (the result is freed with kfree, kvasprintf_const's with
// kfree_const), and the fast decimal converter.
char* kasprintf(gfp_t gfp, const char* fmt, ...) __printf(2, 3);
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list args);
int num_to_str(char* buf, int size, unsigned long long num);

// Lenient number reading and formatted scanning.
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
int vsscanf(const char* buf, const char* fmt, va_list args);
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

// Boot-option readers.
int get_option(char** str, int* pint);
char* get_options(const char* str, int nints, int* ints);
unsigned long long memparse(const char* ptr, char** retptr);
bool parse_option_str(const char* str, const char* option);

// Oops framing: the pause rule between processors, the end marker with its identifier
// (random from its first use, then one more each time).
void oops_enter();
void oops_exit();
bool oops_may_print();
void print_oops_end_marker();
// The late start-up call that makes the identifier random (the first marker does it
// otherwise).
int init_oops_id();
// Busy-waits msecs milliseconds.
void spin_msec(int msecs);
// "oops=": "panic" makes an oops panic.
int oops_setup(char* s);

extern int system_state;
constexpr int SYSTEM_BOOTING = 0, SYSTEM_RUNNING = 1;

}  // namespace krevo

#define BUG() ::krevo::__bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define WARN(cond, fmt, ...)                                                                  \
  ({ bool __c = !!(cond);                                                                     \
     if (unlikely(__c)) ::krevo::warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__);   \
     __c; })
#define WARN_ON(cond)                                                                         \
  ({ bool __c = !!(cond); if (unlikely(__c)) ::krevo::warn_slowpath_null(__FILE__, __LINE__); __c; })
#define WARN_TAINT(cond, taint, fmt, ...)                                                     \
  ({ bool __c = !!(cond);                                                                     \
     if (unlikely(__c)) ::krevo::warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, fmt, ##__VA_ARGS__); \
     __c; })
#define WARN_ONCE(cond, fmt, ...)                                                             \
  ({ static bool __warned; bool __c = !!(cond);                                               \
     if (unlikely(__c) && !__warned) {                                                        \
       __warned = true; ::krevo::warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__); } \
     __c; })
#define WARN_ON_ONCE(cond)                                                                    \
  ({ static bool __warned; bool __c = !!(cond);                                               \
     if (unlikely(__c) && !__warned) { __warned = true; ::krevo::warn_slowpath_null(__FILE__, __LINE__); } \
     __c; })
