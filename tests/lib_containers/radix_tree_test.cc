// The radix tree against a std::map model, with a checker for the tree's shape, counts
// and tag summaries.
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <krevo/gfp.h>
#include <krevo/radix-tree.h>

#include "kenv.h"

namespace {

using krevo::radix_tree_iter;
using krevo::radix_tree_node;
using krevo::radix_tree_root;

constexpr unsigned NTAGS = krevo::RADIX_TREE_MAX_TAGS;
constexpr int kEEXIST = -17;  // the host's errno macros hide the kernel's names

// Distinct non-null items and exceptional entries for small n (never dereferenced).
void* item(unsigned long n) { return reinterpret_cast<void*>((n % 0x3FFFFFFF + 1) << 2); }
void* exceptional(unsigned long n) { return reinterpret_cast<void*>(((n % 0x3FFFFFFF + 1) << 2) | 2); }
uintptr_t bits(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool is_node(const void* p) { return (bits(p) & 3) == 1; }
radix_tree_node* node_of(void* p) { return reinterpret_cast<radix_tree_node*>(bits(p) - 1); }
bool node_tag(const radix_tree_node* n, unsigned tag, unsigned slot) {
  return (n->tags[tag][slot / 32] >> (slot % 32)) & 1;
}

struct Model {
  std::map<unsigned long, void*> items;
  std::map<unsigned long, std::bitset<NTAGS>> tags;

  bool any_tag(unsigned tag) const {
    for (auto& [i, t] : tags)
      if (t[tag]) return true;
    return false;
  }
};

// Walks one subtree; returns the tags found below it.
std::bitset<NTAGS> check_node(radix_tree_node* n, radix_tree_node* parent, unsigned offset, unsigned long base,
                              const Model& m, size_t* seen) {
  std::bitset<NTAGS> below;
  EXPECT_EQ(n->parent, parent);
  EXPECT_EQ(n->offset, offset);
  if (parent) {
    EXPECT_EQ(n->shift + 6u, parent->shift);
  }
  EXPECT_LE(n->shift, 30u);
  EXPECT_NE(n->count, 0) << "an empty node stayed in the tree";
  EXPECT_TRUE(krevo::list_empty(&n->user_list));
  unsigned count = 0, exc = 0;
  for (unsigned s = 0; s < 64; s++) {
    void* e = n->slots[s];
    unsigned long idx = base + (static_cast<unsigned long>(s) << n->shift);
    std::bitset<NTAGS> slot_tags;
    if (!e) {
      for (unsigned t = 0; t < NTAGS; t++) EXPECT_FALSE(node_tag(n, t, s)) << "tag on an empty slot";
      continue;
    }
    count++;
    if (is_node(e)) {
      EXPECT_NE(n->shift, 0u) << "a bottom node points at a node";
      slot_tags = check_node(node_of(e), n, s, idx, m, seen);
    } else {
      if (bits(e) & 2) exc++;
      (*seen)++;
      auto it = m.items.find(idx);
      EXPECT_TRUE(it != m.items.end() && it->second == e) << "unexpected entry at " << idx;
      auto t = m.tags.find(idx);
      if (t != m.tags.end()) slot_tags = t->second;
    }
    for (unsigned t = 0; t < NTAGS; t++)
      EXPECT_EQ(node_tag(n, t, s), slot_tags[t]) << "tag " << t << " of slot " << s << " at shift " << int(n->shift);
    below |= slot_tags;
  }
  EXPECT_EQ(n->count, count);
  EXPECT_EQ(n->exceptional_count, exc);
  return below;
}

void check_tree(radix_tree_root* root, const Model& m) {
  size_t seen = 0;
  std::bitset<NTAGS> below;
  void* top = root->top_entry;
  if (!top) {
    EXPECT_TRUE(m.items.empty());
  } else if (!is_node(top)) {
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items.begin()->first, 0u);
    EXPECT_EQ(m.items.begin()->second, top);
    seen = 1;
    auto t = m.tags.find(0);
    if (t != m.tags.end()) below = t->second;
  } else {
    radix_tree_node* n = node_of(top);
    below = check_node(n, nullptr, 0, 0, m, &seen);
    // The range covers every index held.
    unsigned long maxindex = (64ul << n->shift) - 1;
    EXPECT_LE(m.items.rbegin()->first, maxindex);
    // A top node keeping only slot 0 would have been shrunk.
    EXPECT_FALSE(n->count == 1 && n->slots[0] && (is_node(n->slots[0]) || n->shift == 0));
  }
  EXPECT_EQ(seen, m.items.size());
  for (unsigned t = 0; t < NTAGS; t++) {
    EXPECT_EQ(krevo::radix_tree_tagged(root, t) != 0, below[t]) << "root tag " << t;
    EXPECT_EQ(below[t], m.any_tag(t));
  }
  EXPECT_EQ(root->alloc_flags & krevo::RADIX_TREE_GFP_MASK, krevo::GFP_KERNEL);
}

std::vector<std::pair<unsigned long, void*>> walk(radix_tree_root* root, unsigned long start, int tag = -1) {
  std::vector<std::pair<unsigned long, void*>> out;
  radix_tree_iter iter;
  void** slot;
  if (tag < 0) {
    radix_tree_for_each_slot(slot, root, &iter, start) out.push_back({iter.index, *slot});
  } else {
    radix_tree_for_each_tagged(slot, root, &iter, start, static_cast<unsigned>(tag)) out.push_back({iter.index, *slot});
  }
  return out;
}

std::vector<std::pair<unsigned long, void*>> model_walk(const Model& m, unsigned long start, int tag = -1) {
  std::vector<std::pair<unsigned long, void*>> out;
  for (auto it = m.items.lower_bound(start); it != m.items.end(); ++it) {
    if (tag >= 0) {
      auto t = m.tags.find(it->first);
      if (t == m.tags.end() || !t->second[tag]) continue;
    }
    out.push_back(*it);
  }
  return out;
}

unsigned long random_index(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return rng() % 64;
    case 1: return rng() % 5000;
    case 2: return rng() % 300000;
    default: return rng();  // the whole 32-bit range
  }
}

// Half the time an index the map holds, else any index.
template <typename Map>
unsigned long pick(const Map& map, std::mt19937& rng) {
  unsigned long idx = random_index(rng);
  if (rng() % 2) {
    auto it = map.lower_bound(idx);
    if (it != map.end()) return it->first;
  }
  return idx;
}

CONTAINERS_TEST(RadixTree, RandomAgainstModel) {
  std::mt19937 rng(11);
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  Model m;
  unsigned long serial = 0;
  for (int round = 0; round < 3; round++) {
    for (int step = 0; step < 6000; step++) {
      unsigned op = rng() % 100;
      if (op < 40 || m.items.empty()) {
        unsigned long idx = random_index(rng);
        void* e = rng() % 8 ? item(serial++) : exceptional(serial++);
        int ret = krevo::radix_tree_insert(&root, idx, e);
        if (m.items.count(idx)) {
          ASSERT_EQ(ret, kEEXIST);
        } else {
          ASSERT_EQ(ret, 0);
          m.items[idx] = e;
        }
      } else if (op < 65) {
        auto it = m.items.lower_bound(random_index(rng));
        if (it == m.items.end()) it = m.items.begin();
        bool by_item = rng() % 2;
        void* wrong = item(serial++);
        if (by_item && rng() % 4 == 0) {  // a mismatching item deletes nothing
          ASSERT_EQ(krevo::radix_tree_delete_item(&root, it->first, wrong), nullptr);
          continue;
        }
        ASSERT_EQ(krevo::radix_tree_delete_item(&root, it->first, by_item ? it->second : nullptr), it->second);
        m.tags.erase(it->first);
        m.items.erase(it);
      } else if (op < 80) {
        auto it = m.items.lower_bound(random_index(rng));
        if (it == m.items.end()) continue;
        unsigned tag = rng() % NTAGS;
        ASSERT_EQ(krevo::radix_tree_tag_set(&root, it->first, tag), it->second);
        m.tags[it->first][tag] = true;
      } else if (op < 90) {
        unsigned long idx = pick(m.tags, rng);
        unsigned tag = rng() % NTAGS;
        auto it = m.items.find(idx);
        ASSERT_EQ(krevo::radix_tree_tag_clear(&root, idx, tag), it == m.items.end() ? nullptr : it->second);
        if (m.tags.count(idx)) m.tags[idx][tag] = false;
      } else {
        unsigned long idx = pick(m.items, rng);
        auto it = m.items.find(idx);
        ASSERT_EQ(krevo::radix_tree_lookup(&root, idx), it == m.items.end() ? nullptr : it->second);
        unsigned tag = rng() % NTAGS;
        auto t = m.tags.find(idx);
        ASSERT_EQ(krevo::radix_tree_tag_get(&root, idx, tag), t != m.tags.end() && t->second[tag] ? 1 : 0);
      }
      if (step % 500 == 0) {
        check_tree(&root, m);
        if (::testing::Test::HasFailure()) return;
        // Walks and gang lookups from a random start.
        unsigned long start = random_index(rng);
        ASSERT_EQ(walk(&root, start), model_walk(m, start));
        int tag = static_cast<int>(rng() % NTAGS);
        ASSERT_EQ(walk(&root, start, tag), model_walk(m, start, tag));
        krevo_test::kvector<void*> res(50);
        unsigned max = rng() % 50 + 1;
        unsigned n = krevo::radix_tree_gang_lookup(&root, res.data(), start, max);
        auto want = model_walk(m, start);
        ASSERT_EQ(n, std::min<size_t>(max, want.size()));
        for (unsigned i = 0; i < n; i++) ASSERT_EQ(res[i], want[i].second);
        n = krevo::radix_tree_gang_lookup_tag(&root, res.data(), start, max, static_cast<unsigned>(tag));
        want = model_walk(m, start, tag);
        ASSERT_EQ(n, std::min<size_t>(max, want.size()));
        for (unsigned i = 0; i < n; i++) ASSERT_EQ(res[i], want[i].second);
        krevo_test::kvector<void**> slots(50);
        krevo_test::kvector<unsigned long> indices(50);
        n = krevo::radix_tree_gang_lookup_slot(&root, slots.data(), indices.data(), start, max);
        want = model_walk(m, start);
        ASSERT_EQ(n, std::min<size_t>(max, want.size()));
        for (unsigned i = 0; i < n; i++) {
          ASSERT_EQ(*slots[i], want[i].second);
          ASSERT_EQ(indices[i], want[i].first);
        }
        krevo::rcu_barrier();
      }
    }
    // Empty most of it again, so that shrinking and node freeing get their turn.
    while (m.items.size() > (round == 2 ? 0u : 30u)) {
      auto it = m.items.begin();
      std::advance(it, rng() % m.items.size());
      ASSERT_EQ(krevo::radix_tree_delete(&root, it->first), it->second);
      m.tags.erase(it->first);
      m.items.erase(it);
    }
    check_tree(&root, m);
  }
  EXPECT_EQ(root.top_entry, nullptr);
  EXPECT_EQ(root.alloc_flags, krevo::GFP_KERNEL);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RadixTree, GrowAndShrinkShapes) {
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  // Index 0 into an empty tree: held directly, no node.
  ASSERT_EQ(krevo::radix_tree_insert(&root, 0, item(0)), 0);
  EXPECT_EQ(root.top_entry, item(0));
  krevo::radix_tree_tag_set(&root, 0, 1);
  EXPECT_TRUE(krevo::radix_tree_tagged(&root, 1));
  EXPECT_EQ(krevo::radix_tree_tag_get(&root, 0, 1), 1);
  EXPECT_EQ(krevo::radix_tree_tag_get(&root, 0, 0), 0);

  // Index 1: one node of shift 0 holding both, the root tags copied to slot 0.
  ASSERT_EQ(krevo::radix_tree_insert(&root, 1, item(1)), 0);
  ASSERT_TRUE(is_node(root.top_entry));
  radix_tree_node* n = node_of(root.top_entry);
  EXPECT_EQ(n->shift, 0);
  EXPECT_EQ(n->count, 2);
  EXPECT_EQ(n->slots[0], item(0));
  EXPECT_EQ(n->slots[1], item(1));
  EXPECT_TRUE(node_tag(n, 1, 0));
  EXPECT_FALSE(node_tag(n, 0, 0) || node_tag(n, 2, 0) || node_tag(n, 1, 1));

  // A null item is refused.
  EXPECT_EQ(krevo::radix_tree_insert(&root, 2, nullptr), -22);
  EXPECT_EQ(n->count, 2);

  // The same index again: -EEXIST, nothing changed.
  EXPECT_EQ(krevo::radix_tree_insert(&root, 1, item(99)), kEEXIST);
  EXPECT_EQ(krevo::radix_tree_lookup(&root, 1), item(1));

  // Index 64 adds a level.
  ASSERT_EQ(krevo::radix_tree_insert(&root, 64, item(64)), 0);
  radix_tree_node* top = node_of(root.top_entry);
  EXPECT_EQ(top->shift, 6);
  EXPECT_EQ(top->count, 2);
  EXPECT_EQ(top->slots[0], root.top_entry == nullptr ? nullptr : reinterpret_cast<void*>(bits(n) | 1));
  EXPECT_EQ(n->parent, top);
  EXPECT_TRUE(node_tag(top, 1, 0));
  EXPECT_TRUE(krevo::radix_tree_tagged(&root, 1));

  // The heights: one more level for each 6 bits.
  struct {
    unsigned long index;
    unsigned shift;
  } heights[] = {{4095, 6}, {4096, 12}, {262143, 12}, {262144, 18}, {16777216, 24}, {1073741824, 30}, {0xFFFFFFFFul, 30}};
  for (auto& h : heights) {
    ASSERT_EQ(krevo::radix_tree_insert(&root, h.index, item(h.index)), 0);
    EXPECT_EQ(node_of(root.top_entry)->shift, h.shift) << h.index;
    EXPECT_EQ(krevo::radix_tree_lookup(&root, h.index), item(h.index));
  }

  // Deleting everything but index 0 shrinks back to the item in the root.
  for (unsigned long idx : {1ul, 64ul, 4095ul, 4096ul, 262143ul, 262144ul, 16777216ul, 1073741824ul, 0xFFFFFFFFul})
    ASSERT_EQ(krevo::radix_tree_delete(&root, idx), item(idx));
  EXPECT_EQ(root.top_entry, item(0));
  EXPECT_TRUE(krevo::radix_tree_tagged(&root, 1));
  EXPECT_EQ(krevo::radix_tree_tag_get(&root, 0, 1), 1);

  // Deleting the last item clears the root tags.
  ASSERT_EQ(krevo::radix_tree_delete(&root, 0), item(0));
  EXPECT_EQ(root.top_entry, nullptr);
  EXPECT_EQ(root.alloc_flags, krevo::GFP_KERNEL);
  EXPECT_EQ(krevo::radix_tree_delete(&root, 0), nullptr);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RadixTree, TagEdgeCases) {
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  for (unsigned long i : {3ul, 5ul, 40ul, 70ul}) ASSERT_EQ(krevo::radix_tree_insert(&root, i, item(i)), 0);
  krevo::radix_tree_tag_set(&root, 5, 0);
  krevo::radix_tree_tag_set(&root, 40, 0);
  radix_tree_node* top = node_of(root.top_entry);
  unsigned long before[NTAGS][2];
  memcpy(before, top->tags, sizeof(before));
  krevo::gfp_t flags_before = root.alloc_flags;

  // Clearing a tag where nothing is stored: null, and no tag moves.
  EXPECT_EQ(krevo::radix_tree_tag_clear(&root, 6, 0), nullptr);
  EXPECT_EQ(krevo::radix_tree_tag_clear(&root, 1u << 20, 0), nullptr);
  EXPECT_EQ(memcmp(before, top->tags, sizeof(before)), 0);
  EXPECT_EQ(root.alloc_flags, flags_before);

  // A tagged walk over slots 5 and 40 of one node: 5 in a chunk clipped at 5 + 32.
  radix_tree_iter iter;
  krevo::radix_tree_iter_init(&iter, 0);
  void** slot = krevo::radix_tree_next_chunk(&root, &iter, krevo::RADIX_TREE_ITER_TAGGED | 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(iter.index, 5u);
  EXPECT_EQ(iter.next_index, 37u);
  EXPECT_EQ(iter.tags, 1u);
  EXPECT_EQ(*slot, item(5));
  EXPECT_EQ(krevo::radix_tree_next_slot(slot, &iter, krevo::RADIX_TREE_ITER_TAGGED | 0), nullptr);
  slot = krevo::radix_tree_next_chunk(&root, &iter, krevo::RADIX_TREE_ITER_TAGGED | 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(iter.index, 40u);
  EXPECT_EQ(*slot, item(40));
  EXPECT_EQ(walk(&root, 0, 0), (std::vector<std::pair<unsigned long, void*>>{{5, item(5)}, {40, item(40)}}));

  // Clearing one of two tagged items keeps the root tag; the second clears it.
  EXPECT_EQ(krevo::radix_tree_tag_clear(&root, 5, 0), item(5));
  EXPECT_TRUE(krevo::radix_tree_tagged(&root, 0));
  EXPECT_EQ(krevo::radix_tree_tag_clear(&root, 40, 0), item(40));
  EXPECT_FALSE(krevo::radix_tree_tagged(&root, 0));
  EXPECT_EQ(krevo::radix_tree_next_chunk(&root, &iter, krevo::RADIX_TREE_ITER_TAGGED | 0), nullptr);

  // Tagging through a walker stops where the tag is already set.
  Model m;
  for (unsigned long i : {3ul, 5ul, 40ul, 70ul}) m.items[i] = item(i);
  radix_tree_for_each_slot(slot, &root, &iter, 0) {
    if (iter.index == 5 || iter.index == 70) {
      krevo::radix_tree_iter_tag_set(&root, &iter, 2);
      m.tags[iter.index][2] = true;
    }
  }
  check_tree(&root, m);

  // Clearing all tags of one slot.
  radix_tree_node* node;
  void** s70;
  ASSERT_EQ(krevo::__radix_tree_lookup(&root, 70, &node, &s70), item(70));
  krevo::radix_tree_clear_tags(&root, node, s70);
  m.tags.erase(70);
  check_tree(&root, m);

  for (unsigned long i : {3ul, 5ul, 40ul, 70ul}) krevo::radix_tree_delete(&root, i);
  EXPECT_EQ(root.top_entry, nullptr);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RadixTree, WalksGangLookupsAndWrap) {
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  void* res[8];
  EXPECT_EQ(krevo::radix_tree_gang_lookup(&root, res, 0, 8), 0u);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 0, item(0)), 0);
  EXPECT_EQ(krevo::radix_tree_gang_lookup(&root, res, 0, 0), 0u);  // max 0
  EXPECT_EQ(krevo::radix_tree_gang_lookup(&root, res, 0, 8), 1u);
  EXPECT_EQ(krevo::radix_tree_gang_lookup(&root, res, 1, 8), 0u);

  // Exceptional entries come back from gang lookups too.
  ASSERT_EQ(krevo::radix_tree_insert(&root, 10, exceptional(10)), 0);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 11, item(11)), 0);
  EXPECT_EQ(node_of(root.top_entry)->exceptional_count, 1);
  ASSERT_EQ(krevo::radix_tree_gang_lookup(&root, res, 1, 8), 2u);
  EXPECT_EQ(res[0], exceptional(10));
  EXPECT_EQ(res[1], item(11));

  // The last index: the walk ends after it instead of wrapping to 0.
  ASSERT_EQ(krevo::radix_tree_insert(&root, 0xFFFFFFFFul, item(7)), 0);
  auto all = walk(&root, 0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().first, 0xFFFFFFFFul);
  EXPECT_EQ(walk(&root, 0xFFFFFFFFul).size(), 1u);
  // A chunk search starting where a previous chunk wrapped past the last index ends.
  radix_tree_iter iter;
  iter.index = 0xFFFFFFFFul;
  iter.next_index = 0;
  iter.tags = 0;
  iter.node = nullptr;
  EXPECT_EQ(krevo::radix_tree_next_chunk(&root, &iter, 0), nullptr);

  // Resuming after every slot (as a walker that drops its lock) sees everything once,
  // including the last index.
  std::vector<unsigned long> seen;
  void** slot;
  radix_tree_for_each_slot(slot, &root, &iter, 0) {
    seen.push_back(iter.index);
    slot = krevo::radix_tree_iter_resume(slot, &iter);
  }
  EXPECT_EQ(seen, (std::vector<unsigned long>{0, 10, 11, 0xFFFFFFFFul}));

  // A contiguous walk stops at the first hole.
  for (unsigned long i = 12; i < 70; i++) ASSERT_EQ(krevo::radix_tree_insert(&root, i, item(i)), 0);
  seen.clear();
  radix_tree_for_each_contig(slot, &root, &iter, 10) seen.push_back(iter.index);
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen.back(), 69u);
  seen.clear();
  radix_tree_for_each_contig(slot, &root, &iter, 5) seen.push_back(iter.index);
  EXPECT_TRUE(seen.empty());

  // Replacing through a walker; replacing with null deletes and frees empty nodes.
  radix_tree_for_each_slot(slot, &root, &iter, 12) {
    if (iter.index >= 70) break;
    krevo::radix_tree_iter_replace(&root, &iter, slot, iter.index % 2 ? item(iter.index + 1000) : nullptr);
  }
  for (unsigned long i = 12; i < 70; i++)
    ASSERT_EQ(krevo::radix_tree_lookup(&root, i), i % 2 ? item(i + 1000) : nullptr) << i;
  for (unsigned long i : {0ul, 10ul, 11ul, 0xFFFFFFFFul}) ASSERT_NE(krevo::radix_tree_delete(&root, i), nullptr);
  for (unsigned long i = 13; i < 70; i += 2) ASSERT_EQ(krevo::radix_tree_delete(&root, i), item(i + 1000));
  EXPECT_EQ(root.top_entry, nullptr);
  krevo::rcu_barrier();
}

struct UpdateLog {
  std::vector<radix_tree_node*> nodes;
  std::vector<void*> slot0;
};
void log_update(radix_tree_node* node, void* priv) {
  auto* l = static_cast<UpdateLog*>(priv);
  l->nodes.push_back(node);
  l->slot0.push_back(node->slots[0]);
}

CONTAINERS_TEST(RadixTree, ReplaceShrinkCallbackAndRetryMarker) {
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 0, item(0)), 0);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 1, item(1)), 0);
  radix_tree_node* node;
  void** slot;
  ASSERT_EQ(krevo::__radix_tree_lookup(&root, 1, &node, &slot), item(1));
  radix_tree_node* old_top = node;
  UpdateLog log;
  krevo::__radix_tree_replace(&root, node, slot, nullptr, log_update, &log);
  // The callback runs for the change, then for the node the shrink emptied, whose slot
  // 0 now turns readers back to the root.
  ASSERT_EQ(log.nodes.size(), 2u);
  EXPECT_EQ(log.nodes[0], old_top);
  EXPECT_EQ(log.nodes[1], old_top);
  EXPECT_EQ(log.slot0[1], RADIX_TREE_RETRY);
  EXPECT_EQ(root.top_entry, item(0));
  krevo::rcu_barrier();

  // A path created but never filled is removed by the node deletion.
  radix_tree_root r2 = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  ASSERT_EQ(krevo::__radix_tree_create(&r2, 5000, 0, &node, &slot), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->count, 0);
  EXPECT_EQ(*slot, nullptr);
  krevo::__radix_tree_delete_node(&r2, node, nullptr, nullptr);
  EXPECT_EQ(r2.top_entry, nullptr);

  // Replacing in place keeps the counts.
  ASSERT_EQ(krevo::radix_tree_insert(&r2, 7, item(7)), 0);
  ASSERT_EQ(krevo::radix_tree_insert(&r2, 8, item(8)), 0);
  void** s7 = krevo::radix_tree_lookup_slot(&r2, 7);
  ASSERT_NE(s7, nullptr);
  EXPECT_EQ(krevo::radix_tree_lookup_slot(&r2, 9), nullptr);
  krevo::radix_tree_replace_slot(&r2, s7, item(77));
  EXPECT_EQ(krevo::radix_tree_lookup(&r2, 7), item(77));
  Model m;
  m.items = {{7, item(77)}, {8, item(8)}};
  check_tree(&r2, m);
  krevo::radix_tree_delete(&r2, 7);
  krevo::radix_tree_delete(&r2, 8);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RadixTree, LargeEntryCoversItsSlot) {
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 3, item(3)), 0);
  // An order-6 entry takes one slot of a shift-6 node and answers for all 64 indexes.
  ASSERT_EQ(krevo::__radix_tree_insert(&root, 128, 6, item(128)), 0);
  for (unsigned long i = 128; i < 192; i++) ASSERT_EQ(krevo::radix_tree_lookup(&root, i), item(128)) << i;
  EXPECT_EQ(krevo::radix_tree_lookup(&root, 192), nullptr);
  EXPECT_EQ(krevo::__radix_tree_insert(&root, 130, 0, item(1)), kEEXIST);
  auto all = walk(&root, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], std::make_pair(128ul, item(128)));
  EXPECT_EQ(krevo::radix_tree_delete(&root, 150), item(128));
  EXPECT_EQ(krevo::radix_tree_delete(&root, 3), item(3));
  EXPECT_EQ(root.top_entry, nullptr);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RadixTree, PreloadPools) {
  krevo::radix_tree_pool* pool = this_cpu_ptr(krevo::radix_tree_preloads);
  krevo::radix_tree_cpu_dead(0);
  EXPECT_EQ(pool->pool_count, 0u);
  EXPECT_EQ(krevo::radix_tree_maybe_preload_order(krevo::GFP_KERNEL, 0), 0);
  EXPECT_EQ(pool->pool_count, 11u);
  EXPECT_EQ(krevo::radix_tree_maybe_preload_order(krevo::GFP_KERNEL, 9), 0);
  EXPECT_EQ(pool->pool_count, 18u);
  // Without blocking flags nothing is filled.
  krevo::radix_tree_cpu_dead(0);
  EXPECT_EQ(krevo::radix_tree_maybe_preload(krevo::GFP_ATOMIC), 0);
  EXPECT_EQ(krevo::radix_tree_maybe_preload_order(krevo::GFP_ATOMIC, 9), 0);
  EXPECT_EQ(pool->pool_count, 0u);
  EXPECT_EQ(krevo::radix_tree_preload(krevo::GFP_KERNEL), 0);
  EXPECT_EQ(pool->pool_count, 11u);
  // The chain through user_word holds exactly the counted nodes.
  unsigned n = 0;
  for (auto* node = pool->pool_first; node; node = static_cast<radix_tree_node*>(node->user_word)) n++;
  EXPECT_EQ(n, 11u);

  // An insertion that must not sleep still works after preloading.
  radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_ATOMIC);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 123456, item(1)), 0);
  EXPECT_EQ(krevo::radix_tree_lookup(&root, 123456), item(1));
  krevo::radix_tree_delete(&root, 123456);
  krevo::radix_tree_cpu_dead(0);
  EXPECT_EQ(pool->pool_count, 0u);
  EXPECT_EQ(pool->pool_first, nullptr);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RadixTree, PreloadWithoutBlockingWarns) {
  EXPECT_EQ(krevo::radix_tree_preload(krevo::GFP_ATOMIC), 0);
  // A one-time warning: its flag is a kernel static that outlives the board, and no
  // other test of this program sets it off, so it shows in this board's log.
  EXPECT_GE(containers_test::warnings_in("radix-tree.cc"), 1);
}

}  // namespace
