// Consoles: the drivers that show kernel messages as they are logged, which of them are
// enabled and which one is the system console, and the console lock.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct tty_driver;

// One registered output driver; the driver owns the record.
struct console {
  char name[16]{};
  // Prints bytes; called with local interrupts disabled.
  void (*write)(console* con, const char* s, unsigned n) = nullptr;
  int (*read)(console* con, char* s, unsigned n) = nullptr;
  // The terminal driver behind the console and its index, or none.
  tty_driver* (*device)(console* con, int* index) = nullptr;
  void (*unblank)() = nullptr;
  // 0 when the console can be used with these options.
  int (*setup)(console* con, char* options) = nullptr;
  // 0 when the console accepts this "console=" entry.
  int (*match)(console* con, char* name, int idx, char* options) = nullptr;
  short flags = 0;
  short index = 0;  // -1: any index, taken from the command line
  int cflag = 0;
  void* data = nullptr;
  console* next = nullptr;
};

constexpr short CON_PRINTBUFFER = 1;  // replay the log already stored when registered
constexpr short CON_CONSDEV = 2;      // the system console (/dev/console)
constexpr short CON_ENABLED = 4;
constexpr short CON_BOOT = 8;      // a boot console, to be replaced by a real one
constexpr short CON_ANYTIME = 16;  // may print on a processor that is not online yet
constexpr short CON_BRL = 32;
constexpr short CON_EXTENDED = 64;  // wants the extended record format

// A console asked for on the command line (or by the platform).
struct console_cmdline_entry {
  char name[16];
  int index;
  char* options;  // the text after the first comma, or none
};
constexpr int MAX_CMDLINECONSOLES = 8;
// The consoles asked for; an entry with an empty name ends the table.
extern console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];

// The registered consoles; the system console is at the head.
extern console* console_drivers;

void register_console(console* con);
// 0 when the console was in the list, 1 when it was not.
int unregister_console(console* con);
// Names the console to prefer (driver name, index, options); 0.
int add_preferred_console(const char* name, int idx, char* options);
// The terminal driver of the first console that has one, and its index.
tty_driver* console_device(int* index);
void console_stop(console* con);
void console_start(console* con);

// The console lock.
void console_lock();
// 1 when the lock was taken and consoles are not suspended, else 0.
[[nodiscard]] int console_trylock();
// Prints every pending record, releases the lock and wakes readers.
void console_unlock();
int is_console_locked();
void console_conditional_schedule();

void console_unblank();
void suspend_console();
void resume_console();
// Pushes every pending record out whatever the lock state.
void console_flush_on_panic();

// Whether system sleep suspends console output; print every record whatever its level;
// never remove boot consoles automatically.
extern bool console_suspend_enabled;
extern bool ignore_loglevel;
extern bool keep_bootcon;

// Start-up: the console set-up functions; from here log output reaches consoles.
void console_init();
// The platform's early serial console (the boot loader's UART), registered as the boot
// console "ttyS" by console_init until the serial driver takes its place.
int early_serial_console_init();

// The start-up options of the consoles.
int console_setup(char* str);
int keep_bootcon_setup(char* str);
int ignore_loglevel_setup(char* str);
int console_suspend_disable(char* str);
// The late initcall: removes boot consoles that live in start-up memory.
int printk_late_init();

}  // namespace krevo
