// Asynchronous calls: cookies in scheduling order, waiting for the calls before a
// cookie, domains that full synchronisation leaves out, and the calls that run at once
// in their caller when too many are queued.
#include <gtest/gtest.h>

#include <string>

#include "wq_support.h"
#include "log_capture.h"
#include <krevo/async.h>

namespace {

using namespace wq_test;
using namespace krevo;

class Async : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// A call that records itself and, when it has a gate, waits for it.
struct Call {
  completion* gate = nullptr;
  volatile int done = 0;
  volatile int was_async = -1;
  task_struct* volatile task = nullptr;
  async_cookie_t cookie = 0;
  static void fn(void* data, async_cookie_t cookie) {
    auto* c = static_cast<Call*>(data);
    c->cookie = cookie;
    c->task = current;
    c->was_async = current_is_async();
    if (c->gate) wait_for_completion(c->gate);
    c->done = 1;
  }
};

struct Gate {
  completion c;
  Gate() { init_completion(&c); }
};

TEST_F(Async, CookiesOrderTheCallsAndWaitersWaitForTheEarlierOnes) {
  with_workers(env, [] {
    Gate ga, gb;
    Call a, b, c;
    a.gate = &ga.c;
    b.gate = &gb.c;
    current->flags &= ~PF_USED_ASYNC;
    async_cookie_t ca = async_schedule(Call::fn, &a);
    async_cookie_t cb = async_schedule(Call::fn, &b);
    async_cookie_t cc = async_schedule(Call::fn, &c);
    EXPECT_EQ(cb, ca + 1);
    EXPECT_EQ(cc, cb + 1);
    EXPECT_TRUE(current->flags & PF_USED_ASYNC);
    EXPECT_FALSE(current_is_async());
    run_until([&] { return c.done && a.task && b.task; });
    EXPECT_EQ(c.cookie, cc);
    EXPECT_EQ(c.was_async, 1);
    EXPECT_EQ(std::string(c.task->comm).rfind("kworker/u4:", 0), 0u);  // the unbound system workqueue

    // Waiting for b's cookie waits for a only, not for b itself.
    Helper before_b([cb] { async_synchronize_cookie(cb); });
    Helper all([] { async_synchronize_full(); });
    run_until([&] { return before_b.sleeping() && all.sleeping(); });
    complete(&ga.c);
    run_until([&] { return before_b.done(); });
    EXPECT_FALSE(b.done);
    EXPECT_FALSE(all.done());
    complete(&gb.c);
    run_until([&] { return all.done(); });
    EXPECT_TRUE(b.done);
    // Nothing in progress: no wait at all.
    async_synchronize_full();
    async_synchronize_cookie(ASYNC_COOKIE_MAX);
  });
}

ASYNC_DOMAIN_EXCLUSIVE(exclusive_domain);
ASYNC_DOMAIN(own_domain);

// Calls of an unregistered domain are waited for only through that domain.
TEST_F(Async, FullSynchronisationLeavesUnregisteredDomainsOut) {
  with_workers(env, [] {
    EXPECT_FALSE(exclusive_domain.registered);
    Gate gate;
    Call x;
    x.gate = &gate.c;
    async_cookie_t cx = async_schedule_domain(Call::fn, &x, &exclusive_domain);
    run_until([&] { return x.task; });
    async_synchronize_full();                                // not waited for
    async_synchronize_cookie(cx + 1);                        // nor by the default domain
    async_synchronize_cookie_domain(cx, &exclusive_domain);  // nor by its own earlier calls
    EXPECT_FALSE(x.done);
    Helper waiter([] { async_synchronize_full_domain(&exclusive_domain); });
    run_until([&] { return waiter.sleeping(); });
    EXPECT_FALSE(waiter.done());
    complete(&gate.c);
    run_until([&] { return waiter.done(); });
    EXPECT_TRUE(x.done);

    // Unregistering: quietly when idle and registered, with a warning otherwise.
    {
      LogCapture log;
      async_unregister_domain(&own_domain);
      EXPECT_EQ(log.text(), "");
      EXPECT_FALSE(own_domain.registered);
      async_unregister_domain(&own_domain);
      EXPECT_NE(log.text().find("WARNING: CPU: 0"), std::string::npos);
    }
  });
}

void nothing(void*, async_cookie_t) {}

// With more than 32768 calls queued, a new one runs in its caller before it returns (and
// still gets the next cookie).
TEST_F(Async, BeyondTheQueueLimitACallRunsInItsCaller) {
  with_workers(env, [] {
    // One call at a time, and the first one blocks: the rest stay queued.
    workqueue_set_max_active(system_unbound_wq, 1);
    Gate gate;
    Call first;
    first.gate = &gate.c;
    async_cookie_t c0 = async_schedule(Call::fn, &first);
    run_until([&] { return first.task; });
    for (int i = 1; i < MAX_ASYNC_WORK; i++) async_schedule(nothing, nullptr);
    // 32768 queued: the next is queued too ...
    Call at_limit;
    EXPECT_EQ(async_schedule(Call::fn, &at_limit), c0 + MAX_ASYNC_WORK);
    EXPECT_FALSE(at_limit.done);
    // ... and with 32769 queued the one after runs here.
    Call beyond;
    EXPECT_EQ(async_schedule(Call::fn, &beyond), c0 + MAX_ASYNC_WORK + 1);
    EXPECT_TRUE(beyond.done);
    EXPECT_EQ(beyond.task, current);
    EXPECT_EQ(beyond.was_async, 0);
    EXPECT_EQ(beyond.cookie, c0 + MAX_ASYNC_WORK + 1);

    workqueue_set_max_active(system_unbound_wq, WQ_UNBOUND_MAX_ACTIVE);
    complete(&gate.c);
    async_synchronize_full();
    EXPECT_TRUE(at_limit.done);
    EXPECT_NE(at_limit.task, current);
  });
}

}  // namespace
