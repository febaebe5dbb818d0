// Dirty-page limits (interim: no dirty accounting yet, so both thresholds are 0).
#include <krevo/writeback.h>

namespace krevo {

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty) {
  *pbackground = 0;
  *pdirty = 0;
}

}  // namespace krevo
