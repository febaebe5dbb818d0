// Writeback and dirty-page limits.
#pragma once

namespace krevo {

// The global dirty thresholds in pages: where background writeback starts and where
// writers are throttled.
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);

}  // namespace krevo
