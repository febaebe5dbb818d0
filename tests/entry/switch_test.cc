// The register-level context switch: a new kernel thread starts through
// ret_from_kernel_thread with its function and argument, runs with its own thread
// information, kernel stack top and the running processor's interrupt bits, and switches
// back; resume returns the task that ran before.
#include <gtest/gtest.h>

#include <cstdint>

#include "host_errno_off.h"
#include "user_task.h"

namespace {

struct Seen {
  krevo::task_struct* self;
  krevo::task_struct* back_to;
  krevo::thread_info* back_ti;
  krevo::task_struct* running;
  std::uint32_t gp, kernelsp, status, arg;
};
Seen* g_seen;

int thread_body(void* arg) {
  Seen& s = *g_seen;
  s.arg = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
  s.running = current;
  s.gp = hw_get_gp();
  s.kernelsp = static_cast<std::uint32_t>(krevo::kernelsp[krevo::entry_cpu_slot()]);
  s.status = krevo::read_c0_status();
  krevo::resume(s.self, s.back_to, s.back_ti);
  return 0;  // never switched to again
}

KERNEL_TEST(ContextSwitch, NewKernelThreadAndBack) {
  constexpr unsigned kOrder = krevo::THREAD_SHIFT - krevo::PAGE_SHIFT;
  unsigned long stack = krevo::__get_free_pages(krevo::GFP_KERNEL, kOrder);
  ASSERT_NE(stack, 0ul);
  auto* ti = reinterpret_cast<krevo::thread_info*>(stack);
  krevo::task_struct thread{};
  *ti = *krevo::current_thread_info();
  ti->task = &thread;
  thread.stack = ti;
  thread.thread.reg16 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&thread_body));
  thread.thread.reg17 = 0x1234;
  // Its saved Status asks for other interrupt bits; the running processor's are kept.
  thread.thread.cp0_status = krevo::ST0_CU0 | 0xA500 | krevo::ST0_IE;
  thread.thread.reg29 = krevo::krevo_init_stack(reinterpret_cast<std::uintptr_t>(krevo::stack_pt_regs(ti)) - 16,
                                                krevo::ret_from_kernel_thread, nullptr);
  krevo::task_struct* me = current;
  krevo::thread_info* my_ti = krevo::current_thread_info();
  Seen seen{&thread, me, my_ti, nullptr, 0, 0, 0, 0};
  g_seen = &seen;
  krevo::write_c0_status((krevo::read_c0_status() & ~0xFF01u) | 0x0300u);  // IM0, IM1; IE off
  krevo::task_struct* prev = krevo::resume(me, &thread, ti);
  EXPECT_EQ(prev, &thread) << "resume returns the task that ran before";
  EXPECT_EQ(current, me);
  EXPECT_EQ(seen.arg, 0x1234u);
  EXPECT_EQ(seen.running, &thread);
  EXPECT_EQ(seen.gp, static_cast<std::uint32_t>(stack));
  EXPECT_EQ(seen.kernelsp, static_cast<std::uint32_t>(stack) + krevo::THREAD_SIZE - 32);
  EXPECT_EQ(seen.status & 0xFF01u, 0x0300u) << "interrupt mask and IE of the processor";
  EXPECT_EQ(thread.thread.cp0_status & 0xFF01u, 0x0300u) << "the thread's Status at its switch";
  EXPECT_EQ(krevo::kernelsp[krevo::entry_cpu_slot()],
            reinterpret_cast<std::uintptr_t>(my_ti) + krevo::THREAD_SIZE - 32);
  krevo::hosted_stack_release(ti, krevo::THREAD_SIZE);
  krevo::free_pages(stack, kOrder);
}

}  // namespace
