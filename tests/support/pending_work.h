// Work items on boards without worker threads: start-up's early workqueues exist on every
// test board (bring_up_memory), but workers come only with workqueue_init, which needs
// kthreadd. Tests of code that queues work run the items themselves.
#pragma once

namespace krevo {
struct work_struct;
}

namespace krevo_test {

// Runs every item queued on any pool, on the calling processor, the way a worker does,
// until none is left; returns how many items it took off the pools' lists. Kernel
// context only (items may sleep where the board lets them).
unsigned run_pending_work();

// Waits until the item is neither pending nor running (another processor running
// run_pending_work takes it). Kernel context only.
void wait_for_work(krevo::work_struct* work);

}  // namespace krevo_test
