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

int printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args);

// A console: where log text goes once it is registered.
struct console {
  char name[16];
  void (*write)(console* con, const char* s, unsigned n);
  short flags;
  short index;
  console* next;
};
constexpr short CON_PRINTBUFFER = 1, CON_ENABLED = 4, CON_BOOT = 8;

// The console log-level words: console level (0 = console output off), default message
// level, lowest console level, default console level.
extern int console_printk[4];
#define console_loglevel (::krevo::console_printk[0])
constexpr int CONSOLE_LOGLEVEL_QUIET = 4;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;
// Lets every message through to the consoles (unless they are switched off).
inline void console_verbose() {
  if (console_loglevel) console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

void register_console(console* con);
// Names the console to prefer (driver name, index, options) once it registers; 0 or a
// negative error.
int add_preferred_console(const char* name, int idx, char* options);
// The preferred consoles named so far (at most MAX_CMDLINECONSOLES).
struct console_cmdline {
  char name[16];
  int index;
  char* options;
};
constexpr int MAX_CMDLINECONSOLES = 8;
extern console_cmdline console_cmdline_table[MAX_CMDLINECONSOLES];
void unregister_console(console* con);

}  // namespace krevo

#define pr_emerg(fmt, ...) ::krevo::printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::krevo::printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::krevo::printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) ::krevo::printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::krevo::printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::krevo::printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) ::krevo::printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::krevo::printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) do { if (0) ::krevo::printk(KERN_DEBUG fmt, ##__VA_ARGS__); } while (0)
