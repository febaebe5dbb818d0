// The interrupt core: descriptors and number allocation, the flow handlers on a test
// chip whose lines are level-1 sources driven through the board's interrupt inputs on
// both processors (level, edge, end-of-interrupt, shared and per-CPU lines), requesting
// and freeing, and domains.
#include <gtest/gtest.h>

#include <string>

#include "krevo_test.h"
#include "log_capture.h"
#include "sim/devices.h"
#include "sim/intc.h"
#include "host_errno_off.h"

#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/irqdesc.h>
#include <krevo/irqdomain.h>
#include <krevo/percpu.h>
#include <krevo/preempt.h>
#include <krevo/radix-tree.h>
#include "asm/brcmstb/irq.h"
#include "asm/hosted.h"
#include "asm/irq.h"
#include "asm/mipsregs.h"
#include "asm/page.h"

using namespace krevo;

namespace {

constexpr u32 L1_PHYS[2] = {0x10411400, 0x10411600};
sim::Intc* intc;

u32 bit_of(unsigned n) { return 1u << ((n - 1) % 32); }
u32 word_of(unsigned n) { return 4 * ((n - 1) / 32); }
bool unmasked(unsigned thread, unsigned n) {
  return !(hw_io_read(L1_PHYS[thread] + L1_MASK_STATUS + word_of(n), 4) & bit_of(n));
}
void l1_write(unsigned thread, u32 reg, unsigned n) {
  hw_io_write(L1_PHYS[thread] + reg + word_of(n), 4, bit_of(n));
}

// The test chip: its lines are level-1 sources. An edge line latches its edge until the
// acknowledge clears it; a level line follows its device. Ordinary lines are unmasked on
// both threads, so both processors see an event; a per-CPU line only on the thread that
// unmasks it.
struct TestLine {
  bool edge, percpu;
  int acks, masks, unmasks, eois, retriggers, set_types;
  unsigned last_type;
};
TestLine lines[NR_IRQS];

TestLine& line_of(irq_data* d) { return lines[d->irq]; }
void t_mask(irq_data* d) {
  line_of(d).masks++;
  for (unsigned t = 0; t < 2; t++)
    if (!line_of(d).percpu || t == smp_processor_id()) l1_write(t, L1_MASK_SET, d->irq);
}
void t_unmask(irq_data* d) {
  line_of(d).unmasks++;
  for (unsigned t = 0; t < 2; t++)
    if (!line_of(d).percpu || t == smp_processor_id()) l1_write(t, L1_MASK_CLEAR, d->irq);
}
void t_ack(irq_data* d) {
  line_of(d).acks++;
  if (line_of(d).edge) intc->set_source(d->irq, false);
}
void t_eoi(irq_data* d) { line_of(d).eois++; }
int t_retrigger(irq_data* d) {
  line_of(d).retriggers++;
  intc->set_source(d->irq, true);
  return 0;
}
int t_set_type(irq_data* d, unsigned type) {
  line_of(d).set_types++;
  line_of(d).last_type = type;
  return 0;
}
// A chip that programs the type on its own and reports it (level low, whatever asked).
int t_set_type_nocopy(irq_data* d, unsigned) {
  d->common->state = (d->common->state & ~IRQST_TRIGGER_MASK) | IRQ_TYPE_LEVEL_LOW;
  return CHIP_SET_OK_NOCOPY;
}

irq_chip test_chip = {.name = "test",
                      .ack = t_ack,
                      .mask = t_mask,
                      .unmask = t_unmask,
                      .eoi = t_eoi,
                      .set_type = t_set_type};
irq_chip test_chip_rt = {.name = "test-rt",
                         .ack = t_ack,
                         .mask = t_mask,
                         .unmask = t_unmask,
                         .eoi = t_eoi,
                         .retrigger = t_retrigger};
irq_chip test_chip_eoi_if_handled = {
    .name = "test-eih", .mask = t_mask, .unmask = t_unmask, .eoi = t_eoi,
    .flags = CHIP_EOI_IF_HANDLED};
irq_chip test_chip_nocopy = {.name = "test-nc", .mask = t_mask, .unmask = t_unmask,
                             .set_type = t_set_type_nocopy};

// The processor's side: every pending source of this thread's block enters do_IRQ.
void serve() {
  unsigned t = smp_processor_id();
  for (unsigned w = 0; w < 3; w++) {
    u32 pending = hw_io_read(L1_PHYS[t] + L1_STATUS + 4 * w, 4) &
                  ~hw_io_read(L1_PHYS[t] + L1_MASK_STATUS + 4 * w, 4);
    for (unsigned b = 0; b < 32; b++)
      if (pending & (1u << b)) do_IRQ(32 * w + b + 1);
  }
}

// What the handlers saw.
int calls[NR_CPUS];
int runs[NR_IRQS];  // handler runs per line
int last_cpu;
bool masked_in_handler;

irqreturn_t count(int irq, void*) {
  calls[smp_processor_id()]++;
  runs[irq]++;
  last_cpu = static_cast<int>(smp_processor_id());
  masked_in_handler = irqd_irq_masked(irq_get_irq_data(static_cast<unsigned>(irq)));
  if (!lines[irq].edge) intc->set_source(static_cast<unsigned>(irq), false);
  return IRQ_HANDLED;
}

// A board with the platform's interrupt set-up, CPU 1 online, and test lines 10-15.
class FlowBoard {
 public:
  FlowBoard() {
    intc = &sim::l1_intc(env_.board());
    for (TestLine& l : lines) l = {};
    for (int& c : calls) c = 0;
    for (int& r : runs) r = 0;
    set_cpu_online(1, true);
    env_.run([] {
      early_irq_init();
      init_IRQ();
      radix_tree_init();
    });
  }
  ~FlowBoard() {
    env_.run([] {
      for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        free_pages(irq_stack[cpu], THREAD_SHIFT - PAGE_SHIFT);
        irq_stack[cpu] = 0;
      }
    });
    set_cpu_online(1, false);
  }
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

void set_line(unsigned n, irq_chip* chip, irq_flow_handler_t flow, bool edge) {
  lines[n].edge = edge;
  irq_set_chip_and_handler(n, chip, flow);
}

// A snapshot of what a failed request must leave as it was.
struct LineState {
  unsigned long settings;
  u32 state, core_state;
  unsigned depth, nr_actions;
  irq_action* actions;
  bool operator==(const LineState&) const = default;
};
LineState state_of(unsigned n) {
  irq_desc* d = irq_to_desc(n);
  return {d->settings, d->irq_common.state, d->core_state, d->disable_depth, d->nr_actions,
          d->actions};
}

#define FLOW_TEST(suite, name) KERNEL_TEST_ON(FlowBoard, suite, name)

FLOW_TEST(IrqDesc, StartUpDefaultsAndEntry) {
  LogCapture log;
  early_irq_init();
  EXPECT_NE(log.text().find("NR_IRQS:160\n"), std::string::npos);
  irq_desc* d = irq_to_desc(5);
  EXPECT_EQ(d->irq_data.chip, &no_irq_chip);
  EXPECT_EQ(d->flow_handler, handle_bad_irq);
  EXPECT_EQ(d->disable_depth, 1u);
  EXPECT_TRUE(d->irq_common.state & IRQST_DISABLED);
  EXPECT_EQ(d->irq_data.common, &d->irq_common);
  EXPECT_EQ(irq_to_desc(NR_IRQS), nullptr);
  EXPECT_EQ(generic_handle_irq(NR_IRQS), -EINVAL);
  EXPECT_EQ(kstat_irqs(NR_IRQS), 0u);
  // An event on a line nobody set up: the dump, the count, the platform's report.
  log.clear();
  do_IRQ(5);
  EXPECT_NE(log.text().find("irq 5, desc: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("->handle_irq():  "), std::string::npos);
  EXPECT_NE(log.text().find("unexpected IRQ # 5\n"), std::string::npos);
  EXPECT_EQ(kstat_irqs_cpu(5, 0), 1u);
  EXPECT_EQ(preempt_count() & HARDIRQ_MASK, 0);
}

FLOW_TEST(IrqDesc, NumberAllocation) {
  early_irq_init();  // every number free
  struct Case {
    int irq;
    unsigned from, cnt;
    int want;
  } cases[] = {
      {-1, 0, 1, 0},          // number 0 is allocatable
      {-1, 0, 2, 1},          // the next free run
      {-1, 0, 0, -EINVAL},    // no count
      {5, 6, 1, -EINVAL},     // lowest number above the wanted one
      {1, 1, 1, -EEXIST},     // taken
      {158, 0, 3, -EEXIST},   // would pass 159
      {-1, 150, 20, -ENOMEM}, // no room below 160
      {158, 0, 2, 158},
  };
  for (const Case& c : cases)
    EXPECT_EQ(__irq_alloc_descs(c.irq, c.from, c.cnt, 0, nullptr, nullptr), c.want) << c.irq;
  EXPECT_EQ(irq_get_next_irq(3), 158u);
  EXPECT_EQ(irq_get_next_irq(160), nr_irqs);
  // Freeing resets the descriptor but leaves its actions; a range past 159 is ignored.
  irq_action a{};
  irq_to_desc(158)->actions = &a;
  irq_to_desc(158)->disable_depth = 0;
  irq_free_descs(158, 3);
  EXPECT_EQ(irq_get_next_irq(3), 158u);
  irq_free_descs(158, 2);
  EXPECT_EQ(irq_get_next_irq(3), nr_irqs);
  EXPECT_EQ(irq_to_desc(158)->disable_depth, 1u);
  EXPECT_EQ(irq_to_desc(158)->actions, &a);
  irq_to_desc(158)->actions = nullptr;
}

FLOW_TEST(IrqDesc, AffinityOption) {
  struct Case {
    const char* text;
    unsigned long want;
  } cases[] = {{"1", 3}, {"", 1}, {"x", 1}, {"0", 1}};
  for (const Case& c : cases) {
    krevo_test::kstring s = krevo_test::kstr(c.text);
    EXPECT_EQ(irq_affinity_setup(s.data()), 1);
    EXPECT_EQ(irq_default_affinity.bits[0], c.want) << c.text;
  }
  init_IRQ();  // the platform steers new lines to CPU 0
  EXPECT_EQ(irq_default_affinity.bits[0], 1ul);
}

// Shared handlers: only the device that raised the line says it handled it.
bool dev_up[2];
irqreturn_t shared_dev(int irq, void* cookie) {
  int i = *static_cast<int*>(cookie);
  if (!dev_up[i]) return IRQ_NONE;
  dev_up[i] = false;
  calls[smp_processor_id()]++;
  if (!dev_up[0] && !dev_up[1]) intc->set_source(static_cast<unsigned>(irq), false);
  return IRQ_HANDLED;
}
int wake_calls;
irqreturn_t wants_thread(int, void*) {
  wake_calls++;
  return IRQ_WAKE_THREAD;
}

TEST(IrqFlow, SharedLevelLineOnBothCpus) {
  FlowBoard b;
  static int ids[2] = {0, 1};
  b.env().run([] {
    set_line(11, &test_chip, handle_level_irq, false);
    ASSERT_EQ(request_irq(11, shared_dev, IRQ_REQ_SHARED, "a", &ids[0]), 0);
    ASSERT_EQ(request_irq(11, shared_dev, IRQ_REQ_SHARED, "b", &ids[1]), 0);
    EXPECT_TRUE(unmasked(0, 11) && unmasked(1, 11));
    dev_up[1] = true;
    intc->line(11)(true);
  });
  for (unsigned cpu : {1u, 0u}) {
    b.env().run_on(cpu, [cpu] {
      serve();
      EXPECT_EQ(calls[cpu], 1);
      EXPECT_EQ(kstat_irqs_cpu(11, cpu), 1u);
      EXPECT_TRUE(unmasked(0, 11) && unmasked(1, 11));  // unmasked after the handlers
      dev_up[0] = true;
      intc->line(11)(true);
    });
  }
  b.env().run([] {
    EXPECT_EQ(lines[11].masks, 2);  // mask and acknowledge before each chain
    EXPECT_EQ(lines[11].acks, 2);
    // A line whose handler asks for a thread it does not have: warned once per action, and
    // the result still says so.
    dev_up[0] = false;
    intc->set_source(11, false);
    ASSERT_EQ(request_irq(11, wants_thread, IRQ_REQ_SHARED, "w", &wake_calls), 0);
    LogCapture log;
    irq_desc* d = irq_to_desc(11);
    unsigned flags = 0;
    EXPECT_EQ(__handle_irq_event_percpu(d, &flags), IRQ_WAKE_THREAD);
    EXPECT_EQ(__handle_irq_event_percpu(d, &flags), IRQ_WAKE_THREAD);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(wake_calls, 2);
    pr_cont("\n");  // the warning has no line end of its own
    const std::string w = "IRQ 11 device w returned IRQ_WAKE_THREAD but no thread function available.";
    size_t at = log.text().find(w);
    EXPECT_NE(at, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(w, at + 1), std::string::npos);
    free_irq(11, &wake_calls);
    free_irq(11, &ids[0]);
    free_irq(11, &ids[1]);
  });
}

// An edge that comes while CPU 0 runs the handlers reaches CPU 1, which finds the line in
// progress: it masks and acknowledges it and marks it pending, and CPU 0 runs the chain
// once more.
int in_handler, cpu1_done;
irqreturn_t slow_edge(int irq, void*) {
  calls[smp_processor_id()]++;
  if (calls[0] == 1) {
    intc->set_source(static_cast<unsigned>(irq), true);  // a new edge
    __atomic_store_n(&in_handler, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&cpu1_done, __ATOMIC_SEQ_CST)) cpu_relax();
  }
  return IRQ_HANDLED;
}

TEST(IrqFlow, EdgeDuringHandlersRunsTheChainAgain) {
  FlowBoard b;
  in_handler = cpu1_done = 0;
  b.env().run([] {
    set_line(10, &test_chip, handle_edge_irq, true);
    ASSERT_EQ(request_irq(10, slow_edge, 0, "edge", nullptr), 0);
    intc->line(10)(true);
  });
  b.env().run_both([] { serve(); },
                   [] {
                     while (!__atomic_load_n(&in_handler, __ATOMIC_SEQ_CST)) cpu_relax();
                     serve();
                     EXPECT_TRUE(irq_to_desc(10)->core_state & IRQS_PENDING);
                     EXPECT_FALSE(unmasked(0, 10) || unmasked(1, 10));
                     __atomic_store_n(&cpu1_done, 1, __ATOMIC_SEQ_CST);
                   });
  b.env().run([] {
    EXPECT_EQ(calls[0], 2);
    EXPECT_EQ(calls[1], 0);
    EXPECT_EQ(kstat_irqs_cpu(10, 0), 1u);
    EXPECT_EQ(kstat_irqs_cpu(10, 1), 0u);
    EXPECT_EQ(lines[10].acks, 2);  // CPU 0's acknowledge and CPU 1's mask-and-acknowledge
    EXPECT_FALSE(irq_to_desc(10)->core_state & IRQS_PENDING);
    EXPECT_TRUE(unmasked(0, 10) && unmasked(1, 10));
    EXPECT_FALSE(intc->source(10));
    free_irq(10, nullptr);
  });
}

// A disabled line stays unmasked until an event comes (lazy disable); the event masks it
// and is kept pending. Enabling a level line clears that (the level is still there); an
// edge line asks the chip to raise it again, once, and without a retrigger operation the
// edge stays lost.
FLOW_TEST(IrqFlow, LazyDisableAndReplay) {
  set_line(11, &test_chip, handle_level_irq, false);
  set_line(12, &test_chip_rt, handle_edge_irq, true);
  set_line(10, &test_chip, handle_edge_irq, true);
  ASSERT_EQ(irq_set_irq_type(11, IRQ_TYPE_LEVEL_HIGH), 0);
  EXPECT_TRUE(irq_to_desc(11)->settings & IRQ_LEVEL);
  for (unsigned n : {10u, 11u, 12u}) {
    ASSERT_EQ(request_irq(n, count, 0, "t", nullptr), 0);
    disable_irq(n);
    EXPECT_TRUE(unmasked(0, n)) << n;
    intc->line(n)(true);
    serve();
    EXPECT_EQ(runs[n], 0) << n;
    EXPECT_FALSE(unmasked(0, n)) << n;
    EXPECT_TRUE(irq_to_desc(n)->core_state & IRQS_PENDING) << n;
    enable_irq(n);
    EXPECT_TRUE(unmasked(0, n)) << n;
    EXPECT_FALSE(irq_to_desc(n)->core_state & IRQS_PENDING) << n;
  }
  EXPECT_FALSE(irq_to_desc(11)->core_state & IRQS_REPLAY);  // level: no replay
  EXPECT_TRUE(irq_to_desc(10)->core_state & IRQS_REPLAY);
  EXPECT_TRUE(irq_to_desc(12)->core_state & IRQS_REPLAY);
  EXPECT_EQ(lines[12].retriggers, 1);
  disable_irq(12);
  enable_irq(12);
  EXPECT_EQ(lines[12].retriggers, 1);  // nothing pending: no second replay
  serve();
  // The level source and the replayed edge run; the edge without retrigger is lost.
  EXPECT_EQ(runs[11], 1);
  EXPECT_EQ(runs[12], 1);
  EXPECT_EQ(runs[10], 0);
  EXPECT_FALSE(irq_to_desc(12)->core_state & IRQS_REPLAY);
  EXPECT_TRUE(irq_to_desc(10)->core_state & IRQS_REPLAY);
  for (unsigned n : {10u, 11u, 12u}) free_irq(n, nullptr);
}

FLOW_TEST(IrqFlow, FastEoiAndOneshot) {
  // No handler: pending, masked, and the end of interrupt unless only handled events get it.
  set_line(13, &test_chip, handle_fasteoi_irq, false);
  set_line(14, &test_chip_eoi_if_handled, handle_fasteoi_irq, false);
  EXPECT_EQ(generic_handle_irq(13), 0);
  EXPECT_EQ(generic_handle_irq(14), 0);
  for (unsigned n : {13u, 14u}) {
    EXPECT_TRUE(irq_to_desc(n)->core_state & IRQS_PENDING);
    EXPECT_TRUE(irq_to_desc(n)->irq_common.state & IRQST_MASKED);
  }
  EXPECT_EQ(lines[13].eois, 1);
  EXPECT_EQ(lines[14].eois, 0);
  // A oneshot line is masked while its primary handlers run, then ends and is unmasked.
  ASSERT_EQ(request_irq(13, count, IRQ_REQ_ONESHOT, "one", nullptr), 0);
  EXPECT_TRUE(irq_to_desc(13)->core_state & IRQS_ONESHOT_MODE);
  EXPECT_EQ(irq_to_desc(13)->actions->thread_mask, 1ul);
  intc->line(13)(true);
  serve();
  EXPECT_EQ(calls[0], 1);
  EXPECT_TRUE(masked_in_handler);
  EXPECT_TRUE(unmasked(0, 13));
  EXPECT_EQ(lines[13].eois, 2);
  // Not oneshot: the line stays unmasked around the handlers.
  ASSERT_EQ(request_irq(14, count, 0, "two", nullptr), 0);
  intc->line(14)(true);
  serve();
  EXPECT_FALSE(masked_in_handler);
  EXPECT_EQ(lines[14].eois, 1);
  free_irq(13, nullptr);
  free_irq(14, nullptr);
}

FLOW_TEST(IrqFlow, TriggerTypesAndChainedLines) {
  set_line(15, &test_chip_nocopy, handle_level_irq, false);
  EXPECT_EQ(irq_set_irq_type(15, IRQ_TYPE_EDGE_RISING), 0);
  // The chip set level low itself: the state keeps it and the level bits follow.
  EXPECT_EQ(irq_to_desc(15)->irq_common.state & IRQST_TRIGGER_MASK, IRQ_TYPE_LEVEL_LOW);
  EXPECT_TRUE(irq_to_desc(15)->settings & IRQ_LEVEL);
  EXPECT_TRUE(irq_to_desc(15)->irq_common.state & IRQST_LEVEL);
  // A chained handler on a line without trigger type: started at once, no set_type, and
  // never requestable.
  irq_set_chip(16, &test_chip);
  irq_set_chained_handler_and_data(16, handle_simple_irq, &lines[16]);
  EXPECT_EQ(lines[16].set_types, 0);
  EXPECT_EQ(lines[16].unmasks, 1);
  EXPECT_FALSE(irq_to_desc(16)->irq_common.state & IRQST_DISABLED);
  EXPECT_EQ(irq_desc_get_handler_data(irq_to_desc(16)), &lines[16]);
  EXPECT_EQ(request_irq(16, count, 0, "t", nullptr), -EINVAL);
  // A requested type is programmed through the chip on the first request.
  set_line(17, &test_chip, handle_level_irq, false);
  ASSERT_EQ(request_irq(17, count, IRQ_TYPE_LEVEL_HIGH, "t", nullptr), 0);
  EXPECT_EQ(lines[17].last_type, IRQ_TYPE_LEVEL_HIGH);
  free_irq(17, nullptr);
}

// Per-CPU-cookie lines: each processor enables the line for itself and its handler gets
// that processor's instance of the cookie.
void* seen_cookie[NR_CPUS];
irqreturn_t percpu_handler(int irq, void* cookie) {
  seen_cookie[smp_processor_id()] = cookie;
  return IRQ_HANDLED;
}

TEST(IrqFlow, PerCpuCookieLineOnBothCpus) {
  FlowBoard b;
  static int* cookie;
  b.env().run([] {
    lines[18].percpu = true;
    irq_set_chip_and_handler(18, &test_chip, handle_percpu_devid_irq);
    ASSERT_EQ(irq_set_percpu_devid(18), 0);
    EXPECT_EQ(irq_set_percpu_devid(18), -EINVAL);
    EXPECT_EQ(request_irq(18, count, 0, "t", nullptr), -EINVAL);
    cookie = alloc_percpu<int>();
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(request_percpu_irq(18, percpu_handler, "pcpu", nullptr), -EINVAL);
    ASSERT_EQ(request_percpu_irq(18, percpu_handler, "pcpu", cookie), 0);
    EXPECT_FALSE(unmasked(0, 18));  // not started by the request
  });
  for (unsigned cpu : {0u, 1u})
    b.env().run_on(cpu, [cpu] {
      enable_percpu_irq(18, 0);
      EXPECT_TRUE(irq_percpu_is_enabled(18));
      EXPECT_TRUE(unmasked(cpu, 18));
    });
  b.env().run([] { intc->line(18)(true); });
  for (unsigned cpu : {0u, 1u}) b.env().run_on(cpu, [] { serve(); });
  b.env().run([] {
    EXPECT_EQ(seen_cookie[0], per_cpu_ptr(cookie, 0));
    EXPECT_EQ(seen_cookie[1], per_cpu_ptr(cookie, 1));
    EXPECT_EQ(kstat_irqs(18), 2u);
    LogCapture log;
    disable_percpu_irq(18);
    free_percpu_irq(18, cookie);  // still enabled on CPU 1: refused
    EXPECT_NE(log.text().find("percpu IRQ 18 still enabled on CPU1!"), std::string::npos)
        << log.text();
    EXPECT_NE(irq_to_desc(18)->actions, nullptr);
  });
  b.env().run_on(1, [] { disable_percpu_irq(18); });
  b.env().run([] {
    free_percpu_irq(18, cookie);
    EXPECT_EQ(irq_to_desc(18)->actions, nullptr);
    // An event with no action on a processor where the line is enabled disables it there.
    LogCapture log;
    enable_percpu_irq(18, 0);
    serve();
    EXPECT_FALSE(irq_percpu_is_enabled(18));
    EXPECT_FALSE(unmasked(0, 18));
    EXPECT_NE(log.text().find("Spurious and unmasked percpu IRQ18 on CPU0"), std::string::npos)
        << log.text();
    intc->set_source(18, false);
    free_percpu(cookie);
  });
}

int oneshot_ids[33];
irqreturn_t frees_other(int, void*) {
  free_irq(12, nullptr);
  return IRQ_HANDLED;
}

FLOW_TEST(IrqRequest, FailuresLeaveTheLineAsItWas) {
  set_line(11, &test_chip, handle_level_irq, false);
  static int a, b;
  ASSERT_EQ(request_irq(11, count, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &a), 0);
  LineState before = state_of(11);
  LogCapture log;
  struct Case {
    unsigned irq;
    irq_handler_t handler, thread_fn;
    unsigned long flags;
    void* cookie;
    int want;
    const char* message;
  } cases[] = {
      {NR_IRQS, count, nullptr, 0, nullptr, -EINVAL, nullptr},
      {0x80000000u, count, nullptr, 0, nullptr, -ENOTCONN, nullptr},
      {0, count, nullptr, 0, nullptr, -ENOSYS, nullptr},  // no chip
      {11, nullptr, nullptr, IRQ_REQ_SHARED, &b, -EINVAL, nullptr},
      {11, count, nullptr, IRQ_REQ_SHARED, nullptr, -EINVAL, nullptr},
      {11, count, nullptr, IRQ_REQ_COND_SUSPEND, &b, -EINVAL, nullptr},
      {11, count, nullptr, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND | IRQ_REQ_COND_SUSPEND, &b,
       -EINVAL, nullptr},
      {11, count, nullptr, 0, &b, -EBUSY, "genirq: Flags mismatch irq 11. 00000004 (b) vs. 00000084 (a)\n"},
      {11, count, nullptr, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_LOW, &b, -EBUSY,
       "genirq: Flags mismatch irq 11. 00000088 (b) vs. 00000084 (a)\n"},
      {11, count, nullptr, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, &b, -EBUSY,
       "genirq: Flags mismatch irq 11. 00002084 (b) vs. 00000084 (a)\n"},
      {11, count, nullptr, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED | IRQ_TYPE_LEVEL_LOW, &b, -EBUSY,
       ""},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "b", c.cookie), c.want)
        << c.irq << " " << c.flags;
    if (c.message && !*c.message) {
      EXPECT_EQ(log.text(), "") << c.flags;
    } else if (c.message) {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    EXPECT_EQ(state_of(11), before) << c.flags;
  }
  // The same trigger type shares; a sharer that leaves only warns about an unknown cookie.
  ASSERT_EQ(request_irq(11, count, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "b", &b), 0);
  EXPECT_EQ(irq_to_desc(11)->nr_actions, 2u);
  EXPECT_EQ(can_request_irq(11, IRQ_REQ_SHARED), 1);
  EXPECT_EQ(can_request_irq(11, 0), 0);
  log.clear();
  free_irq(11, &oneshot_ids[0]);
  EXPECT_NE(log.text().find("Trying to free already-free IRQ 11"), std::string::npos);
  EXPECT_EQ(irq_to_desc(11)->nr_actions, 2u);
  free_irq(11, &a);
  EXPECT_TRUE(unmasked(0, 11));
  free_irq(11, &b);  // the last one shuts the line down
  EXPECT_FALSE(unmasked(0, 11));
  EXPECT_EQ(irq_to_desc(11)->disable_depth, 1u);
  EXPECT_TRUE(irq_to_desc(11)->irq_common.state & IRQST_DISABLED);
  EXPECT_TRUE(irq_to_desc(11)->irq_common.state & IRQST_MASKED);
}

FLOW_TEST(IrqRequest, OneshotBitsRunOutAt32) {
  set_line(11, &test_chip, handle_level_irq, false);
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(request_irq(11, count, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "o", &oneshot_ids[i]), 0) << i;
  EXPECT_EQ(irq_to_desc(11)->actions->next->next->thread_mask, 4ul);
  LineState before = state_of(11);
  EXPECT_EQ(request_irq(11, count, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "o", &oneshot_ids[32]), -EBUSY);
  EXPECT_EQ(state_of(11), before);
  // A freed bit is handed out again.
  free_irq(11, &oneshot_ids[5]);
  ASSERT_EQ(request_irq(11, count, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "o", &oneshot_ids[32]), 0);
  irq_action* last = irq_to_desc(11)->actions;
  while (last->next) last = last->next;
  EXPECT_EQ(last->thread_mask, 1ul << 5);
  for (int i = 0; i < 33; i++)
    if (i != 5) free_irq(11, &oneshot_ids[i]);
  EXPECT_EQ(irq_to_desc(11)->actions, nullptr);
}

FLOW_TEST(IrqRequest, DisableDepthWakeAndFreeingFromAHandler) {
  set_line(11, &test_chip, handle_level_irq, false);
  set_line(12, &test_chip, handle_level_irq, false);
  ASSERT_EQ(request_irq(12, count, 0, "victim", nullptr), 0);
  LogCapture log;
  enable_irq(12);
  EXPECT_NE(log.text().find("Unbalanced enable for IRQ 12"), std::string::npos);
  EXPECT_EQ(irq_to_desc(12)->disable_depth, 0u);
  disable_irq(12);
  disable_irq(12);
  enable_irq(12);
  EXPECT_TRUE(irq_to_desc(12)->irq_common.state & IRQST_DISABLED);
  enable_irq(12);
  EXPECT_FALSE(irq_to_desc(12)->irq_common.state & IRQST_DISABLED);
  // No wake-up operation on the chip: -ENXIO, and the depth stays 0.
  EXPECT_EQ(irq_set_irq_wake(12, 1), -ENXIO);
  EXPECT_EQ(irq_to_desc(12)->wake_depth, 0u);
  log.clear();
  EXPECT_EQ(irq_set_irq_wake(12, 0), 0);
  EXPECT_NE(log.text().find("Unbalanced IRQ 12 wake disable"), std::string::npos);
  EXPECT_EQ(irq_set_irq_wake(NR_IRQS, 1), -EINVAL);
  // A handler of line 11 frees line 12: warned, and freed all the same.
  ASSERT_EQ(request_irq(11, frees_other, 0, "freer", nullptr), 0);
  log.clear();
  intc->line(11)(true);
  serve();
  EXPECT_NE(log.text().find("Trying to free IRQ 12 from IRQ context!"), std::string::npos);
  EXPECT_EQ(irq_to_desc(12)->actions, nullptr);
  intc->set_source(11, false);
  free_irq(11, nullptr);
}

// Domains.

int map_result[64];
int test_map(irq_domain*, unsigned virq, unsigned long hw) {
  if (hw < 64 && map_result[hw]) return map_result[hw];
  irq_set_chip_and_handler(virq, &test_chip, handle_simple_irq);
  return 0;
}
const irq_domain_ops test_domain_ops = {.map = test_map, .xlate = irq_domain_xlate_twocell};

FLOW_TEST(IrqDomain, LinearMappingsOnDemand) {
  early_irq_init();  // every number free
  for (int& r : map_result) r = 0;
  irq_domain* d = irq_domain_add_linear(nullptr, 16, &test_domain_ops, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(irq_create_mapping(d, 5), 5u);
  EXPECT_EQ(irq_create_mapping(d, 5), 5u);  // the existing mapping, allocated once
  EXPECT_EQ(irq_get_next_irq(6), nr_irqs);
  EXPECT_EQ(irq_create_mapping(d, 0), 1u);  // never number 0
  EXPECT_EQ(irq_find_mapping(d, 5), 5u);
  EXPECT_STREQ(d->name, "test");
  EXPECT_EQ(irq_get_irq_data(5)->domain, d);
  EXPECT_FALSE(irq_to_desc(5)->settings & IRQ_NOREQUEST);
  LogCapture log;
  map_result[7] = -EPERM;
  map_result[8] = -EIO;
  EXPECT_EQ(irq_create_mapping(d, 7), 0u);
  EXPECT_EQ(log.text(), "");  // refused quietly
  EXPECT_EQ(irq_get_next_irq(6), nr_irqs);  // the number went back
  EXPECT_EQ(irq_create_mapping(d, 8), 0u);
  EXPECT_NE(log.text().find("irq: test didn't like hwirq-0x8 to VIRQ8 mapping (rc=-5)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(irq_get_irq_data(8)->domain, nullptr);
  EXPECT_EQ(irq_create_mapping(d, 16), 0u);  // beyond the hardware maximum
  // Disposal: back on no chip, the number free.
  irq_dispose_mapping(5);
  EXPECT_EQ(irq_find_mapping(d, 5), 0u);
  EXPECT_EQ(irq_get_irq_data(5)->chip, &no_irq_chip);
  EXPECT_EQ(irq_get_irq_data(5)->domain, nullptr);
  irq_dispose_mapping(1);
  EXPECT_EQ(irq_get_next_irq(0), nr_irqs);
  irq_domain_remove(d);
}

FLOW_TEST(IrqDomain, SpecifiersTreesAndTheDefaultDomain) {
  early_irq_init();
  for (int& r : map_result) r = 0;
  irq_domain* d = irq_domain_add_linear(nullptr, 32, &test_domain_ops, nullptr);
  ASSERT_NE(d, nullptr);
  irq_set_default_host(d);
  irq_fwspec spec{};
  spec.param_count = 2;
  spec.param[0] = 9;
  spec.param[1] = IRQ_TYPE_LEVEL_LOW;
  unsigned virq = irq_create_fwspec_mapping(&spec);
  EXPECT_EQ(virq, 9u);
  EXPECT_EQ(irq_to_desc(9)->irq_common.state & IRQST_TRIGGER_MASK, IRQ_TYPE_LEVEL_LOW);
  LogCapture log;
  spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
  EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
  EXPECT_NE(log.text().find("irq: type mismatch, failed to map hwirq-9 for <no-node>!"),
            std::string::npos);
  spec.param[1] = 0;
  EXPECT_EQ(irq_create_fwspec_mapping(&spec), 9u);
  spec.param_count = 1;  // two cells needed
  EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);

  // A tree domain finds numbers above its (empty) linear map.
  irq_domain* t = irq_domain_add_tree(nullptr, &test_domain_ops, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(__irq_alloc_descs(40, 40, 1, 0, nullptr, nullptr), 40);
  ASSERT_EQ(irq_domain_associate(t, 40, 1000), 0);
  EXPECT_EQ(irq_find_mapping(t, 1000), 40u);
  EXPECT_EQ(irq_domain_associate(t, 40, 1001), -EINVAL);  // already associated
  irq_domain_disassociate(t, 40);
  EXPECT_EQ(irq_find_mapping(t, 1000), 0u);
  EXPECT_TRUE(irq_to_desc(40)->settings & IRQ_NOREQUEST);  // unrequestable again
  EXPECT_EQ(irq_get_irq_data(40)->chip, &no_irq_chip);
  irq_domain_remove(t);

  // Removing the default domain leaves calls without a domain nothing to work on.
  irq_dispose_mapping(9);
  irq_domain_remove(d);
  EXPECT_EQ(irq_default_domain, nullptr);
  log.clear();
  EXPECT_EQ(irq_create_mapping(nullptr, 3), 0u);
  EXPECT_NE(log.text().find("irq_create_mapping(, 3) called with NULL domain"), std::string::npos);
  EXPECT_EQ(irq_find_mapping(nullptr, 3), 0u);
}

FLOW_TEST(IrqDomain, ThePlatformLegacyDomain) {
  irq_domain* d = irq_get_irq_data(129)->domain;
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "MIPS");
  EXPECT_EQ(d->linear_size, 8u);
  for (unsigned hw = 0; hw < 8; hw++) {
    EXPECT_EQ(irq_find_mapping(d, hw), 129 + hw);
    EXPECT_EQ(irq_get_irq_data(129 + hw)->hwirq, hw);
    EXPECT_EQ(irq_to_desc(129 + hw)->flow_handler, handle_percpu_irq);
  }
  EXPECT_EQ(irq_find_mapping(d, 8), 0u);
  u32 cells[1] = {7};
  unsigned long hw;
  unsigned type = 99;
  EXPECT_EQ(d->ops->xlate(d, nullptr, cells, 1, &hw, &type), 0);
  EXPECT_EQ(hw, 7ul);
  EXPECT_EQ(type, 0u);
}

}  // namespace
