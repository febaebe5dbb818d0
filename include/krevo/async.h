// Asynchronous function calls: a function run later on the unbound system workqueue,
// numbered by a 64-bit cookie in the order the calls were scheduled, so that a caller can
// wait for every call before a given one. Calls belong to a domain; the calls of
// registered domains are also waited for by full synchronisation.
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

using async_cookie_t = u64;
using async_func_t = void (*)(void* data, async_cookie_t cookie);

// The cookie that no call reaches: waiting for it waits for everything.
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ull;
// More queued calls than this and a new one runs at once in its caller.
constexpr int MAX_ASYNC_WORK = 32768;

struct async_domain {
  list_head pending{&pending, &pending};  // its calls not yet finished, in cookie order
  bool registered = true;                 // its calls are on the global list too
};

// A domain that full synchronisation waits for, and one that it does not.
#define ASYNC_DOMAIN(name) ::krevo::async_domain name{}
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::krevo::async_domain name{.registered = false}

// Schedules func(data, cookie) in the default domain (or the given one); never fails:
// without memory, or with too many queued, it runs before this returns. Any context.
async_cookie_t async_schedule(async_func_t func, void* data);
async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain);

// These sleep until every call of the registered domains (the domain) with a cookie
// below the given one, or every call at all for the _full forms, has finished.
void async_synchronize_full();
void async_synchronize_full_domain(async_domain* domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain);

// Takes the domain off full synchronisation (it must have no pending calls).
void async_unregister_domain(async_domain* domain);
// Whether the current task runs an asynchronous call.
bool current_is_async();

}  // namespace krevo
