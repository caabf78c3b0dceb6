// list.h: circular doubly linked lists with an embedded head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ubox.h"

namespace {

// Exercises the intrusive list macros on small lists of local items and compares the resulting
// order with literal vectors. The nodes live inside Item, so a list holds only links and the items
// must stay in place while linked. values and valuesReverse turn a list into its numbers in each
// direction, and expectConsistent checks the links themselves, which a forward walk alone would
// not prove.
struct Item {
    int v;
    list_head node;
};

std::vector<int> values(list_head *h)
{
    std::vector<int> out;
    Item *p;
    list_for_each_entry(p, h, node) out.push_back(p->v);
    return out;
}

std::vector<int> valuesReverse(list_head *h)
{
    std::vector<int> out;
    Item *p;
    list_for_each_entry_reverse(p, h, node) out.push_back(p->v);
    return out;
}

// Links are consistent in both directions.
void expectConsistent(list_head *h)
{
    list_head *p = h;
    // The check comes before the loop condition so that an empty head, linked to itself, is tested
    // once as well. A failed ASSERT leaves only this helper, not the calling test.
    do {
        ASSERT_EQ(p, p->next->prev);
        p = p->next;
    } while (p != h);
}

}  // namespace

TEST(List, LayoutAndEmptyHead)
{
    EXPECT_EQ(0u, offsetof(list_head, next));
    EXPECT_EQ(sizeof(void *), offsetof(list_head, prev));
    LIST_HEAD(h);
    EXPECT_TRUE(list_empty(&h));
    EXPECT_EQ(&h, h.next);
    EXPECT_EQ(&h, h.prev);
    // The initialiser stores the variable's own address in both links, so it has to be given the
    // name of the variable it initialises.
    list_head h2 = LIST_HEAD_INIT(h2);
    EXPECT_TRUE(list_empty(&h2));
    list_head h3;
    INIT_LIST_HEAD(&h3);
    EXPECT_TRUE(list_empty(&h3));
    EXPECT_TRUE(values(&h3).empty());
}

TEST(List, AddAddTailOrderAndEnds)
{
    LIST_HEAD(h);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    list_add_tail(&b.node, &h);
    // b is already in the list; a goes in front of it and c behind it, so 1, 2, 3 comes out only
    // if the two calls use opposite ends.
    list_add(&a.node, &h);
    list_add_tail(&c.node, &h);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), values(&h));
    EXPECT_EQ((std::vector<int>{3, 2, 1}), valuesReverse(&h));
    expectConsistent(&h);
    EXPECT_TRUE(list_is_first(&a.node, &h));
    EXPECT_FALSE(list_is_first(&b.node, &h));
    EXPECT_TRUE(list_is_last(&c.node, &h));
    EXPECT_FALSE(list_is_last(&b.node, &h));
    EXPECT_EQ(&a, list_first_entry(&h, Item, node));
    EXPECT_EQ(&c, list_last_entry(&h, Item, node));
    EXPECT_EQ(&b, list_entry(&b.node, Item, node));
    EXPECT_EQ(&b, container_of(&b.node, Item, node));

    std::vector<list_head *> fwd, back;
    list_head *p;
    list_for_each(p, &h) fwd.push_back(p);
    list_for_each_prev(p, &h) back.push_back(p);
    EXPECT_EQ((std::vector<list_head *>{&a.node, &b.node, &c.node}), fwd);
    EXPECT_EQ((std::vector<list_head *>{&c.node, &b.node, &a.node}), back);
}

TEST(List, DelAndDelInit)
{
    LIST_HEAD(h);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    list_add_tail(&a.node, &h);
    list_add_tail(&b.node, &h);
    list_add_tail(&c.node, &h);

    list_del(&b.node);
    EXPECT_EQ(nullptr, b.node.next);
    EXPECT_EQ(nullptr, b.node.prev);
    EXPECT_EQ((std::vector<int>{1, 3}), values(&h));
    expectConsistent(&h);

    // Unlike list_del, which leaves null links, list_del_init points the node at itself, so the
    // node can be tested with list_empty afterwards.
    list_del_init(&a.node);
    EXPECT_TRUE(list_empty(&a.node));
    EXPECT_EQ((std::vector<int>{3}), values(&h));
    list_del(&c.node);
    EXPECT_TRUE(list_empty(&h));
}

TEST(List, SafeIterationAllowsDeletion)
{
    LIST_HEAD(h);
    Item items[6];
    for (int i = 0; i < 6; i++) {
        items[i].v = i;
        list_add_tail(&items[i].node, &h);
    }
    Item *p, *n;
    // n holds the successor before the body runs; list_del clears p's links, so a plain walk could
    // not go on from p. Of 0 to 5, the even values 0, 2 and 4 go.
    list_for_each_entry_safe(p, n, &h, node) {
        if (p->v % 2 == 0)
            list_del(&p->node);
    }
    EXPECT_EQ((std::vector<int>{1, 3, 5}), values(&h));

    list_head *lp, *ln;
    list_for_each_safe(lp, ln, &h) {
        if (list_entry(lp, Item, node)->v == 3)
            list_del_init(lp);
    }
    EXPECT_EQ((std::vector<int>{1, 5}), values(&h));

    list_for_each_entry_safe_reverse(p, n, &h, node) list_del(&p->node);
    EXPECT_TRUE(list_empty(&h));
}

TEST(List, MoveAndMoveTail)
{
    LIST_HEAD(x);
    LIST_HEAD(y);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    list_add_tail(&a.node, &x);
    list_add_tail(&b.node, &x);
    list_add_tail(&c.node, &y);
    // list_move unlinks b from x and puts it at the front of y, so {3} becomes {2, 3};
    // list_move_tail would give {3, 2}.
    list_move(&b.node, &y);
    EXPECT_EQ((std::vector<int>{1}), values(&x));
    EXPECT_EQ((std::vector<int>{2, 3}), values(&y));
    list_move_tail(&a.node, &y);
    EXPECT_TRUE(list_empty(&x));
    EXPECT_EQ((std::vector<int>{2, 3, 1}), values(&y));
    list_move_tail(&b.node, &y);  // within the same list
    EXPECT_EQ((std::vector<int>{3, 1, 2}), values(&y));
    expectConsistent(&y);
}

TEST(List, SpliceVariants)
{
    const struct {
        const char *what;
        void (*op)(list_head *from, list_head *to);
        std::vector<int> want;
        bool fromEmptied;
    } cases[] = {
        {"splice", [](list_head *f, list_head *t) { list_splice(f, t); }, {1, 2, 9}, false},
        {"splice_tail", [](list_head *f, list_head *t) { list_splice_tail(f, t); }, {9, 1, 2}, false},
        {"splice_init", [](list_head *f, list_head *t) { list_splice_init(f, t); }, {1, 2, 9}, true},
        {"splice_tail_init", [](list_head *f, list_head *t) { list_splice_tail_init(f, t); }, {9, 1, 2}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LIST_HEAD(from);
        LIST_HEAD(to);
        Item a{1, {}}, b{2, {}}, z{9, {}};
        list_add_tail(&a.node, &from);
        list_add_tail(&b.node, &from);
        list_add_tail(&z.node, &to);
        c.op(&from, &to);
        EXPECT_EQ(c.want, values(&to));
        expectConsistent(&to);
        // Only the init variants reset the source head. After the others it still points at nodes
        // that now belong to the target, so its state is not checked.
        if (c.fromEmptied) {
            EXPECT_TRUE(list_empty(&from));
        }

        // Splicing an empty list changes nothing.
        LIST_HEAD(empty);
        c.op(&empty, &to);
        EXPECT_EQ(c.want, values(&to));
    }
}
