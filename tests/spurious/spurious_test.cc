// The unhandled-interrupt detector: a window of 100,000 events disables a line only with
// more than 99,900 unhandled ones close together, threaded lines are judged by their
// threads' answers one event late, bogus results are reported without disabling, and
// "noirqdebug" turns it all off.
#include <gtest/gtest.h>

#include <string>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/timer.h>
#include "../../kernel/irq/internals.h"

using namespace krevo;

namespace {

constexpr unsigned kLine = 20;

irqreturn_t nobody(int, void*) { return IRQ_NONE; }

irq_desc* line() {
  early_irq_init();
  irq_set_chip_and_handler(kLine, &dummy_irq_chip, handle_simple_irq);
  EXPECT_EQ(request_irq(kLine, nobody, IRQ_REQ_SHARED, "stuck", reinterpret_cast<void*>(1)), 0);
  irq_desc* desc = irq_to_desc(kLine);
  return desc;
}

void feed(irq_desc* desc, unsigned n, irqreturn_t ret, unsigned long step = 0) {
  for (unsigned i = 0; i < n; i++) {
    if (step) jiffies_64 = jiffies_64 + step;
    note_interrupt(desc, ret);
  }
}

bool disabled(irq_desc* desc) { return desc->core_state & IRQS_SPURIOUS_OFF; }

KERNEL_TEST(Spurious, DisabledAfterAWindowOfMoreThan99900Unhandled) {
  init_timers();
  {
    irq_desc* desc = line();
    feed(desc, 100, IRQ_HANDLED);
    feed(desc, 99900, IRQ_NONE);
    EXPECT_EQ(desc->event_count, 0u) << "the window closed";
    EXPECT_FALSE(disabled(desc)) << "99,900 are not enough";
    free_irq(kLine, reinterpret_cast<void*>(1));
  }
  {
    LogCapture log;
    irq_desc* desc = line();
    unsigned depth = desc->disable_depth;
    feed(desc, 99, IRQ_HANDLED);
    feed(desc, 99900, IRQ_NONE);
    EXPECT_FALSE(disabled(desc));
    feed(desc, 1, IRQ_NONE);
    EXPECT_TRUE(disabled(desc));
    EXPECT_EQ(desc->disable_depth, depth + 1);
    EXPECT_NE(log.text().find("irq 20: nobody cared (try booting with the \"irqpoll\" option)\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Disabling IRQ #20\n"), std::string::npos);
    free_irq(kLine, reinterpret_cast<void*>(1));
  }
  // Gaps of more than 100 jiffies restart the count at 1 every time.
  {
    irq_desc* desc = line();
    feed(desc, 100000, IRQ_NONE, 101);
    EXPECT_FALSE(disabled(desc));
    EXPECT_EQ(desc->unhandled_count, 0u);
    free_irq(kLine, reinterpret_cast<void*>(1));
  }
}

KERNEL_TEST(Spurious, BogusResultsAreReportedAtMost100Times) {
  init_timers();
  LogCapture log;
  irq_desc* desc = line();
  feed(desc, 100001, static_cast<irqreturn_t>(4));
  EXPECT_FALSE(disabled(desc));
  size_t reports = 0;
  for (size_t at = 0; (at = log.text().find("irq event 20: bogus return value 4\n", at)) != std::string::npos; at++)
    reports++;
  EXPECT_EQ(reports, 100u);
  free_irq(kLine, reinterpret_cast<void*>(1));
}

KERNEL_TEST(Spurious, ThreadedLinesAreJudgedOneEventLate) {
  init_timers();
  irq_desc* desc = line();
  note_interrupt(desc, IRQ_WAKE_THREAD);
  EXPECT_EQ(desc->threads_handled_seen, 0x80000000u) << "deferred";
  EXPECT_EQ(desc->unhandled_count, 0u);
  atomic_inc(&desc->threads_handled);  // a thread run handled it
  note_interrupt(desc, IRQ_WAKE_THREAD);
  EXPECT_EQ(desc->unhandled_count, 0u);
  note_interrupt(desc, IRQ_WAKE_THREAD);  // no thread run since
  EXPECT_EQ(desc->unhandled_count, 1u);
  note_interrupt(desc, static_cast<irqreturn_t>(IRQ_HANDLED | IRQ_WAKE_THREAD));
  EXPECT_EQ(desc->threads_handled_seen & 0x80000000u, 0u);
  free_irq(kLine, reinterpret_cast<void*>(1));
}

KERNEL_TEST(Spurious, NoirqdebugSkipsTheDetector) {
  init_timers();
  LogCapture log;
  char opt[] = "";
  EXPECT_EQ(noirqdebug_setup(opt), 1);
  EXPECT_NE(log.text().find("IRQ lockup detection disabled\n"), std::string::npos);
  irq_desc* desc = line();
  for (int i = 0; i < 3; i++) (void)handle_irq_event_percpu(desc);
  EXPECT_EQ(desc->event_count, 0u);
  noirqdebug = false;
  (void)handle_irq_event_percpu(desc);
  EXPECT_EQ(desc->event_count, 1u);
  EXPECT_EQ(desc->unhandled_count, 1u);
  free_irq(kLine, reinterpret_cast<void*>(1));
}

}  // namespace
