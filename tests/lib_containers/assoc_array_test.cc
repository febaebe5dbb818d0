// Associative arrays against a std::map model, with a checker for the placement rule,
// back links, counts and shortcut keys.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

#include <krevo/assoc_array.h>

#include "kenv.h"

namespace {

using krevo::assoc_array;
using krevo::assoc_array_edit;
using krevo::assoc_array_node;
using krevo::assoc_array_ptr;
using krevo::assoc_array_shortcut;

// Keys of up to four 32-bit words, bit i being bit i % 32 of word i / 32.
using Key = std::array<unsigned long, 4>;

struct Obj {
  Key key;
  int id;
};

std::map<const Obj*, int> freed;  // objects freed through free_object, and how often

unsigned long key_chunk(const void* index_key, int level) {
  return (*static_cast<const Key*>(index_key))[static_cast<size_t>(level / 32)];
}
unsigned long obj_chunk(const void* object, int level) {
  return static_cast<const Obj*>(object)->key[static_cast<size_t>(level / 32)];
}
bool compare(const void* object, const void* index_key) {
  return static_cast<const Obj*>(object)->key == *static_cast<const Key*>(index_key);
}
int first_diff(const Key& a, const Key& b) {
  for (int w = 0; w < 4; w++)
    if (unsigned long d = a[static_cast<size_t>(w)] ^ b[static_cast<size_t>(w)]) return w * 32 + __builtin_ctzl(d);
  return -1;
}
int diff(const void* object, const void* index_key) {
  return first_diff(static_cast<const Obj*>(object)->key, *static_cast<const Key*>(index_key));
}
// References held on objects (by the array, or taken by a gc iterator); free_object drops one.
std::map<const Obj*, int> refs;
void free_obj(void* object) {
  freed[static_cast<Obj*>(object)]++;
  EXPECT_GE(--refs[static_cast<Obj*>(object)], 0) << "object freed once too often";
}

const krevo::assoc_array_ops ops = {key_chunk, obj_chunk, compare, diff, free_obj};

int segment(const Key& k, int level) { return static_cast<int>((k[static_cast<size_t>(level / 32)] >> (level % 32)) & 15); }
bool is_meta(const assoc_array_ptr* p) { return krevo::assoc_array_ptr_is_meta(p); }
bool is_shortcut(const assoc_array_ptr* p) { return krevo::assoc_array_ptr_is_shortcut(p); }
assoc_array_node* to_node(const assoc_array_ptr* p) { return krevo::assoc_array_ptr_to_node(p); }
assoc_array_shortcut* to_shortcut(const assoc_array_ptr* p) { return krevo::assoc_array_ptr_to_shortcut(p); }
Obj* to_obj(const assoc_array_ptr* p) { return static_cast<Obj*>(krevo::assoc_array_ptr_to_leaf(p)); }

struct Shape {
  int nodes = 0, shortcuts = 0;
  std::vector<int> skip_tos;
  std::set<Obj*> objects;
};

// Checks a block and everything below it; returns the objects found.
std::vector<Obj*> check_block(assoc_array_ptr* p, assoc_array_ptr* parent, int parent_slot, int level, Shape* shape) {
  std::vector<Obj*> below;
  if (is_shortcut(p)) {
    assoc_array_shortcut* s = to_shortcut(p);
    shape->shortcuts++;
    shape->skip_tos.push_back(s->skip_to);
    EXPECT_EQ(s->back_link, parent);
    EXPECT_EQ(s->parent_slot, parent ? parent_slot : 0);
    EXPECT_TRUE(!parent || !is_shortcut(parent)) << "a shortcut below a shortcut";
    EXPECT_EQ(s->skip_to % 4, 0);
    EXPECT_GT(s->skip_to, parent ? level : 0);
    EXPECT_TRUE(s->next_node && is_meta(s->next_node) && !is_shortcut(s->next_node));
    below = check_block(s->next_node, p, 0, s->skip_to, shape);
    // The key words are every key's bits below skip_to; the bits above are zero.
    int words = (s->skip_to + 31) / 32;
    for (int w = 0; w < words; w++) {
      unsigned long mask = ~0ul;
      if (w == words - 1 && s->skip_to % 32) mask = (1ul << (s->skip_to % 32)) - 1;
      EXPECT_EQ(s->key_words[w] & ~mask, 0u);
      for (Obj* o : below) EXPECT_EQ(o->key[static_cast<size_t>(w)] & mask, s->key_words[w]) << "shortcut key word " << w;
    }
    return below;
  }
  assoc_array_node* n = to_node(p);
  shape->nodes++;
  EXPECT_EQ(n->back_link, parent);
  if (parent) {
    EXPECT_EQ(n->parent_slot, parent_slot);
  }
  for (int i = 0; i < 16; i++) {
    assoc_array_ptr* c = n->slots[i];
    if (!c) continue;
    if (is_meta(c)) {
      std::vector<Obj*> sub = check_block(c, p, i, level + 4, shape);
      for (Obj* o : sub) EXPECT_EQ(segment(o->key, level), i) << "metadata in the wrong slot at level " << level;
      // (A subtree may be left empty by deletions below a big node; gc folds it.)
      below.insert(below.end(), sub.begin(), sub.end());
    } else {
      Obj* o = to_obj(c);
      EXPECT_FALSE(is_meta(n->slots[segment(o->key, level)])) << "a leaf hides behind metadata at level " << level;
      EXPECT_TRUE(shape->objects.insert(o).second) << "object twice";
      below.push_back(o);
    }
  }
  EXPECT_EQ(n->leaf_count, below.size()) << "leaf_count at level " << level;
  return below;
}

Shape check_array(assoc_array* a, const std::map<Key, Obj*>& model) {
  Shape shape;
  if (a->root) {
    check_block(a->root, nullptr, 0, 0, &shape);
  }
  EXPECT_EQ(a->leaf_count, model.size());
  std::set<Obj*> want;
  for (auto& [k, o] : model) {
    want.insert(o);
    Key key = k;  // the model's copy is host memory
    EXPECT_EQ(krevo::assoc_array_find(a, &ops, &key), o);
  }
  EXPECT_EQ(shape.objects, want);
  // Iteration sees every object once (nothing changes meanwhile).
  std::multiset<const void*> seen;
  krevo::assoc_array_iterate(a, [](const void* obj, void* data) {
    static_cast<std::multiset<const void*>*>(data)->insert(obj);
    return 0;
  }, &seen);
  EXPECT_EQ(seen, std::multiset<const void*>(want.begin(), want.end()));
  return shape;
}

// An error pointer (the kernel's errno header clashes with the host's macros here).
bool is_err(const void* p) { return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095); }

void apply(assoc_array_edit* e) {
  ASSERT_FALSE(is_err(e));
  ASSERT_NE(e, nullptr);
  krevo::assoc_array_apply_edit(e);
}

// Objects are kernel memory: the array holds them and hands them to the operations.
Obj* make(const Key& k, int id) {
  Obj* o = new (krevo_test::arena_alloc(sizeof(Obj))) Obj{k, id};
  refs[o] = 1;  // the reference the array will hold
  return o;
}
void release(Obj* o) { krevo_test::arena_free(o); }

Key key1(unsigned long w0) { return Key{w0, 0, 0, 0}; }

// Inserts an object for each key (ids from first_id on), recording them in the model.
void insert_keys(assoc_array* a, std::map<Key, Obj*>* model, const std::vector<Key>& keys, int first_id) {
  for (const Key& k : keys) {
    Obj* o = make(k, first_id++);
    apply(krevo::assoc_array_insert(a, &ops, &o->key, o));
    (*model)[k] = o;
  }
}

std::vector<Key> low_keys(unsigned long from, unsigned long to, int shift = 0) {
  std::vector<Key> v;
  for (unsigned long i = from; i < to; i++) v.push_back(key1(i << shift));
  return v;
}

CONTAINERS_TEST(AssocArray, FirstNodeSplitAndReplace) {
  assoc_array a = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> model;
  // The first object: one node, slot 0.
  Obj* first = make(key1(0), 0);
  apply(krevo::assoc_array_insert(&a, &ops, &first->key, first));
  model[first->key] = first;
  ASSERT_NE(a.root, nullptr);
  EXPECT_EQ(to_node(a.root)->slots[0], krevo::assoc_array_leaf_to_ptr(first));
  EXPECT_EQ(a.leaf_count, 1u);

  // Keys differing in the first 4 bits fill the node; the 17th splits it.
  insert_keys(&a, &model, low_keys(1, 16), 1);
  Shape s = check_array(&a, model);
  EXPECT_EQ(s.nodes, 1);
  Obj* x = make(key1(0x10), 16);  // segment 0 at level 0, like key 0
  apply(krevo::assoc_array_insert(&a, &ops, &x->key, x));
  model[x->key] = x;
  s = check_array(&a, model);
  EXPECT_EQ(s.nodes, 2);
  EXPECT_EQ(s.shortcuts, 0);
  assoc_array_node* top = to_node(a.root);
  ASSERT_TRUE(is_meta(top->slots[0]));
  EXPECT_EQ(to_node(top->slots[0])->leaf_count, 2u);

  // The same key again: replaced, the old object freed after the grace period.
  Obj* y = make(key1(5), 99);
  freed.clear();
  apply(krevo::assoc_array_insert(&a, &ops, &y->key, y));
  EXPECT_EQ(a.leaf_count, 17u);
  EXPECT_EQ(krevo::assoc_array_find(&a, &ops, &y->key), y);
  krevo::rcu_barrier();
  EXPECT_EQ(freed[model[y->key]], 1);
  release(model[y->key]);
  model[y->key] = y;
  check_array(&a, model);

  krevo::assoc_array_destroy(&a, &ops);
  EXPECT_EQ(a.root, nullptr);
  for (auto& [k, o] : model) {
    EXPECT_EQ(freed[o], 1);
    release(o);
  }
  freed.clear();
}

CONTAINERS_TEST(AssocArray, ShortcutsAroundSharedPrefixes) {
  assoc_array a = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> model;
  auto add = [&](const Key& k, int id) {
    Obj* o = make(k, id);
    apply(krevo::assoc_array_insert(&a, &ops, &o->key, o));
    model[k] = o;
  };
  // 17 keys sharing their first 40 bits: a shortcut to level 40.
  for (int i = 0; i < 17; i++) add(Key{0x12345678, 0x9A | (static_cast<unsigned long>(i) << 8), 0, 0}, i);
  Shape s = check_array(&a, model);
  ASSERT_TRUE(is_shortcut(a.root));
  EXPECT_EQ(to_shortcut(a.root)->skip_to, 40);
  EXPECT_EQ(to_shortcut(a.root)->key_words[0], 0x12345678u);
  EXPECT_EQ(to_shortcut(a.root)->key_words[1], 0x9Au);

  // A key leaving the shortcut part-way (at bit 20): a new node there, a shortcut in
  // front of it and one behind it.
  add(Key{0x12345678 ^ (1ul << 20), 0x9A, 0, 0}, 100);
  s = check_array(&a, model);
  EXPECT_EQ(s.shortcuts, 2);
  std::multiset<int> skips(s.skip_tos.begin(), s.skip_tos.end());
  EXPECT_EQ(skips, (std::multiset<int>{20, 40}));

  // Leaving right at the start of the remaining shortcut (bit 24): no shortcut is
  // needed between the new node and the one it hangs from.
  add(Key{0x12345678 ^ (1ul << 24), 0x9A, 0, 0}, 101);
  check_array(&a, model);

  // Where the root shortcut is left in bits 4-7 the new node must still decode at
  // level 4 (behind a shortcut of its own), or the keys below it could not be found.
  assoc_array b = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> mb;
  insert_keys(&b, &mb, low_keys(0, 16, 8), 200);
  insert_keys(&b, &mb, {key1(0x10000)}, 216);
  ASSERT_TRUE(is_shortcut(b.root));
  EXPECT_EQ(to_shortcut(b.root)->skip_to, 8);
  insert_keys(&b, &mb, {key1(0x10)}, 217);
  check_array(&b, mb);

  // A shortcut ending at level 32 keeps its one key word whole.
  assoc_array c = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> mc;
  for (int i = 0; i < 17; i++) {
    Obj* p = make(Key{0xCAFEF00D, static_cast<unsigned long>(i), 0, 0}, 300 + i);
    apply(krevo::assoc_array_insert(&c, &ops, &p->key, p));
    mc[p->key] = p;
  }
  ASSERT_TRUE(is_shortcut(c.root));
  EXPECT_EQ(to_shortcut(c.root)->skip_to, 32);
  EXPECT_EQ(to_shortcut(c.root)->key_words[0], 0xCAFEF00Du);
  check_array(&c, mc);
  Key absent{0xCAFEF00D, 77, 0, 0};
  EXPECT_EQ(krevo::assoc_array_find(&c, &ops, &absent), nullptr);

  for (auto* arr : {&a, &b, &c}) krevo::assoc_array_destroy(arr, &ops);
  for (auto* m : {&model, &mb, &mc})
    for (auto& [k, p] : *m) release(p);
  freed.clear();
}

CONTAINERS_TEST(AssocArray, DeleteCollapseAndLast) {
  assoc_array a = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> model;
  // 17 objects: a node whose slot 0 leads to a second node.
  insert_keys(&a, &model, low_keys(0, 16), 0);
  insert_keys(&a, &model, {key1(0x10)}, 16);
  EXPECT_EQ(check_array(&a, model).nodes, 2);

  // Absent keys: nothing to do.
  Key none = key1(0x20);
  EXPECT_EQ(krevo::assoc_array_delete(&a, &ops, &none), nullptr);

  // Deleting one of the 17 collapses them into one node of 16.
  freed.clear();
  Key k3 = key1(3);
  apply(krevo::assoc_array_delete(&a, &ops, &k3));
  Obj* gone = model[k3];
  model.erase(k3);
  Shape s = check_array(&a, model);
  EXPECT_EQ(s.nodes, 1);
  EXPECT_EQ(to_node(a.root)->leaf_count, 16u);
  krevo::rcu_barrier();
  EXPECT_EQ(freed[gone], 1);
  EXPECT_EQ(freed.size(), 1u);
  release(gone);

  // Down to the last one, which leaves the root null.
  while (!model.empty()) {
    Key k = model.begin()->first;
    apply(krevo::assoc_array_delete(&a, &ops, &k));
    release(model.begin()->second);
    model.erase(model.begin());
    check_array(&a, model);
  }
  EXPECT_EQ(a.root, nullptr);
  EXPECT_EQ(a.leaf_count, 0u);
  krevo::rcu_barrier();
  freed.clear();
}

CONTAINERS_TEST(AssocArray, CancelLeavesTheArrayAlone) {
  assoc_array a = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> model;
  insert_keys(&a, &model, low_keys(0, 16), 0);
  assoc_array_node before = *to_node(a.root);
  assoc_array_ptr* root = a.root;
  // An insertion that would split the full node, and a deletion, both cancelled.
  Obj* x = make(key1(0x30), 50);
  assoc_array_edit* e = krevo::assoc_array_insert(&a, &ops, &x->key, x);
  ASSERT_FALSE(is_err(e));
  krevo::assoc_array_cancel_edit(e);
  Key k = key1(7);
  e = krevo::assoc_array_delete(&a, &ops, &k);
  ASSERT_NE(e, nullptr);
  krevo::assoc_array_cancel_edit(e);
  EXPECT_EQ(a.root, root);
  EXPECT_EQ(memcmp(&before, to_node(a.root), sizeof(before)), 0);
  check_array(&a, model);

  // Changing the object of an insertion before applying it.
  Obj* y = make(key1(0x30), 51);
  e = krevo::assoc_array_insert(&a, &ops, &x->key, x);
  krevo::assoc_array_insert_set_object(e, y);
  apply(e);
  model[y->key] = y;
  check_array(&a, model);
  release(x);

  // Clearing frees every object after the grace period.
  freed.clear();
  apply(krevo::assoc_array_clear(&a, &ops));
  EXPECT_EQ(a.root, nullptr);
  EXPECT_EQ(a.leaf_count, 0u);
  EXPECT_EQ(krevo::assoc_array_clear(&a, &ops), nullptr);
  krevo::rcu_barrier();
  EXPECT_EQ(freed.size(), model.size());
  for (auto& [kk, o] : model) {
    EXPECT_EQ(freed[o], 1);
    release(o);
  }
  freed.clear();
}

// Random keys in families sharing prefixes of different lengths.
Key random_key(std::mt19937& rng) {
  static const int prefix_bits[] = {0, 4, 8, 28, 32, 36, 40, 64, 68, 100};
  static Key patterns[10];
  static bool init = false;
  if (!init) {
    std::mt19937 p(1234);
    for (auto& k : patterns)
      for (auto& w : k) w = p();
    init = true;
  }
  int f = static_cast<int>(rng() % 10);
  Key k = patterns[f];
  int from = prefix_bits[f];
  // A few random bits above the prefix, so that keys collide often at every level.
  for (int n = 0; n < 3; n++) {
    int bit = from + static_cast<int>(rng() % 12);
    if (bit < 128) k[static_cast<size_t>(bit / 32)] ^= 1ul << (bit % 32);
  }
  return k;
}

bool keep_even(void* object, void*) {
  bool keep = static_cast<Obj*>(object)->id % 2 == 0;
  if (keep) refs[static_cast<Obj*>(object)]++;
  return keep;
}
bool keep_none(void*, void*) { return false; }

CONTAINERS_TEST(AssocArray, RandomAgainstModelWithGc) {
  std::mt19937 rng(21);
  assoc_array a = ASSOC_ARRAY_INIT;
  std::map<Key, Obj*> model;
  std::vector<Obj*> all;
  refs.clear();
  int id = 0;
  for (int step = 0; step < 6000; step++) {
    Key k = random_key(rng);
    if (rng() % 100 < 60) {
      Obj* o = make(k, id++);
      all.push_back(o);
      apply(krevo::assoc_array_insert(&a, &ops, &o->key, o));
      model[k] = o;
    } else {
      assoc_array_edit* e = krevo::assoc_array_delete(&a, &ops, &k);
      auto it = model.find(k);
      if (it == model.end()) {
        ASSERT_EQ(e, nullptr);
      } else {
        apply(e);
        model.erase(it);
      }
    }
    if (step % 200 == 0) {
      check_array(&a, model);
      if (::testing::Test::HasFailure()) return;
    }
    if (step == 3000) {
      // Keep the even ids: the iterator takes a reference on those, and every old
      // object is released once.
      ASSERT_EQ(krevo::assoc_array_gc(&a, &ops, keep_even, nullptr), 0);
      for (auto it = model.begin(); it != model.end();)
        it = it->second->id % 2 ? model.erase(it) : std::next(it);
      check_array(&a, model);
    }
  }
  // Everything replaced or removed has been released once the grace period is over;
  // what the array holds keeps its one reference.
  krevo::rcu_barrier();
  std::set<Obj*> held;
  for (auto& [k, o] : model) held.insert(o);
  for (Obj* o : all) EXPECT_EQ(refs[o], held.count(o) ? 1 : 0) << "object " << o->id;

  // Keeping nothing empties the array and releases everything.
  ASSERT_EQ(krevo::assoc_array_gc(&a, &ops, keep_none, nullptr), 0);
  EXPECT_EQ(a.root, nullptr);
  EXPECT_EQ(a.leaf_count, 0u);
  krevo::rcu_barrier();
  for (Obj* o : all) {
    EXPECT_EQ(refs[o], 0);
    release(o);
  }
  refs.clear();
  freed.clear();
  EXPECT_EQ(krevo::assoc_array_gc(&a, &ops, keep_none, nullptr), 0);  // empty: nothing to do
}

}  // namespace
