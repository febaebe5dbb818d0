// Both processors serving inter-processor interrupts as SMP bring-up leaves them: the
// interrupt core, the BMIPS SMP operations with their two IPI lines, and the processor
// lines taken at the vectors through a gate that hands them to the interrupt core.
#pragma once
#include <atomic>
#include <functional>

#include "krevo_test.h"

namespace krevo_test {

// IPIs each processor took through the gate.
extern std::atomic<int> ipi_interrupts[2];

// In kernel context on CPU 0: sets the above up (CPU 1 stays offline until a test puts
// it online).
void smp_board_setup();
// In kernel context on CPU 0: removes the IPI and timer actions and the bring-up state.
void smp_board_teardown();
// In kernel context: lets both IPI lines in on this processor and enables interrupts.
void smp_serve_ipis_on();
void smp_serve_ipis_off();

// A board whose CPUs run the BMIPS SMP operations (set up and torn down around a test).
struct SmpBoard {
  KernelEnv e;
  SmpBoard();
  ~SmpBoard();
  KernelEnv& env() { return e; }
};

// Runs fn0 on CPU 0 and fn1 on CPU 1 with CPU 1 online and both serving IPIs; each
// keeps serving after its function until both have finished, so that cross-processor
// calls from either side are answered. CPU 1 is offline again afterwards.
void run_both_serving(KernelEnv& env, const std::function<void()>& fn0,
                      const std::function<void()>& fn1);

}  // namespace krevo_test
