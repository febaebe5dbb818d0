// Kernel log messages.
#pragma once
#include <cstdarg>
#include <krevo/compiler.h>
#include <krevo/types.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

namespace krevo {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int vsprintf(char* buf, const char* fmt, va_list args);

// Whether "%pK" shows pointers: 0 always, 1 only to tasks that may read the system log
// (never in interrupt context), 2 never.
extern int kptr_restrict;

// A nested format and its argument list, printed by "%pV".
struct va_format {
  const char* fmt;
  va_list* va;
};

// Logs a message; its text may start with a level marker (KERN_*). The number of
// characters stored.
int printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args);
int vprintk_default(const char* fmt, va_list args);
// The one entry that stores a message: facility, level (LOGLEVEL_DEFAULT takes the text's
// marker or the default level; LOGLEVEL_SCHED marks a caller inside the scheduler, which
// never touches the console lock), an optional dictionary. The text bytes stored.
int vprintk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt,
                 va_list args);
int printk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt,
                ...) __printf(5, 6);
// For callers that hold scheduler locks: stores the message and leaves the console output
// to the next tick.
int printk_deferred(const char* fmt, ...) __printf(1, 2);
constexpr int LOGLEVEL_SCHED = -2;
constexpr int LOGLEVEL_DEFAULT = -1;

// The console log-level words: console level (0 = console output off), default message
// level, lowest console level, default console level.
extern int console_printk[4];
#define console_loglevel (::krevo::console_printk[0])
#define default_message_loglevel (::krevo::console_printk[1])
constexpr int CONSOLE_LOGLEVEL_QUIET = 4;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;
// Lets every message through to the consoles (unless they are switched off).
inline void console_verbose() {
  if (console_loglevel) console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

// Rendered records carry their time ("printk.time"); milliseconds to wait before storing
// each message ("printk_delay").
extern bool printk_time;
extern int printk_delay_msec;

// The shared rate limit: true when the caller may print now.
int __printk_ratelimit(const char* func);
#define printk_ratelimit() ::krevo::__printk_ratelimit(__func__)
// False when *caller_jiffies is set and no more than interval_msecs have passed since it;
// else stores the current jiffies there and returns true.
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs);

// The ring and its length.
char* log_buf_addr_get();
u32 log_buf_len_get();
// Moves the log to the buffer "log_buf_len" asked for (early: from the allocator that
// stops the system on failure).
void setup_log_buf(int early);
int log_buf_len_setup(char* str);
void log_buf_len_update(unsigned size);

// Wakes the log's readers from the next tick, if any sleep.
void wake_up_klogd();

}  // namespace krevo

// Consoles are declared with the log.
#include <krevo/console.h>

#define pr_emerg(fmt, ...) ::krevo::printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::krevo::printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::krevo::printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) ::krevo::printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::krevo::printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::krevo::printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) ::krevo::printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::krevo::printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) do { if (0) ::krevo::printk(KERN_DEBUG fmt, ##__VA_ARGS__); } while (0)
