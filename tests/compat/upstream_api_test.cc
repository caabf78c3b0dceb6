// Declarations of upstream's headers that the library itself does not use:
// the rest of the AVL walks and initialisers, avl-cmp.h, calloc_a and
// blobmsg_clear_name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>
#include <libubox/blobmsg.h>
#include <libubox/utils.h>
}

namespace {

// Tests header macros and inline helpers on real data: an AVL tree of words, blob attributes, a
// multi-part allocation and a named message field. The AvlWalks tests share the static tree words;
// SetUp links the fixture's five Word objects into it and TearDown unlinks whatever is left, so
// the next test starts with an empty tree. The nodes are embedded in the words, so the pool must
// neither move nor die while they are linked.
struct Word {
    avl_node node;
    std::string text;
};

AVL_TREE(words, avl_strcmp, false, nullptr);

class AvlWalks : public ::testing::Test {
protected:
    std::vector<Word> pool{5};
    void SetUp() override {
        const char *texts[] = {"delta", "alpha", "echo", "charlie", "bravo"};
        for (size_t i = 0; i < pool.size(); i++) {
            pool[i].text = texts[i];
            // The key points into text, so text is assigned first and must not change while the
            // node is in the tree.
            pool[i].node.key = pool[i].text.c_str();
            ASSERT_EQ(avl_insert(&words, &pool[i].node), 0);
        }
    }
    void TearDown() override {
        Word *w, *tmp;
        // tmp holds the next element before the body deletes w, so the walk survives the deletion.
        avl_for_each_element_safe(&words, w, node, tmp) avl_delete(&words, &w->node);
    }
};

TEST_F(AvlWalks, FindElementsAndRangesBothWays) {
    Word *w = nullptr;
    EXPECT_EQ(avl_find_element(&words, "charlie", w, node)->text, "charlie");
    EXPECT_EQ(avl_find_element(&words, "zulu", w, node), nullptr);
    // Neither "c" nor "d" is stored: the first word not below "c" is charlie, and the last not
    // above "d" is charlie too, since delta sorts after "d". Nothing is at or below "a", as alpha
    // is greater.
    EXPECT_EQ(avl_find_ge_element(&words, "c", w, node)->text, "charlie");
    EXPECT_EQ(avl_find_le_element(&words, "d", w, node)->text, "charlie");
    EXPECT_EQ(avl_find_le_element(&words, "a", w, node), nullptr);

    Word *b = avl_find_element(&words, "bravo", w, node);
    Word *d = avl_find_element(&words, "delta", w, node);
    struct Case {
        const char *name;
        std::vector<std::string> want;
        std::vector<std::string> got;
    } cases[9] = {{"range", {"bravo", "charlie", "delta"}, {}},
                  {"range reverse", {"delta", "charlie", "bravo"}, {}},
                  {"range safe", {"bravo", "charlie", "delta"}, {}},
                  {"range reverse safe", {"delta", "charlie", "bravo"}, {}},
                  {"to last reverse", {"echo", "delta", "charlie", "bravo"}, {}},
                  {"first to element", {"alpha", "bravo", "charlie", "delta"}, {}},
                  {"first to element reverse", {"delta", "charlie", "bravo", "alpha"}, {}},
                  {"each reverse safe", {"echo", "delta", "charlie", "bravo", "alpha"}, {}},
                  {"prev of bravo", {"alpha"}, {}}};
    Word *tmp;
    // Both ends belong to a range, and they are passed in tree order for the reverse walks too.
    // The index in each line must match the row of cases that holds its expected words.
    avl_for_element_range(b, d, w, node) cases[0].got.push_back(w->text);
    avl_for_element_range_reverse(b, d, w, node) cases[1].got.push_back(w->text);
    avl_for_element_range_safe(b, d, w, node, tmp) cases[2].got.push_back(w->text);
    avl_for_element_range_reverse_safe(b, d, w, node, tmp) cases[3].got.push_back(w->text);
    avl_for_element_to_last_reverse(&words, b, w, node) cases[4].got.push_back(w->text);
    avl_for_first_to_element(&words, d, w, node) cases[5].got.push_back(w->text);
    avl_for_first_to_element_reverse(&words, d, w, node) cases[6].got.push_back(w->text);
    avl_for_each_element_reverse_safe(&words, w, node, tmp) cases[7].got.push_back(w->text);
    cases[8].got.push_back(avl_prev_element(b, node)->text);
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;

    // bundled only: a missing end leaves the walk empty (upstream's walk
    // dereferences the NULL end)
    std::vector<std::string> none;
    Word *missing = avl_find_element(&words, "zulu", w, node);
    avl_for_element_range(b, missing, w, node) none.push_back(w->text);
    avl_for_element_range_reverse(missing, d, w, node) none.push_back(w->text);
    EXPECT_TRUE(none.empty());
}

TEST_F(AvlWalks, RemoveAllVisitsEachOnceAndEmptiesTheTree) {
    std::vector<std::string> seen;
    Word *w, *tmp;
    avl_remove_all_elements(&words, w, node, tmp) seen.push_back(w->text);
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
    EXPECT_TRUE(avl_is_empty(&words));
    EXPECT_EQ(words.root, nullptr);
}

TEST(AvlCmp, BlobCompareCoversTheShorterAttribute) {
    blob_buf a{}, b{};
    blob_buf_init(&a, 0);
    blob_buf_init(&b, 0);
    blob_put_string(&a, 1, "abc");
    blob_put_string(&b, 1, "abd");
    // blob_data of the root gives its first child, here the string attribute; abc and abd differ
    // only in the last letter.
    blob_attr *x = static_cast<blob_attr *>(blob_data(a.head));
    blob_attr *y = static_cast<blob_attr *>(blob_data(b.head));
    EXPECT_LT(avl_blobcmp(x, y, nullptr), 0);
    EXPECT_GT(avl_blobcmp(y, x, nullptr), 0);
    EXPECT_EQ(avl_blobcmp(x, x, nullptr), 0);
    EXPECT_LT(avl_strcmp("a", "b", nullptr), 0);
    blob_buf_free(&a);
    blob_buf_free(&b);
}

TEST(CallocA, OneZeroedBlockWithAlignedParts) {
    char *name = nullptr;
    uint64_t *nums = nullptr;
    // The sizes pass through variable arguments and are read as size_t, so the literal 5 needs its
    // cast. With 8-byte pointers the 3 bytes at head take up 8, name starts at head + 8 and its 5
    // bytes end at 13, so nums can start at head + 16 at the earliest.
    char *head = static_cast<char *>(calloc_a(3, &name, (size_t)5, &nums, 4 * sizeof(uint64_t)));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(name, head + sizeof(void *)) << "after the first part, rounded up";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nums) % sizeof(void *), 0u);
    EXPECT_GE(reinterpret_cast<char *>(nums), name + 5);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(nums[i], 0u);
    free(head);

    // A part of SIZE_MAX - 4 bytes after one of 16 makes a plain sum wrap round to 11, which would
    // pass for a small request.
    char *big = nullptr;
    // bundled only: upstream adds the sizes up in an int that can wrap
    EXPECT_EQ(calloc_a(16, &big, SIZE_MAX - 4), nullptr) << "sizes that overflow";
}

TEST(BlobmsgClearName, NameBecomesEmptyValueStays) {
    blob_buf buf{};
    blob_buf_init(&buf, 0);
    blobmsg_add_u32(&buf, "answer", 42);
    blob_attr *attr = static_cast<blob_attr *>(blob_data(buf.head));
    blobmsg_clear_name(attr);
    EXPECT_STREQ(blobmsg_name(attr), "");
    // The value lies behind the name within the attribute, so it must still be found after the
    // name is emptied.
    EXPECT_EQ(blobmsg_get_u32(attr), 42u);
    blob_buf_free(&buf);
}

} // namespace
