/* Ordered key -> node map with the struct avl_tree / avl_node layout that
 * libubus.h embeds. Nodes live on a sorted list; lookups walk it, which is
 * plenty for the few objects a bus context registers. */
#ifndef __LIBUBOX_AVL_H
#define __LIBUBOX_AVL_H

#include <stddef.h>
#include <stdbool.h>
#include <string.h>

#include "list.h"

struct avl_node {
	struct list_head list;		/* position in key order */
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	const void *key;
	signed char balance;
	bool leader;
};

/* Returns <0, 0 or >0 like strcmp; ptr is the tree's cmp_ptr. */
typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_tree {
	struct list_head list_head;	/* all nodes in key order */
	struct avl_node *root;		/* unused by this implementation */
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

static inline int avl_strcmp(const void *k1, const void *k2, void *ptr)
{
	(void) ptr;
	return strcmp((const char *) k1, (const char *) k2);
}

static inline void avl_init(struct avl_tree *tree, avl_tree_comp comp,
			    bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = NULL;
	tree->count = 0;
	tree->allow_dups = allow_dups;
	tree->comp = comp;
	tree->cmp_ptr = ptr;
}

static inline bool avl_is_empty(const struct avl_tree *tree)
{
	return tree->count == 0;
}

/* The first node whose key equals key, or NULL. */
static inline struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
	struct list_head *p;

	for (p = tree->list_head.next; p != &tree->list_head; p = p->next) {
		struct avl_node *node = (struct avl_node *) (void *)
			((char *) p - offsetof(struct avl_node, list));
		int c = tree->comp(key, node->key, tree->cmp_ptr);

		if (c == 0)
			return node;
		if (c < 0)
			break;
	}
	return NULL;
}

/* Inserts node (node->key set by the caller) in key order. Returns 0, or -1
 * when the key is present and the tree does not allow duplicates. */
static inline int avl_insert(struct avl_tree *tree, struct avl_node *node)
{
	struct list_head *p;

	for (p = tree->list_head.next; p != &tree->list_head; p = p->next) {
		struct avl_node *cur = (struct avl_node *) (void *)
			((char *) p - offsetof(struct avl_node, list));
		int c = tree->comp(node->key, cur->key, tree->cmp_ptr);

		if (c == 0 && !tree->allow_dups)
			return -1;
		if (c < 0)
			break;
	}
	node->parent = node->left = node->right = NULL;
	node->balance = 0;
	node->leader = true;
	/* p is the first node with a bigger key (or the head): insert before it */
	list_add_tail(&node->list, p);
	tree->count++;
	return 0;
}

static inline void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	list_del(&node->list);
	tree->count--;
}

#define avl_first_element(tree, element, node_member) \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)

#define avl_last_element(tree, element, node_member) \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

/* Sets element to the entry with the given key, or NULL. */
#define avl_find_element(tree, key, element, node_element)			\
	({									\
		struct avl_node *__an = avl_find(tree, key);			\
		(__typeof__(element)) (__an ? container_of(__an,		\
			__typeof__(*(element)), node_element) : NULL);		\
	})

#define avl_for_each_element(tree, element, node_member) \
	list_for_each_entry(element, &(tree)->list_head, node_member.list)

#define avl_for_each_element_reverse(tree, element, node_member) \
	list_for_each_entry_reverse(element, &(tree)->list_head, node_member.list)

#define avl_for_each_element_safe(tree, element, node_member, ptr) \
	list_for_each_entry_safe(element, ptr, &(tree)->list_head, node_member.list)

#endif
