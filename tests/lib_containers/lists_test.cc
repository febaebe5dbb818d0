// Reference-counted lists, lock-less lists and priority lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <krevo/klist.h>
#include <krevo/llist.h>
#include <krevo/plist.h>
#include <krevo/sched.h>

#include "kenv.h"

namespace {

using containers_test::warnings_in;
using krevo::klist;
using krevo::klist_iter;
using krevo::klist_node;

// --- klist ---

struct kitem {
  int v;
  klist_node kn;
};

std::map<const klist_node*, int> gets, puts;
void count_get(klist_node* n) { gets[n]++; }
void count_put(klist_node* n) { puts[n]++; }

int val(klist_node* n) { return container_of(n, kitem, kn)->v; }

DEFINE_KLIST(static_list, nullptr, nullptr);

std::vector<int> walk(klist* k, bool forward = true) {
  std::vector<int> out;
  klist_iter it;
  krevo::klist_iter_init(k, &it);
  while (klist_node* n = forward ? krevo::klist_next(&it) : krevo::klist_prev(&it)) out.push_back(val(n));
  krevo::klist_iter_exit(&it);
  return out;
}

CONTAINERS_TEST(KList, AddPositionsAndWalks) {
  gets.clear();
  puts.clear();
  klist k;
  krevo::klist_init(&k, count_get, count_put);
  krevo_test::kvector<kitem> it(5);
  for (int i = 0; i < 5; i++) it[i].v = i;
  krevo::klist_add_tail(&it[2].kn, &k);
  krevo::klist_add_head(&it[0].kn, &k);
  krevo::klist_add_behind(&it[1].kn, &it[0].kn);
  krevo::klist_add_before(&it[3].kn, &it[1].kn);  // 0 3 1 2
  krevo::klist_add_tail(&it[4].kn, &k);
  EXPECT_EQ(walk(&k), (std::vector<int>{0, 3, 1, 2, 4}));
  EXPECT_EQ(walk(&k, false), (std::vector<int>{4, 2, 1, 3, 0}));
  for (auto& x : it) {
    EXPECT_EQ(gets[&x.kn], 1);
    EXPECT_TRUE(krevo::klist_node_attached(&x.kn));
    EXPECT_EQ(krevo::atomic_read(&x.kn.refcount), 1);  // walks leave no references behind
  }
  // Stopping half-way and leaving drops the reference held.
  klist_iter i;
  krevo::klist_iter_init(&k, &i);
  krevo::klist_next(&i);
  krevo::klist_next(&i);
  EXPECT_EQ(krevo::atomic_read(&it[3].kn.refcount), 2);
  krevo::klist_iter_exit(&i);
  EXPECT_EQ(krevo::atomic_read(&it[3].kn.refcount), 1);
  EXPECT_EQ(i.cur, nullptr);

  // A statically defined list starts empty and usable.
  EXPECT_TRUE(walk(&static_list).empty());
  kitem s{7, {}};
  krevo::klist_add_head(&s.kn, &static_list);
  EXPECT_EQ(walk(&static_list), (std::vector<int>{7}));
  krevo::klist_del(&s.kn);
  EXPECT_TRUE(krevo::list_empty(&static_list.nodes));

  for (auto& x : it) krevo::klist_del(&x.kn);
  for (auto& x : it) {
    EXPECT_EQ(puts[&x.kn], 1);
    EXPECT_FALSE(krevo::klist_node_attached(&x.kn));
    EXPECT_EQ(reinterpret_cast<krevo::uintptr_t>(x.kn.link.next), 0x100u);
  }
  EXPECT_TRUE(krevo::list_empty(&k.nodes));
}

CONTAINERS_TEST(KList, DeleteUnderAWalker) {
  puts.clear();
  klist k;
  krevo::klist_init(&k, nullptr, count_put);
  krevo_test::kvector<kitem> it(4);
  for (int i = 0; i < 4; i++) {
    it[i].v = i;
    krevo::klist_add_tail(&it[i].kn, &k);
  }
  klist_iter a;
  krevo::klist_iter_init(&k, &a);
  ASSERT_EQ(krevo::klist_next(&a), &it[0].kn);
  ASSERT_EQ(krevo::klist_next(&a), &it[1].kn);

  krevo::klist_del(&it[1].kn);
  // Dead but still linked while a stands on it; other walkers skip it.
  EXPECT_TRUE(krevo::klist_node_attached(&it[1].kn));
  EXPECT_EQ(puts[&it[1].kn], 0);
  EXPECT_EQ(walk(&k), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(it[0].kn.link.next, &it[1].kn.link);

  // A walker starting at the dead node holds it too (its count is not 0).
  klist_iter b;
  krevo::klist_iter_init_node(&k, &b, &it[1].kn);
  EXPECT_EQ(b.cur, &it[1].kn);

  // a moves on: continues from the dead node to its successor.
  EXPECT_EQ(krevo::klist_next(&a), &it[2].kn);
  EXPECT_EQ(puts[&it[1].kn], 0);
  EXPECT_EQ(krevo::klist_next(&b), &it[2].kn);  // the last holder lets go
  EXPECT_EQ(puts[&it[1].kn], 1);
  EXPECT_FALSE(krevo::klist_node_attached(&it[1].kn));
  EXPECT_EQ(it[0].kn.link.next, &it[2].kn.link);
  krevo::klist_iter_exit(&a);
  krevo::klist_iter_exit(&b);

  // Starting at a node whose count reached 0 gives no current node.
  klist_iter c;
  krevo::klist_iter_init_node(&k, &c, &it[1].kn);
  EXPECT_EQ(c.cur, nullptr);
  EXPECT_EQ(krevo::klist_next(&c), &it[0].kn);  // and starts from the front
  krevo::klist_iter_exit(&c);

  for (int i : {0, 2, 3}) krevo::klist_remove(&it[i].kn);  // held by nobody: returns at once
  EXPECT_TRUE(krevo::list_empty(&k.nodes));
  EXPECT_EQ(puts.size(), 4u);
}

// A klist of two nodes x and y whose releases are counted.
struct TwoNodes {
  klist k;
  kitem x{1, {}}, y{2, {}};
  TwoNodes() {
    puts.clear();
    krevo::klist_init(&k, nullptr, count_put);
    krevo::klist_add_tail(&x.kn, &k);
    krevo::klist_add_tail(&y.kn, &k);
  }
};

CONTAINERS_TEST(KList, DoubleDeleteWarnsAndKeepsTheWalkersReference) {
  int before = warnings_in("klist.cc");
  TwoNodes t;
  auto& [k, x, y] = t;
  klist_iter a;
  krevo::klist_iter_init(&k, &a);
  ASSERT_EQ(krevo::klist_next(&a), &x.kn);
  krevo::klist_del(&x.kn);
  krevo::klist_del(&x.kn);  // warns; the walker's reference stays
  EXPECT_EQ(krevo::atomic_read(&x.kn.refcount), 1);
  EXPECT_TRUE(krevo::klist_node_attached(&x.kn));
  EXPECT_EQ(krevo::klist_next(&a), &y.kn);
  EXPECT_EQ(puts[&x.kn], 1);
  krevo::klist_iter_exit(&a);
  krevo::klist_del(&x.kn);     // released already: warns, nothing else
  krevo::klist_remove(&x.kn);  // the same, and does not wait
  krevo::klist_del(&y.kn);
  EXPECT_EQ(puts[&x.kn], 1);
  EXPECT_EQ(puts[&y.kn], 1);
  EXPECT_GE(warnings_in("klist.cc"), before + 3);
}

CONTAINERS_TEST(KList, RemoveWaitsForTheLastHolder) {
  TwoNodes t;
  auto& [k, x, y] = t;
  std::atomic<bool> holding{false}, let_go{false};
  std::thread walker = containers_test::start_on_cpu1([&] {
    klist_iter it;
    krevo::klist_iter_init(&k, &it);
    klist_node* n = krevo::klist_next(&it);
    EXPECT_EQ(n, &x.kn);
    holding = true;
    // Wait until the node is dead, then a little longer, then move on.
    while (!(reinterpret_cast<krevo::uintptr_t>(__atomic_load_n(&x.kn.owner, __ATOMIC_ACQUIRE)) & 1))
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    let_go = true;
    EXPECT_EQ(krevo::klist_next(&it), &y.kn);
    krevo::klist_iter_exit(&it);
  });
  while (!holding) std::this_thread::yield();
  krevo::klist_remove(&x.kn);
  EXPECT_TRUE(let_go);
  EXPECT_FALSE(krevo::klist_node_attached(&x.kn));
  EXPECT_EQ(puts[&x.kn], 1);
  EXPECT_EQ(current->state, krevo::TASK_RUNNING);
  walker.join();
  krevo::klist_del(&y.kn);
}

// --- lock-less lists ---

struct litem {
  int v;
  krevo::llist_node ln;
};

KERNEL_TEST(LList, PushPopReverse) {
  LLIST_HEAD(head);
  EXPECT_TRUE(krevo::llist_empty(&head));
  EXPECT_EQ(krevo::llist_del_first(&head), nullptr);
  krevo_test::kvector<litem> it(6);
  for (int i = 0; i < 6; i++) it[i].v = i;
  EXPECT_TRUE(krevo::llist_add(&it[0].ln, &head));
  EXPECT_FALSE(krevo::llist_add(&it[1].ln, &head));
  // A batch 2-3-4 in front.
  it[2].ln.next = &it[3].ln;
  it[3].ln.next = &it[4].ln;
  EXPECT_FALSE(krevo::llist_add_batch(&it[2].ln, &it[4].ln, &head));
  std::vector<int> order;
  litem* pos;
  llist_for_each_entry(pos, head.first, ln) order.push_back(pos->v);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 1, 0}));
  EXPECT_EQ(krevo::llist_del_first(&head), &it[2].ln);
  krevo::llist_node* all = krevo::llist_del_all(&head);
  EXPECT_TRUE(krevo::llist_empty(&head));
  all = krevo::llist_reverse_order(all);
  order.clear();
  llist_for_each_entry_safe(pos, all, ln) {
    order.push_back(pos->v);
    pos->ln.next = nullptr;
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 4, 3}));
  EXPECT_EQ(krevo::llist_reverse_order(nullptr), nullptr);
  LLIST_HEAD(other);
  EXPECT_TRUE(krevo::llist_add_batch(&it[5].ln, &it[5].ln, &other));
}

// Both processors add; CPU 0 is also the one remover, taking a node off after each of
// its own adds and then until the list stays empty.
CONTAINERS_TEST(LList, ConcurrentAddersAndOneRemover) {
  constexpr int kCpus = 2, kEach = 40000;
  LLIST_HEAD(head);
  krevo_test::kvector<litem> it(kCpus * kEach);
  std::atomic<int> ready{0}, done{0};
  std::vector<int> seen(it.size(), 0);
  auto start_together = [&ready] {
    ready++;
    while (ready < kCpus) std::this_thread::yield();
  };
  auto add = [&](int cpu, int i) {
    litem& x = it[cpu * kEach + i];
    x.v = cpu * kEach + i;
    krevo::llist_add(&x.ln, &head);
  };
  int popped = 0;
  auto pop = [&] {
    krevo::llist_node* n = krevo::llist_del_first(&head);
    if (!n) return false;
    seen[container_of(n, litem, ln)->v]++;
    popped++;
    return true;
  };
  std::thread adder = containers_test::start_on_cpu1([&] {
    start_together();
    for (int i = 0; i < kEach; i++) add(1, i);
    done++;
  });
  start_together();
  for (int i = 0; i < kEach; i++) {
    add(0, i);
    pop();
  }
  done++;
  for (;;) {
    bool finished = done == kCpus;
    if (!pop() && finished) break;
  }
  adder.join();
  EXPECT_EQ(popped, kCpus * kEach);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
}

// --- priority lists ---

using krevo::plist_head;
using krevo::plist_node;

struct pitem {
  int id;
  plist_node pn;
};

std::vector<std::pair<int, int>> order(plist_head* h) {
  std::vector<std::pair<int, int>> out;
  plist_node* pos;
  plist_for_each(pos, h) out.push_back({pos->priority, container_of(pos, pitem, pn)->id});
  return out;
}

// The ring holds exactly the first node of each priority, in order (a ring of one is
// the node's own self-linked link); the others have empty ring links.
void check_plist(plist_head* h) {
  std::vector<plist_node*> firsts;
  plist_node* prev = nullptr;
  plist_node* pos;
  plist_for_each(pos, h) {
    EXPECT_TRUE(!prev || prev->priority <= pos->priority);
    bool first = !prev || prev->priority != pos->priority;
    if (first)
      firsts.push_back(pos);
    else
      EXPECT_TRUE(krevo::list_empty(&pos->priority_link));
    prev = pos;
  }
  if (firsts.empty()) return;
  for (plist_node* f : firsts) EXPECT_EQ(krevo::list_empty(&f->priority_link), firsts.size() == 1);
  plist_node* r = firsts[0];
  for (size_t i = 0; i < firsts.size(); i++) {
    EXPECT_EQ(r, firsts[i]);
    r = container_of(r->priority_link.next, plist_node, priority_link);
  }
  EXPECT_EQ(r, firsts[0]);
}

CONTAINERS_TEST(PList, OrderRingAndRequeue) {
  PLIST_HEAD(h);
  krevo_test::kvector<pitem> it(4);
  int prios[] = {5, 3, 5, 7};
  for (int i = 0; i < 4; i++) {
    it[i].id = i;
    krevo::plist_node_init(&it[i].pn, prios[i]);
    krevo::plist_add(&it[i].pn, &h);
  }
  EXPECT_EQ(order(&h), (std::vector<std::pair<int, int>>{{3, 1}, {5, 0}, {5, 2}, {7, 3}}));
  EXPECT_FALSE(krevo::list_empty(&it[1].pn.priority_link));
  EXPECT_FALSE(krevo::list_empty(&it[0].pn.priority_link));
  EXPECT_TRUE(krevo::list_empty(&it[2].pn.priority_link));
  EXPECT_FALSE(krevo::list_empty(&it[3].pn.priority_link));
  check_plist(&h);

  // Requeue the first of two 5s: it becomes the second.
  krevo::plist_requeue(&it[0].pn, &h);
  EXPECT_EQ(order(&h), (std::vector<std::pair<int, int>>{{3, 1}, {5, 2}, {5, 0}, {7, 3}}));
  check_plist(&h);
  // Alone in its priority, or last: nothing changes.
  krevo::plist_requeue(&it[1].pn, &h);
  krevo::plist_requeue(&it[3].pn, &h);
  EXPECT_EQ(order(&h), (std::vector<std::pair<int, int>>{{3, 1}, {5, 2}, {5, 0}, {7, 3}}));

  // Deleting the first 5 puts the second on the ring.
  krevo::plist_del(&it[2].pn, &h);
  EXPECT_TRUE(krevo::plist_node_empty(&it[2].pn));
  EXPECT_FALSE(krevo::list_empty(&it[0].pn.priority_link));
  check_plist(&h);
  EXPECT_EQ(order(&h), (std::vector<std::pair<int, int>>{{3, 1}, {5, 0}, {7, 3}}));
  for (int i : {1, 0, 3}) krevo::plist_del(&it[i].pn, &h);
  EXPECT_TRUE(krevo::plist_head_empty(&h));
}

CONTAINERS_TEST(PList, AddingALinkedNodeWarnsAndChangesNothing) {
  int before = warnings_in("plist.cc");
  PLIST_HEAD(h);
  pitem a{0, {}}, b{1, {}}, c{2, {}};
  krevo::plist_node_init(&a.pn, 1);
  krevo::plist_node_init(&b.pn, 2);
  krevo::plist_node_init(&c.pn, 2);
  krevo::plist_add(&a.pn, &h);
  krevo::plist_add(&b.pn, &h);
  krevo::plist_add(&c.pn, &h);
  krevo::plist_del(&a.pn, &h);
  krevo::plist_add(&a.pn, &h);  // emptied by the delete: fine again
  EXPECT_EQ(warnings_in("plist.cc"), before);
  krevo::plist_add(&b.pn, &h);  // on the list (and on the ring)
  krevo::plist_add(&c.pn, &h);  // on the list
  EXPECT_EQ(order(&h), (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {2, 2}}));
  check_plist(&h);
  for (auto* p : {&a, &b, &c}) krevo::plist_del(&p->pn, &h);
  EXPECT_GE(warnings_in("plist.cc"), before + 2);
}

CONTAINERS_TEST(PList, RandomAgainstModel) {
  std::mt19937 rng(9);
  PLIST_HEAD(h);
  krevo_test::kvector<pitem> it(400);
  std::vector<int> idle;
  for (int i = 0; i < 400; i++) {
    it[i].id = i;
    idle.push_back(i);
  }
  std::vector<std::pair<int, int>> model;  // (priority, id) in list order
  for (int step = 0; step < 20000; step++) {
    unsigned op = rng() % 3;
    if (op == 0 && !idle.empty()) {
      int i = idle.back();
      idle.pop_back();
      int prio = static_cast<int>(rng() % 20) - 10;
      krevo::plist_node_init(&it[i].pn, prio);
      krevo::plist_add(&it[i].pn, &h);
      auto at = std::upper_bound(model.begin(), model.end(), std::make_pair(prio, INT32_MAX),
                                 [](auto& a, auto& b) { return a.first < b.first; });
      model.insert(at, {prio, i});
    } else if (op == 1 && !model.empty()) {
      size_t k = rng() % model.size();
      int i = model[k].second;
      krevo::plist_del(&it[i].pn, &h);
      model.erase(model.begin() + static_cast<long>(k));
      idle.push_back(i);
    } else if (!model.empty()) {
      size_t k = rng() % model.size();
      auto moved = model[k];
      krevo::plist_requeue(&it[moved.second].pn, &h);
      model.erase(model.begin() + static_cast<long>(k));
      auto at = std::upper_bound(model.begin(), model.end(), std::make_pair(moved.first, INT32_MAX),
                                 [](auto& a, auto& b) { return a.first < b.first; });
      model.insert(at, moved);
    }
    if (step % 250 == 0) {
      ASSERT_EQ(order(&h), model);
      check_plist(&h);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
