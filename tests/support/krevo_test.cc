#include "krevo_test.h"

#include <cstring>

#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/thread_info.h"
#include <krevo/sched.h>
#include "sim/uart.h"

namespace krevo_test {

namespace {

struct RunCtx {
  const std::function<void()>* fn;
  krevo::uintptr_t host_sp;
  krevo::uintptr_t kernel_sp;
  void* fake_stack;
  const void* host_bottom;
  std::size_t host_size;
};

krevo::task_struct test_task = {0, nullptr, 1, 0, "ktest"};

void kernel_side(void* arg) {
  auto* ctx = static_cast<RunCtx*>(arg);
  krevo::hosted_stack_switch_end(nullptr);
  for (;;) {
    (*ctx->fn)();
    void* save = nullptr;
    krevo::hosted_stack_switch_begin(&save, nullptr, 0);
    krevo_switch_stack(&ctx->kernel_sp, ctx->host_sp);
    krevo::hosted_stack_switch_end(save);
  }
}

}  // namespace

sim::Settings KernelEnv::small_board() {
  sim::Settings s = sim::Settings::defaults();
  s.env["DRAM0_SIZE"] = "128";
  return s;
}

KernelEnv::KernelEnv(sim::Settings settings)
    : board_(std::make_unique<sim::Board>(std::move(settings))), uart0_(std::make_shared<std::string>()) {
  auto out = uart0_;
  board_->uart(0).set_sink([out](const char* d, std::size_t n) { out->append(d, n); });
  board_->bus().set_quiet(true);
}

KernelEnv::~KernelEnv() { board_.reset(); }

std::string KernelEnv::uart0_output() const { return *uart0_; }

void KernelEnv::run(const std::function<void()>& fn) {
  sim::set_current_cpu(&board_->cpu(0));
  // Kernel mode, interrupts off, coprocessor 0 usable.
  hw_mtc0(krevo::CP0_STATUS, 0, krevo::ST0_CU0);
  // The task's stack: the top THREAD_SIZE-aligned block of low RAM below 2 stacks' room.
  std::uint32_t low_end = std::min<std::uint32_t>(board_->ram_bytes(), sim::kLowRamEnd);
  std::uint32_t phys = (low_end - 2 * krevo::THREAD_SIZE) & ~krevo::THREAD_MASK;
  auto* ti = static_cast<krevo::thread_info*>(board_->ram_ptr(phys));
  std::memset(ti, 0, sizeof(*ti));
  ti->task = &test_task;
  ti->cpu = 0;
  test_task.stack = ti;
  hw_set_gp(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ti)));

  RunCtx ctx{&fn, 0, 0, nullptr, nullptr, 0};
  krevo::uintptr_t top = reinterpret_cast<krevo::uintptr_t>(ti) + krevo::THREAD_SIZE - 64;
  ctx.kernel_sp = krevo::krevo_init_stack(top, kernel_side, &ctx);
  void* save = nullptr;
  krevo::hosted_stack_switch_begin(&save, ti, krevo::THREAD_SIZE);
  krevo_switch_stack(&ctx.host_sp, ctx.kernel_sp);
  krevo::hosted_stack_switch_end(save);
}

}  // namespace krevo_test
