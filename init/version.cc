// The version banner.
#include <krevo/types.h>

namespace krevo {

#define KREVO_RELEASE "4.10.12"
#define KREVO_COMPILER "gcc version 16.2.0 (GCC) "
#define KREVO_BUILD_STAMP "#1 SMP Wed Apr 26 15:34:52 UTC 2017"

extern const char krevo_banner[] = "Krevo version " KREVO_RELEASE " (" KREVO_COMPILE_BY "@" KREVO_COMPILE_HOST
                                   ") (" KREVO_COMPILER ") " KREVO_BUILD_STAMP "\n";
extern const char krevo_release[] = KREVO_RELEASE;
extern const char krevo_version[] = KREVO_BUILD_STAMP;

}  // namespace krevo
