// A level interrupt with one handler, taken the whole way (the processor's dispatch, the
// level-1 controller, do_IRQ, the descriptor and the level flow with its mask, acknowledge
// and unmask), against a direct call of the same handler. Each round raises the device's
// source first; the handler lowers it, as a driver serving its device would.
//
// Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include "krevo_test.h"
#include "sim/devices.h"
#include "sim/intc.h"

#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include "asm/irq.h"
#include "asm/mipsregs.h"

namespace {

constexpr unsigned kLine = 20;
sim::Intc* intc;
unsigned long handled;

krevo::irqreturn_t serve_device(int irq, void*) {
  intc->set_source(static_cast<unsigned>(irq), false);
  handled++;
  return krevo::IRQ_HANDLED;
}

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = [] {
    auto* env = new krevo_test::KernelEnv();
    intc = &sim::l1_intc(env->board());
    env->run([] {
      krevo::early_irq_init();
      krevo::init_IRQ();
      if (krevo::request_irq(kLine, serve_device, 0, "bench", nullptr)) std::abort();
    });
    return env;
  }();
  return *e;
}

void BM_LevelInterrupt(benchmark::State& state) {
  env().run([&] {
    krevo::set_c0_status(krevo::STATUSF_IP(2));
    for (auto _ : state) {
      intc->set_source(kLine, true);
      krevo::plat_irq_dispatch();
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DirectHandlerCall(benchmark::State& state) {
  env().run([&] {
    krevo::irq_handler_t h = serve_device;
    benchmark::DoNotOptimize(h);
    for (auto _ : state) {
      intc->set_source(kLine, true);
      benchmark::DoNotOptimize(h(kLine, nullptr));
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_LevelInterrupt);
BENCHMARK(BM_DirectHandlerCall);

}  // namespace
