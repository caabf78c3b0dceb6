// avl_find_element in C++17 without GNU extensions: typeof is no keyword,
// as with upstream's header.
#include <libubox/avl.h>

struct entry {
    struct avl_node node;
};

struct entry *find(struct avl_tree *tree, const char *key) {
    struct entry *e = nullptr;
    return avl_find_element(tree, key, e, node);
}
