// The tick count (interim: nothing advances it until the tick handler exists).
#include <krevo/jiffies.h>

namespace krevo {

volatile u64 jiffies_64 = static_cast<u64>(INITIAL_JIFFIES);
volatile unsigned long jiffies = INITIAL_JIFFIES;

}  // namespace krevo
