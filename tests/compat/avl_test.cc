// avl.h: the ordered map against std::multimap under random inserts and
// deletes (duplicates allowed or not), and the searches a path tree needs:
// exact, first >= key, last <= key, walks in key order.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libubox/avl.h>
}

namespace {

// Runs the intrusive tree beside a reference container and compares the two after each change and
// in a final sweep of searches. The tree node sits inside Item and its key pointer refers to the
// same Item, so an Item must stay alive and in place while it is linked. cmpInt gives the order,
// walk() reads the keys in sequence, and height() checks the structure under the root. The second
// test uses a small fixed set of keys to exercise the element macros.
struct Item {
    int key;
    avl_node node;
};

int cmpInt(const void *a, const void *b, void *) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing instead of subtracting gives -1, 0 or 1 without integer overflow.
    return x < y ? -1 : x > y;
}

std::vector<int> walk(avl_tree *t) {
    std::vector<int> out;
    Item *it;
    avl_for_each_element(t, it, node) out.push_back(it->key);
    return out;
}

// Height of the subtree, checking parent links and key order on the way.
int height(const avl_node *n, const avl_node *parent, bool *ok) {
    if (!n)
        return 0;
    if (n->parent != parent)
        *ok = false;
    int k = *static_cast<const int *>(n->key);
    // The comparison is strict in both directions, so equal keys may sit on either side of a node
    // when duplicates are allowed.
    if (n->left && *static_cast<const int *>(n->left->key) > k)
        *ok = false;
    if (n->right && *static_cast<const int *>(n->right->key) < k)
        *ok = false;
    int l = height(n->left, n, ok), r = height(n->right, n, ok);
    return 1 + (l > r ? l : r);
}

TEST(Avl, RandomInsertsAndDeletesMatchAMultimap) {
    for (bool dups : {false, true}) {
        SCOPED_TRACE(dups ? "duplicates" : "unique");
        avl_tree t;
        avl_init(&t, cmpInt, dups, nullptr);
        std::multimap<int, Item *> ref;
        std::vector<std::unique_ptr<Item>> pool;
        std::mt19937 rng(7);
        for (int step = 0; step < 20000; step++) {
            // About two steps in three try an insert, so the tree grows while deletes keep
            // reshaping it.
            if (ref.empty() || rng() % 3 != 0) {
                auto it = std::make_unique<Item>();
                it->key = (int)(rng() % 2000);
                it->node.key = &it->key;
                bool present = ref.count(it->key) != 0;
                int r = avl_insert(&t, &it->node);
                // Only a key already present in a tree without duplicates is refused; otherwise
                // the insert returns 0.
                EXPECT_EQ(r, !dups && present ? -1 : 0);
                if (r == 0) {
                    ref.emplace(it->key, it.get());
                    // The pool keeps linked Items alive, and deleted ones too, until the round
                    // ends. A refused Item was never linked, so it can be freed with its pointer.
                    pool.push_back(std::move(it));
                }
            } else {
                auto pos = ref.begin();
                std::advance(pos, rng() % ref.size());
                // The map holds the Item itself, so among equal keys this exact node is removed
                // from both sides.
                avl_delete(&t, &pos->second->node);
                ref.erase(pos);
            }
            ASSERT_EQ(t.count, ref.size());
        }
        std::vector<int> want;
        for (auto &kv : ref)
            want.push_back(kv.first);
        EXPECT_EQ(walk(&t), want);
        bool ok = true;
        int h = height(t.root, nullptr, &ok);
        EXPECT_TRUE(ok);
        // balanced: far below the ~1300 a list-shaped tree would have
        EXPECT_LT(h, 60) << "height " << h << " for " << ref.size() << " nodes";

        // Keys lie in 0 to 1999, so -1 has nothing below it and 2000 nothing above it; both ends
        // of the searches are covered.
        for (int k = -1; k <= 2001; k++) {
            SCOPED_TRACE(k);
            auto lo = ref.lower_bound(k);
            avl_node *ge = avl_find_greaterequal(&t, &k);
            avl_node *eq = avl_find(&t, &k);
            if (lo == ref.end()) {
                EXPECT_EQ(ge, nullptr);
            } else {
                ASSERT_NE(ge, nullptr);
                EXPECT_EQ(*static_cast<const int *>(ge->key), lo->first);
                // the first of equal keys in walk order
                EXPECT_TRUE(avl_is_first(&t, ge) ||
                            *static_cast<const int *>(
                                container_of(ge->list.prev, avl_node, list)->key) < lo->first);
            }
            EXPECT_EQ(eq != nullptr, ref.count(k) != 0);
            if (eq) {
                EXPECT_EQ(eq, ge);
            }
            auto up = ref.upper_bound(k);
            avl_node *le = avl_find_lessequal(&t, &k);
            if (up == ref.begin()) {
                EXPECT_EQ(le, nullptr);
            } else {
                ASSERT_NE(le, nullptr);
                // Only the key is compared, so the test does not fix which of several equal nodes
                // is returned.
                EXPECT_EQ(*static_cast<const int *>(le->key), std::prev(up)->first);
            }
        }
    }
}

TEST(Avl, ElementMacrosAndRangeWalk) {
    avl_tree t;
    avl_init(&t, cmpInt, false, nullptr);
    Item items[5];
    for (int i = 0; i < 5; i++) {
        // Inserted as 40, 30, 20, 10, 0, so an ascending walk must come from the tree's ordering.
        items[i].key = (4 - i) * 10;
        items[i].node.key = &items[i].key;
        ASSERT_EQ(avl_insert(&t, &items[i].node), 0);
    }
    EXPECT_TRUE(!avl_is_empty(&t));
    Item *it = nullptr;
    // 15 falls between two keys: the search upwards gives 20, the one downwards 10.
    int k = 15;
    it = avl_find_ge_element(&t, &k, it, node);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->key, 20);
    std::vector<int> rest;
    Item *pos;
    avl_for_element_to_last(&t, it, pos, node) rest.push_back(pos->key);
    EXPECT_EQ(rest, (std::vector<int>{20, 30, 40}));
    it = avl_find_le_element(&t, &k, it, node);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->key, 10);
    k = 50;
    EXPECT_EQ(avl_find_element(&t, &k, it, node), nullptr);
    EXPECT_EQ(avl_first_element(&t, it, node)->key, 0);
    EXPECT_EQ(avl_last_element(&t, it, node)->key, 40);
    Item *tmp;
    // The safe form fetches the next element before the body runs, so the body may unlink the
    // current one.
    avl_for_each_element_safe(&t, it, node, tmp) avl_delete(&t, &it->node);
    EXPECT_TRUE(avl_is_empty(&t));
    EXPECT_EQ(t.root, nullptr);
}

}  // namespace
