// The kernel log: the record ring's layout, wrapping and dropping, truncation, the level
// markers and continuation lines, rendering; the consoles: selection by "console=",
// registration rules, the level filter, suspension, the dropped-records notice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "kernel_memory.h"
#include "log_capture.h"
#include "host_clocks_off.h"
#include "host_errno_off.h"

#include <krevo/hrtimer.h>
#include <krevo/irq_work.h>
#include <krevo/jiffies.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/sched_clock.h>
#include <krevo/semaphore.h>
#include "../../kernel/printk/printk_internal.h"

using namespace krevo;

namespace {

// Puts the ring, the continuation line and the console state back to their start.
void reset_log() {
  unsigned long flags;
  local_irq_save(flags);
  raw_spin_lock(&logbuf_lock);
  log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 0;
  log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = 0;
  std::memset(log_buf, 0, log_buf_len);
  cont.len = 0;
  raw_spin_unlock(&logbuf_lock);
  local_irq_restore(flags);
  console_drivers = nullptr;
  std::memset(console_cmdline, 0, sizeof(console_cmdline));
  selected_console = preferred_console = -1;
  console_set_on_cmdline = false;
  exclusive_console = nullptr;
  nr_ext_console_drivers = 0;
  console_loglevel = 7;
  ignore_loglevel = false;
  keep_bootcon = false;
}

// The records from the oldest on: (level, flags, text).
struct Rec {
  int level;
  int flags;
  std::string text;
  bool operator==(const Rec&) const = default;
};
std::vector<Rec> records() {
  std::vector<Rec> out;
  u32 idx = log_first_idx;
  for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
    const log_record* m = log_from_idx(idx);
    out.push_back({m->level(), m->flags(), std::string(m->text(), m->text_len)});
    idx = log_next(idx);
  }
  return out;
}

u32 store(const std::string& text, u64 ts = 1) {
  return log_store(0, 6, LOG_NEWLINE, ts, nullptr, 0, text.data(), static_cast<u16>(text.size()));
}

KERNEL_TEST(LogRing, RecordLayoutAndSequence) {
  reset_log();
  EXPECT_EQ(log_first_seq, log_next_seq);  // empty
  const char dict[] = "SUBSYSTEM=x";
  u32 n = log_store(3, 5, LOG_PREFIX | LOG_NEWLINE, 0x0102030405060708ull, dict, sizeof(dict) - 1, "hello", 5);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(log_first_seq, 0u);
  EXPECT_EQ(log_next_seq, 1u);
  // 16 + 5 + 11 = 32: already a multiple of 8.
  const unsigned char want[] = {8, 7, 6, 5, 4, 3, 2, 1, 32, 0, 5, 0, 11, 0, 3, (5 << 5) | 6};
  EXPECT_EQ(std::memcmp(log_buf, want, sizeof(want)), 0);
  EXPECT_EQ(std::memcmp(log_buf + 16, "helloSUBSYSTEM=x", 16), 0);
  EXPECT_EQ(log_next_idx, 32u);
  // 16 + 3 = 19, padded with zeros to 24.
  std::memset(log_buf + 32, 0xAA, 24);
  (void)store("abc");
  EXPECT_EQ(log_next_idx, 56u);
  for (int i = 51; i < 56; i++) EXPECT_EQ(log_buf[i], 0) << i;
}

KERNEL_TEST(LogRing, WrapMarkerAndDroppingTheOldest) {
  reset_log();
  const u32 len = log_buf_len;
  // Records of 16 + 1000 + pad = 1016 bytes: 16 of them end at 16256, 128 bytes left.
  std::string k(1000, 'k');
  for (int i = 0; i < 16; i++) (void)store(k);
  EXPECT_EQ(log_next_idx, 16u * 1016);
  // A record of 112 bytes leaves exactly 16: it stays in place.
  (void)store(std::string(96, 'x'));
  EXPECT_EQ(log_next_idx, len - 16);
  EXPECT_EQ(log_first_seq, 0u);
  // The next one does not fit before the end: the oldest goes, a zero header marks the
  // wrap and the record lands at 0.
  (void)store("wrapped");
  const char zeros[16] = {};
  EXPECT_EQ(std::memcmp(log_buf + len - 16, zeros, 16), 0);
  EXPECT_EQ(log_first_seq, 1u);
  EXPECT_EQ(log_first_idx, 1016u);
  EXPECT_EQ(log_next_idx, 24u);
  std::vector<Rec> r = records();
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(r.back().text, "wrapped");
  EXPECT_EQ(r[15].text, std::string(96, 'x'));
  // A reader walking past the marker reaches the start.
  EXPECT_EQ(log_next(len - 16), 24u);
  // Filling on drops record after record, the clear position follows the oldest.
  for (int i = 0; i < 40; i++) (void)store(k);
  EXPECT_EQ(clear_seq, log_first_seq);
  EXPECT_EQ(log_next_seq - log_first_seq, records().size());
}

KERNEL_TEST(LogRing, TruncationToAQuarterOfTheRing) {
  reset_log();
  std::string huge(log_buf_len, 'h');
  const char dict[] = "K=V";
  u32 n = log_store(0, 4, 0, 1, dict, 3, huge.data(), static_cast<u16>(log_buf_len - 8));
  EXPECT_EQ(n, log_buf_len / 4 + 11);
  const log_record* m = log_from_idx(log_first_idx);
  EXPECT_EQ(m->dict_len, 0);
  EXPECT_EQ(std::string(m->text() + log_buf_len / 4, 11), "<truncated>");
}

KERNEL_TEST(Printk, LevelMarkersAndFormatting) {
  reset_log();
  printk("\0016word\n");
  printk("plain\n");
  printk("\001d\0013two\n");
  printk("\001xkept\n");
  printk(KERN_ERR "%s", std::string(5000, 'a').c_str());
  std::vector<Rec> r = records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], (Rec{6, LOG_PREFIX | LOG_NEWLINE, "word"}));
  EXPECT_EQ(r[1], (Rec{4, LOG_NEWLINE, "plain"}));  // the default level
  EXPECT_EQ(r[2], (Rec{3, LOG_PREFIX | LOG_NEWLINE, "two"}));
  EXPECT_EQ(r[3], (Rec{4, LOG_NEWLINE, "\001xkept"}));
  // Cut to 991 bytes by formatting, before the marker goes.
  EXPECT_EQ(r[4].text.size(), 989u);
  EXPECT_EQ(r[4].level, 3);
}

KERNEL_TEST(Printk, ContinuationLines) {
  reset_log();
  printk(KERN_INFO "first");
  EXPECT_TRUE(records().empty());  // buffered
  printk(KERN_CONT " second\n");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0], (Rec{6, LOG_PREFIX | LOG_NEWLINE, "first second"}));

  // A fragment without the marker flushes the buffered line, which has no newline.
  reset_log();
  printk(KERN_INFO "a");
  printk(KERN_INFO "b\n");
  EXPECT_EQ(records(), (std::vector<Rec>{{6, LOG_PREFIX, "a"}, {6, LOG_PREFIX | LOG_NEWLINE, "b"}}));

  // A fragment of another task flushes too.
  reset_log();
  printk(KERN_INFO "mine");
  task_struct* self = cont.owner;
  cont.owner = nullptr;
  printk(KERN_CONT "theirs\n");
  cont.owner = self;
  EXPECT_EQ(records(), (std::vector<Rec>{{6, LOG_PREFIX, "mine"}, {4, LOG_CONT | LOG_NEWLINE, "theirs"}}));

  // Longer than 992 bytes together: flushed, the new fragment buffered on its own; past
  // 793 bytes the buffer goes at once.
  reset_log();
  printk(KERN_INFO "%s", std::string(700, 'p').c_str());
  printk(KERN_CONT "%s", std::string(300, 'q').c_str());
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].text, std::string(700, 'p'));
  EXPECT_EQ(cont.len, 300u);
  printk(KERN_CONT "%s", std::string(500, 'r').c_str());
  EXPECT_EQ(cont.len, 0u);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(records()[1].text, std::string(300, 'q') + std::string(500, 'r'));
  // An empty continuation stores nothing.
  printk(KERN_CONT "");
  EXPECT_EQ(records().size(), 2u);
}

KERNEL_TEST(Printk, NmiLossNotice) {
  reset_log();
  nmi_message_lost = 3;
  int n = printk("next\n");
  EXPECT_EQ(records(), (std::vector<Rec>{{2, LOG_PREFIX | LOG_NEWLINE, "BAD LUCK: lost 3 message(s) from NMI context!"},
                                         {4, LOG_NEWLINE, "next"}}));
  EXPECT_EQ(n, static_cast<int>(std::strlen("BAD LUCK: lost 3 message(s) from NMI context!") + 4));
}

KERNEL_TEST(Render, PrefixesAndLines) {
  reset_log();
  (void)log_store(0, 4, LOG_NEWLINE, 12345678900ull, nullptr, 0, "one\ntwo", 7);
  const log_record* m = log_from_idx(0);
  char buf[128];
  size_t n = msg_print_text(m, true, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n), "<4>[   12.345678] one\n<4>[   12.345678] two\n");
  EXPECT_EQ(msg_print_text(m, true, nullptr, 0), n);
  // Only lines that fit whole, with room to spare, are emitted.
  EXPECT_EQ(msg_print_text(m, true, buf, 23), 22u);
  EXPECT_EQ(msg_print_text(m, true, buf, 22), 0u);
  printk_time = false;
  n = msg_print_text(m, false, buf, sizeof(buf));
  printk_time = true;
  EXPECT_EQ(std::string(buf, n), "one\ntwo\n");
  (void)log_store(23, 7, LOG_NEWLINE, 1, nullptr, 0, "x", 1);
  EXPECT_EQ(print_prefix(log_from_idx(log_next(0)), true, nullptr), 5u + 15);
}

// A test console recording what it printed.
struct TestConsole {
  console con{};
  std::string out;
  std::string setup_options = "(never)";
  static std::vector<TestConsole*>& all() {
    static std::vector<TestConsole*> v;
    return v;
  }
  static TestConsole* of(console* c) {
    for (TestConsole* t : all())
      if (&t->con == c) return t;
    return nullptr;
  }
  TestConsole(const char* name, short flags, short index = -1) {
    std::strncpy(con.name, name, sizeof(con.name) - 1);
    con.flags = flags;
    con.index = index;
    con.write = [](console* c, const char* s, unsigned n) { of(c)->out.append(s, n); };
    con.setup = [](console* c, char* options) {
      of(c)->setup_options = options ? options : "(none)";
      return 0;
    };
    all().push_back(this);
  }
  ~TestConsole() { std::erase(all(), this); }
  std::string text() const { return strip_log_times(out); }
};

// Test consoles live in the test arena (kernel memory that outlives a run); the set
// takes them down again.
struct ConsoleSet {
  std::vector<TestConsole*> made;
  TestConsole* make(const char* name, short flags, short index = -1) {
    void* mem = krevo_test::arena_alloc(sizeof(TestConsole), alignof(TestConsole));
    made.push_back(new (mem) TestConsole(name, flags, index));
    return made.back();
  }
  ~ConsoleSet() {
    console_drivers = nullptr;
    for (TestConsole* t : made) {
      t->~TestConsole();
      krevo_test::arena_free(t);
    }
  }
};

// The option's value stays in the test arena: the table keeps pointers into it.
void option(const char* value) {
  char* v = static_cast<char*>(krevo_test::arena_alloc(std::strlen(value) + 1, 1));
  std::strcpy(v, value);
  (void)console_setup(v);
}

KERNEL_TEST(Consoles, CommandLineSelectsAndReplays) {
  reset_log();
  ConsoleSet set;
  printk("before\n");
  syslog_seq = 0;
  option("ttyS1");
  option("ttyS0,115200");  // the last one wins
  EXPECT_STREQ(console_cmdline[0].name, "ttyS");
  EXPECT_EQ(console_cmdline[0].index, 0);
  EXPECT_STREQ(console_cmdline[0].options, "115200");
  EXPECT_EQ(console_cmdline[1].name[0], 0);
  TestConsole* serial = set.make("ttyS", CON_PRINTBUFFER);
  register_console(&serial->con);
  EXPECT_EQ(serial->con.index, 0);
  EXPECT_EQ(serial->setup_options, "115200");
  EXPECT_TRUE(serial->con.flags & CON_CONSDEV);
  EXPECT_EQ(console_drivers, &serial->con);
  EXPECT_EQ(serial->text(), "before\nconsole [ttyS0] enabled\n");
  // A console nothing asked for is not registered.
  TestConsole* other = set.make("tty", 0);
  register_console(&other->con);
  EXPECT_FALSE(other->con.flags & CON_ENABLED);
  EXPECT_EQ(serial->con.next, nullptr);
  // Twice: a warning, nothing changes.
  register_console(&serial->con);
  EXPECT_NE(serial->text().find("console 'ttyS0' already registered"), std::string::npos);
  EXPECT_EQ(serial->con.next, nullptr);
  // A boot console after a real one is refused.
  TestConsole* boot = set.make("ttyS", CON_BOOT);
  register_console(&boot->con);
  EXPECT_NE(serial->text().find("Too late to register bootconsole ttyS-1"), std::string::npos);
  EXPECT_FALSE(boot->con.flags & CON_ENABLED);
  EXPECT_EQ(unregister_console(&serial->con), 0);
  EXPECT_EQ(unregister_console(&serial->con), 1);
}

KERNEL_TEST(Consoles, ValueForms) {
  struct Case {
    const char* value;
    const char* name;
    int index;
    const char* options;
  };
  const Case cases[] = {
      {"ttyS0,115200", "ttyS", 0, "115200"}, {"0,115200", "ttyS", 0, "115200"},
      {"null", "null", 0, nullptr},          {"tty12", "tty", 12, nullptr},
      {"ttyS", "ttyS", 0, nullptr},
  };
  for (const Case& c : cases) {
    reset_log();
    option(c.value);
    EXPECT_STREQ(console_cmdline[0].name, c.name) << c.value;
    EXPECT_EQ(console_cmdline[0].index, c.index) << c.value;
    if (c.options) EXPECT_STREQ(console_cmdline[0].options, c.options) << c.value;
    else EXPECT_EQ(console_cmdline[0].options, nullptr) << c.value;
    EXPECT_EQ(selected_console, 0);
  }
  // "null" names no console: a serial console stays off.
  reset_log();
  option("ttyS0");
  option("null");
  ConsoleSet set;
  TestConsole* serial = set.make("ttyS", CON_PRINTBUFFER);
  register_console(&serial->con);
  EXPECT_FALSE(serial->con.flags & CON_ENABLED);
  EXPECT_EQ(console_drivers, nullptr);
}

KERNEL_TEST(Consoles, BootConsoleReplacedByTheRealOne) {
  reset_log();
  ConsoleSet set;
  char opts[] = "115200";
  (void)add_preferred_console("ttyS", 0, opts);
  printk("early\n");
  TestConsole* boot = set.make("ttyS", CON_BOOT | CON_PRINTBUFFER);
  register_console(&boot->con);
  EXPECT_EQ(boot->text(), "early\nbootconsole [ttyS0] enabled\n");
  TestConsole* real = set.make("ttyS", CON_PRINTBUFFER);
  register_console(&real->con);
  // The real console gets no replay: the boot console showed it all; then the boot
  // console goes.
  EXPECT_EQ(real->text(), "console [ttyS0] enabled\nbootconsole [ttyS0] disabled\n");
  EXPECT_FALSE(boot->con.flags & CON_ENABLED);
  EXPECT_EQ(console_drivers, &real->con);
  EXPECT_EQ(real->con.next, nullptr);
}

KERNEL_TEST(Consoles, LevelFilterSuspendAndDroppedNotice) {
  reset_log();
  ConsoleSet set;
  TestConsole* c = set.make("any", 0);
  register_console(&c->con);  // nothing asked for: the first console is enabled
  ASSERT_TRUE(c->con.flags & CON_ENABLED);
  c->out.clear();
  console_loglevel = 4;
  printk(KERN_WARNING "warning\n");
  printk(KERN_ERR "error\n");
  EXPECT_EQ(c->text(), "error\n");
  ignore_loglevel = true;
  printk(KERN_DEBUG "debug\n");
  ignore_loglevel = false;
  console_loglevel = 7;
  EXPECT_EQ(c->text(), "error\ndebug\n");

  c->out.clear();
  suspend_console();
  printk("held\n");
  EXPECT_EQ(c->text(), "Suspending console(s) (use no_console_suspend to debug)\n");
  resume_console();
  EXPECT_EQ(c->text(), "Suspending console(s) (use no_console_suspend to debug)\nheld\n");

  // 100 records overwritten before they were printed.
  c->out.clear();
  console_lock();
  while (static_cast<s64>(log_first_seq - console_seq) < 100) printk("filler\n");
  console_unlock();
  EXPECT_EQ(c->out.rfind("** 100 printk messages dropped ** [", 0), 0u)
      << c->text().substr(0, 80);
  EXPECT_EQ(unregister_console(&c->con), 0);
}

KERNEL_TEST(Consoles, SystemConsolePassesOnAndExtendedForm) {
  reset_log();
  ConsoleSet set;
  option("ttyS0");
  TestConsole* first = set.make("ttyS", 0);
  register_console(&first->con);
  TestConsole* ext = set.make("netcon", CON_ENABLED | CON_EXTENDED);
  register_console(&ext->con);
  EXPECT_EQ(first->con.next, &ext->con);
  EXPECT_EQ(nr_ext_console_drivers, 1);
  ext->out.clear();
  printk(KERN_INFO "a\t\\b\n");
  EXPECT_NE(ext->out.find(",-;"), std::string::npos) << ext->out;
  EXPECT_NE(ext->out.find(";a\\x09\\x5cb\n"), std::string::npos) << ext->out;
  EXPECT_EQ(ext->out.rfind("6,", 0), 0u) << ext->out;
  EXPECT_EQ(unregister_console(&first->con), 0);
  EXPECT_TRUE(ext->con.flags & CON_CONSDEV);
  EXPECT_EQ(unregister_console(&ext->con), 0);
  EXPECT_EQ(nr_ext_console_drivers, 0);
}

// Records are stamped by the scheduler clock: 0 until it runs, then the jiffies since
// start-up in 1 ms steps (the board has no tick here: jiffies are set by hand).
KERNEL_TEST(Printk, StampsComeFromTheSchedulerClock) {
  reset_log();
  auto last_stamp = [] {
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq + 1 < log_next_seq; seq++) idx = log_next(idx);
    return log_from_idx(idx)->ts_nsec;
  };
  jiffies_64 = INITIAL_JIFFIES + 5;
  printk("early\n");
  EXPECT_EQ(last_stamp(), 0u);
  sched_clock_init();
  hrtimers_init();
  sched_clock_postinit();  // on jiffies from here
  jiffies_64 = INITIAL_JIFFIES + 5 + 1234;
  printk("later\n");
  EXPECT_EQ(last_stamp(), 1239000000u);
}

KERNEL_TEST(Printk, DeferredOutputWaitsForTheTick) {
  reset_log();
  ConsoleSet set;
  TestConsole* c = set.make("any", CON_ENABLED);
  register_console(&c->con);
  c->out.clear();
  printk_deferred("from the scheduler\n");
  EXPECT_EQ(c->text(), "");
  EXPECT_EQ(records().back().text, "from the scheduler");
  irq_work_tick();
  EXPECT_EQ(c->text(), "from the scheduler\n");
  EXPECT_EQ(unregister_console(&c->con), 0);
}

KERNEL_TEST(Printk, ConsoleWaitsWhileAnotherHolderPrints) {
  reset_log();
  ConsoleSet set;
  TestConsole* c = set.make("any", CON_ENABLED);
  register_console(&c->con);
  c->out.clear();
  console_lock();
  printk("queued\n");
  EXPECT_EQ(c->text(), "");  // the holder prints for everybody
  console_unlock();
  EXPECT_EQ(c->text(), "queued\n");
  EXPECT_EQ(unregister_console(&c->con), 0);
}

}  // namespace
