// Shared set-up of the per-processor library tests.
#pragma once
// Host headers first: the kernel's headers define names (current, __init) that the
// host's would trip over.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/percpu_counter.h>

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
      if (!krevo::cpu_online(1)) {
        EXPECT_EQ(krevo::cpu_up(1), 0);
      }
    });
  }
  krevo_test::KernelEnv env;
};

}  // namespace lib_percpu
