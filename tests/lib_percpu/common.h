// Shared set-up of the per-processor library tests.
#pragma once
#include <gtest/gtest.h>

#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/percpu_counter.h>
#include "krevo_test.h"

namespace lib_percpu {

// A board with both processors online and the counters' hot-plug callbacks registered.
class TwoCpus : public ::testing::Test {
 protected:
  void SetUp() override {
    env.run([] {
      static bool registered;
      if (!registered) {
        krevo::percpu_counter_startup();
        registered = true;
      }
      if (!krevo::cpu_online(1)) krevo::cpu_up(1);
    });
  }
  krevo_test::KernelEnv env;
};

}  // namespace lib_percpu
