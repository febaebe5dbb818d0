#include <gtest/gtest.h>

#include "krevo_test.h"

namespace krevo_test {

void set_death_test_style() {
  // KREVO_EMULATOR names the build's i386 emulator, empty where the host runs i386 itself.
  static constexpr bool kEmulated = sizeof(KREVO_EMULATOR) > 1;
  GTEST_FLAG_SET(death_test_style, kEmulated ? "fast" : "threadsafe");
}

}  // namespace krevo_test
