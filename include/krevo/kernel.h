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

[[noreturn]] void panic(const char* fmt, ...) __printf(1, 2);
// Seconds after a panic before the system restarts (0: never).
extern int panic_timeout;
[[noreturn]] void __bug(const char* file, int line);
void __warn(const char* file, int line, const char* fmt, ...);
// Taint flags (bit numbers) and whether lock-dependency checking stays reliable.
constexpr unsigned TAINT_BAD_PAGE = 5, TAINT_DIE = 7, TAINT_WARN = 9;
constexpr bool LOCKDEP_STILL_OK = true, LOCKDEP_NOW_UNRELIABLE = false;
extern unsigned long tainted_mask;
void add_taint(unsigned flag, bool lockdep_ok);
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

// Oops reports and taints.
extern int panic_on_oops;
void oops_enter();
void oops_exit();

extern int system_state;
constexpr int SYSTEM_BOOTING = 0, SYSTEM_RUNNING = 1;

}  // namespace krevo

#define BUG() ::krevo::__bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define WARN(cond, fmt, ...)                                                      \
  ({ bool __c = !!(cond); if (unlikely(__c)) ::krevo::__warn(__FILE__, __LINE__, fmt, ##__VA_ARGS__); __c; })
#define WARN_ON(cond) WARN(cond, nullptr)
#define WARN_ONCE(cond, fmt, ...)                                                 \
  ({ static bool __warned; bool __c = !!(cond);                                   \
     if (unlikely(__c) && !__warned) {                                            \
       __warned = true; ::krevo::__warn(__FILE__, __LINE__, fmt, ##__VA_ARGS__); } \
     __c; })
#define WARN_ON_ONCE(cond)                                                        \
  ({ static bool __warned; bool __c = !!(cond);                                   \
     if (unlikely(__c) && !__warned) { __warned = true; ::krevo::__warn(__FILE__, __LINE__, nullptr); } __c; })
