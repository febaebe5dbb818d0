// Windowed running extremes.
#include <krevo/compiler.h>
#include <krevo/win_minmax.h>

namespace krevo {

namespace {

// Ages the samples once the best one is older than the window, and keeps the second
// and third samples spread over the window.
u32 minmax_subwin_update(minmax* m, u32 win, const minmax_sample* val) {
  u32 dt = val->t - m->s[0].t;
  if (unlikely(dt > win)) {
    // Passed the window: the best gives way to the next, once more when it too is old.
    m->s[0] = m->s[1];
    m->s[1] = m->s[2];
    m->s[2] = *val;
    if (unlikely(val->t - m->s[0].t > win)) {
      m->s[0] = m->s[1];
      m->s[1] = m->s[2];
      m->s[2] = *val;
    }
  } else if (unlikely(m->s[1].t == m->s[0].t) && dt > win / 4) {
    // A quarter of the window gone with no second choice: take one.
    m->s[2] = m->s[1] = *val;
  } else if (unlikely(m->s[2].t == m->s[1].t) && dt > win / 2) {
    // Half of it gone with no third choice: take one.
    m->s[2] = *val;
  }
  return m->s[0].v;
}

// The running extreme for the order `better` (at least as good).
template <typename Better>
u32 running(minmax* m, u32 win, u32 t, u32 meas, Better better) {
  minmax_sample val = {t, meas};
  if (unlikely(better(val.v, m->s[0].v)) || unlikely(val.t - m->s[2].t > win))
    return minmax_reset(m, t, meas);
  if (unlikely(better(val.v, m->s[1].v)))
    m->s[2] = m->s[1] = val;
  else if (unlikely(better(val.v, m->s[2].v)))
    m->s[2] = val;
  return minmax_subwin_update(m, win, &val);
}

}  // namespace

u32 minmax_running_max(minmax* m, u32 win, u32 t, u32 meas) {
  return running(m, win, t, meas, [](u32 a, u32 b) { return a >= b; });
}

u32 minmax_running_min(minmax* m, u32 win, u32 t, u32 meas) {
  return running(m, win, t, meas, [](u32 a, u32 b) { return a <= b; });
}

}  // namespace krevo
