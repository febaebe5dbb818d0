// Common kernel helpers: log, fatal errors, warnings, small arithmetic.
#pragma once
#include <krevo/compiler.h>
#include <krevo/errno.h>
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
[[noreturn]] void __bug(const char* file, int line);
void __warn(const char* file, int line, const char* fmt, ...);
// Stops this processor for good (the platform halt).
[[noreturn]] void machine_halt();
// Stops the box with a status for the boot firmware (0 after a clean halt).
[[noreturn]] void machine_stop_status(int status);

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
