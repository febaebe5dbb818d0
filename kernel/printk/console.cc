// Consoles: the list of registered output drivers, which of them are enabled and which one
// is the system console, the console lock, and the output loop that prints the log's
// records on them.
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/ctype.h>
#include <krevo/dump_stack.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/semaphore.h>
#include <krevo/smp.h>
#include <krevo/string.h>
#include <krevo/tty_ldisc.h>
#include "asm/irqflags.h"
#include "printk_internal.h"

namespace krevo {

console* console_drivers;
console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
semaphore console_sem = {{}, 1, {&console_sem.wait_list, &console_sem.wait_list}};
int nr_ext_console_drivers;
u64 console_seq;
u32 console_idx;
bool console_suspend_enabled = true;
bool ignore_loglevel;
bool keep_bootcon;

int selected_console = -1;
int preferred_console = -1;
bool console_set_on_cmdline;
console* exclusive_console;
bool console_suspended;

namespace {

int console_locked;
bool console_may_schedule;
u64 seen_seq;

// The line with its prefix, and the extended form of a record.
char text[LOG_LINE_MAX + PREFIX_MAX];
char ext_text[CONSOLE_EXT_LOG_MAX];

bool suppress_message_printing(int level) { return level >= console_loglevel && !ignore_loglevel; }

// Whether a console may print on this processor.
bool can_use_console() {
  if (cpu_online(raw_smp_processor_id())) return true;
  for (console* con = console_drivers; con; con = con->next)
    if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME)) return true;
  return false;
}

// Called with interrupts off and logbuf_lock released.
void call_console_drivers(const char* ext, size_t ext_len, const char* line, size_t len) {
  if (!console_drivers) return;
  for (console* con = console_drivers; con; con = con->next) {
    if (exclusive_console && con != exclusive_console) continue;
    if (!(con->flags & CON_ENABLED) || !con->write) continue;
    if (!cpu_online(smp_processor_id()) && !(con->flags & CON_ANYTIME)) continue;
    if (con->flags & CON_EXTENDED)
      con->write(con, ext, static_cast<unsigned>(ext_len));
    else
      con->write(con, line, static_cast<unsigned>(len));
  }
}

// Fills one command-line entry (the first: the last caller wins) and selects it.
int __add_preferred_console(const char* name, int idx, char* options) {
  console_cmdline_entry& c = console_cmdline[0];
  strlcpy(c.name, name, sizeof(c.name));
  c.index = idx;
  c.options = options;
  selected_console = 0;
  return 0;
}

int console_cpu_notify(unsigned) {
  console_lock();
  console_unlock();
  return 0;
}

}  // namespace

void console_lock() {
  down(&console_sem);
  if (console_suspended) return;
  console_locked = 1;
  console_may_schedule = true;
}

int console_trylock() {
  if (down_trylock(&console_sem)) return 0;
  if (console_suspended) {
    up(&console_sem);
    return 0;
  }
  console_locked = 1;
  console_may_schedule = false;
  return 1;
}

int is_console_locked() { return console_locked; }

void console_conditional_schedule() {
  if (console_may_schedule) cond_resched();
}

void console_unlock() {
  if (console_suspended) {
    up(&console_sem);
    return;
  }
  bool do_cond_resched = console_may_schedule;
  console_may_schedule = false;
  bool wake_klogd = false;

  for (;;) {
    if (!can_use_console()) {
      console_locked = 0;
      up(&console_sem);
      return;
    }
    unsigned long flags;
    for (;;) {
      size_t len = 0, ext_len = 0;
      local_irq_save(flags);
      raw_spin_lock(&logbuf_lock);
      if (seen_seq != log_next_seq) {
        wake_klogd = true;
        seen_seq = log_next_seq;
      }
      if (console_seq < log_first_seq) {
        len = static_cast<size_t>(sprintf(text, "** %u printk messages dropped ** ",
                                          static_cast<unsigned>(log_first_seq - console_seq)));
        console_seq = log_first_seq;
        console_idx = log_first_idx;
      }
      const log_record* msg = nullptr;
      while (console_seq != log_next_seq) {
        msg = log_from_idx(console_idx);
        if (!suppress_message_printing(msg->level())) break;
        console_idx = log_next(console_idx);
        console_seq++;
        msg = nullptr;
      }
      if (!msg) break;

      len += msg_print_text(msg, false, text + len, sizeof(text) - len);
      if (nr_ext_console_drivers) {
        ext_len = msg_print_ext_header(ext_text, sizeof(ext_text), msg, console_seq);
        ext_len += msg_print_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len, msg->dict(),
                                      msg->dict_len, msg->text(), msg->text_len);
      }
      console_idx = log_next(console_idx);
      console_seq++;
      raw_spin_unlock(&logbuf_lock);

      call_console_drivers(ext_text, ext_len, text, len);
      local_irq_restore(flags);
      if (do_cond_resched) cond_resched();
    }
    console_locked = 0;
    exclusive_console = nullptr;
    raw_spin_unlock(&logbuf_lock);
    up(&console_sem);

    // A record stored after the last look but before the release would wait for the next
    // message: look again.
    raw_spin_lock(&logbuf_lock);
    bool retry = console_seq != log_next_seq;
    raw_spin_unlock(&logbuf_lock);
    local_irq_restore(flags);
    if (!(retry && console_trylock())) break;
  }
  if (wake_klogd) wake_up_klogd();
}

void console_unblank() {
  // During an oops the lock may be held by the processor that crashed.
  if (oops_in_progress) {
    if (down_trylock(&console_sem) != 0) return;
  } else {
    down(&console_sem);
  }
  console_locked = 1;
  console_may_schedule = false;
  for (console* c = console_drivers; c; c = c->next)
    if ((c->flags & CON_ENABLED) && c->unblank) c->unblank();
  console_unlock();
}

void console_flush_on_panic() {
  // Whoever holds the lock, the records go out now, with a line still open.
  log_flush_cont();
  (void)console_trylock();
  console_may_schedule = false;
  console_unlock();
}

tty_driver* console_device(int* index) {
  tty_driver* driver = nullptr;
  console_lock();
  for (console* c = console_drivers; c; c = c->next) {
    if (!c->device) continue;
    driver = c->device(c, index);
    if (driver) break;
  }
  console_unlock();
  return driver;
}

void console_stop(console* con) {
  console_lock();
  con->flags &= ~CON_ENABLED;
  console_unlock();
}

void console_start(console* con) {
  console_lock();
  con->flags |= CON_ENABLED;
  console_unlock();
}

void suspend_console() {
  if (!console_suspend_enabled) return;
  printk("Suspending console(s) (use no_console_suspend to debug)\n");
  console_lock();
  console_suspended = true;
  up(&console_sem);
}

void resume_console() {
  if (!console_suspend_enabled) return;
  down(&console_sem);
  console_suspended = false;
  console_unlock();
}

int add_preferred_console(const char* name, int idx, char* options) {
  return __add_preferred_console(name, idx, options);
}

int console_setup(char* str) {
  char buf[sizeof(console_cmdline[0].name) + 4];  // 4 for "ttyS"
  // A bare number names a serial port.
  if (str[0] >= '0' && str[0] <= '9') {
    strcpy(buf, "ttyS");
    strncpy(buf + 4, str, sizeof(buf) - 5);
  } else {
    strncpy(buf, str, sizeof(buf) - 1);
  }
  buf[sizeof(buf) - 1] = 0;
  char* options = strchr(str, ',');
  if (options) *(options++) = 0;
  char* s;
  for (s = buf; *s; s++)
    if (isdigit(*s) || *s == ',') break;
  int idx = static_cast<int>(simple_strtoul(s, nullptr, 10));
  *s = 0;
  (void)__add_preferred_console(buf, idx, options);
  console_set_on_cmdline = true;
  return 1;
}

int keep_bootcon_setup(char*) {
  keep_bootcon = true;
  pr_info("debug: skip boot console de-registration.\n");
  return 0;
}

int ignore_loglevel_setup(char*) {
  ignore_loglevel = true;
  pr_info("debug: ignoring loglevel setting.\n");
  return 0;
}

int console_suspend_disable(char*) {
  console_suspend_enabled = false;
  return 1;
}

void register_console(console* newcon) {
  console* bcon = nullptr;
  for (console* c = console_drivers; c; c = c->next) {
    if (c == newcon) {
      WARN(1, "console '%s%d' already registered\n", c->name, c->index);
      return;
    }
  }
  // Boot consoles come before any real one.
  if (console_drivers && (newcon->flags & CON_BOOT)) {
    for (console* c = console_drivers; c; c = c->next) {
      if (!(c->flags & CON_BOOT)) {
        pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
      }
    }
  }
  if (console_drivers && (console_drivers->flags & CON_BOOT)) bcon = console_drivers;

  if (preferred_console < 0 || bcon || !console_drivers) preferred_console = selected_console;

  // No console asked for: the first that can be set up without options is it.
  if (preferred_console < 0) {
    if (newcon->index < 0) newcon->index = 0;
    if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
      newcon->flags |= CON_ENABLED;
      if (newcon->device) {
        newcon->flags |= CON_CONSDEV;
        preferred_console = 0;
      }
    }
  }

  // The consoles asked for on the command line.
  for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
    console_cmdline_entry* c = &console_cmdline[i];
    if (newcon->match && newcon->match(newcon, c->name, c->index, c->options) == 0) {
      // The driver took the entry as its own.
    } else {
      if (strcmp(c->name, newcon->name) != 0) continue;
      if (newcon->index >= 0 && newcon->index != c->index) continue;
      if (newcon->index < 0) newcon->index = static_cast<short>(c->index);
      if (newcon->setup && newcon->setup(newcon, c->options) != 0) break;
    }
    newcon->flags |= CON_ENABLED;
    if (i == selected_console) {
      newcon->flags |= CON_CONSDEV;
      preferred_console = selected_console;
    }
    break;
  }

  if (!(newcon->flags & CON_ENABLED)) return;

  // The boot console has shown what the log holds already.
  if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
    newcon->flags &= ~CON_PRINTBUFFER;

  console_lock();
  if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
    newcon->next = console_drivers;
    console_drivers = newcon;
    if (newcon->next) newcon->next->flags &= ~CON_CONSDEV;
  } else {
    newcon->next = console_drivers->next;
    console_drivers->next = newcon;
  }
  if (newcon->flags & CON_EXTENDED)
    if (!nr_ext_console_drivers++)
      pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");
  if (newcon->flags & CON_PRINTBUFFER) {
    // Replay from the syslog reader's position: what it consumed is not shown again.
    unsigned long flags;
    local_irq_save(flags);
    raw_spin_lock(&logbuf_lock);
    console_seq = syslog_seq;
    console_idx = syslog_idx;
    raw_spin_unlock(&logbuf_lock);
    local_irq_restore(flags);
    exclusive_console = newcon;
  }
  console_unlock();
  pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
          newcon->index);

  if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
    for (console* c = console_drivers; c;) {
      console* next = c->next;
      if (c->flags & CON_BOOT) (void)unregister_console(c);
      c = next;
    }
  }
}

int unregister_console(console* con) {
  pr_info("%sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name,
          con->index);
  int res = 1;
  console_lock();
  for (console** pp = &console_drivers; *pp; pp = &(*pp)->next) {
    if (*pp == con) {
      *pp = con->next;
      res = 0;
      break;
    }
  }
  if (!res && (con->flags & CON_EXTENDED)) nr_ext_console_drivers--;
  // The system console's part goes to the new head.
  if (!res && console_drivers && (con->flags & CON_CONSDEV)) console_drivers->flags |= CON_CONSDEV;
  con->flags &= ~CON_ENABLED;
  console_unlock();
  return res;
}

int printk_late_init() {
  // The hosted image hands no start-up memory back, so no boot console lives in memory
  // that is about to be freed.
  int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
  WARN_ON(ret < 0);
  ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
  WARN_ON(ret < 0);
  return 0;
}
late_initcall(printk_late_init);

void console_init() {
  // The default line discipline, before any terminal can be opened.
  n_tty_init();
  // The console set-up functions: the serial driver's console will take the early UART's
  // place.
  (void)early_serial_console_init();
}

}  // namespace krevo
