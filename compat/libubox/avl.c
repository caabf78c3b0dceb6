/* The ordered map behind avl.h: a binary search tree kept balanced by
 * priorities derived from each node's address (a treap), so the expected
 * depth is O(log n) whatever order the keys come in. The in-order list is
 * kept alongside, so walks and first/last need no tree traversal. */
#include <stdint.h>

#include "avl.h"

/* Fixed per node, independent of the key: a mix of the node's address. */
static uint64_t priority(const struct avl_node *node)
{
	uint64_t x = (uint64_t) (uintptr_t) node;

	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ULL;
	x ^= x >> 33;
	return x;
}

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = NULL;
	tree->count = 0;
	tree->allow_dups = allow_dups;
	tree->comp = comp;
	tree->cmp_ptr = ptr;
}

static void replace_child(struct avl_tree *tree, struct avl_node *parent,
			  struct avl_node *old, struct avl_node *new_node)
{
	if (!parent)
		tree->root = new_node;
	else if (parent->left == old)
		parent->left = new_node;
	else
		parent->right = new_node;
	if (new_node)
		new_node->parent = parent;
}

/* Moves x one level up over its parent; the key order is unchanged. */
static void rotate_up(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *p = x->parent, *g = p->parent;

	if (p->left == x) {
		p->left = x->right;
		if (x->right)
			x->right->parent = p;
		x->right = p;
	} else {
		p->right = x->left;
		if (x->left)
			x->left->parent = p;
		x->left = p;
	}
	p->parent = x;
	replace_child(tree, g, p, x);
}

struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
	struct avl_node *cur = tree->root, *found = NULL;

	while (cur) {
		if (tree->comp(key, cur->key, tree->cmp_ptr) <= 0) {
			found = cur;
			cur = cur->left;
		} else {
			cur = cur->right;
		}
	}
	return found;
}

struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
	struct avl_node *cur = tree->root, *found = NULL;

	while (cur) {
		if (tree->comp(key, cur->key, tree->cmp_ptr) >= 0) {
			found = cur;
			cur = cur->right;
		} else {
			cur = cur->left;
		}
	}
	return found;
}

struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
	struct avl_node *node = avl_find_greaterequal(tree, key);

	if (node && tree->comp(key, node->key, tree->cmp_ptr) == 0)
		return node;
	return NULL;
}

int avl_insert(struct avl_tree *tree, struct avl_node *node)
{
	struct avl_node *cur = tree->root, *parent = NULL;
	bool left = false, dup = false;

	while (cur) {
		int c = tree->comp(node->key, cur->key, tree->cmp_ptr);

		if (c == 0) {
			if (!tree->allow_dups)
				return -1;
			dup = true;
		}
		parent = cur;
		left = c < 0;
		cur = left ? cur->left : cur->right;
	}

	node->left = node->right = NULL;
	node->parent = parent;
	node->balance = 0;
	node->leader = !dup;
	if (!parent) {
		tree->root = node;
		list_add(&node->list, &tree->list_head);
	} else if (left) {
		/* a new left leaf comes right before its parent in key order */
		parent->left = node;
		list_add_tail(&node->list, &parent->list);
	} else {
		parent->right = node;
		list_add(&node->list, &parent->list);
	}
	while (node->parent && priority(node) > priority(node->parent))
		rotate_up(tree, node);
	tree->count++;
	return 0;
}

void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	struct avl_node *child;

	/* rotate the node down until it has at most one child */
	while (node->left && node->right)
		rotate_up(tree, priority(node->left) > priority(node->right) ? node->left
									     : node->right);
	child = node->left ? node->left : node->right;
	replace_child(tree, node->parent, node, child);
	node->parent = node->left = node->right = NULL;
	list_del(&node->list);
	tree->count--;
}
