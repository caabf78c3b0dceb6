/* Ordered key -> node map with the struct avl_tree / avl_node layout that
 * libubus.h embeds: a binary search tree for O(log n) lookups and inserts,
 * plus a list through all nodes in key order for walks. */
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
	struct avl_node *root;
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

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);

/* The first node (in key order) whose key equals key, or NULL. */
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
/* The first node whose key is >= key / the last one whose key is <= key. */
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);

/* Inserts node (node->key set by the caller) in key order; equal keys go
 * after those present. Returns 0, or -1 when the key is present and the
 * tree does not allow duplicates. */
int avl_insert(struct avl_tree *tree, struct avl_node *node);
void avl_delete(struct avl_tree *tree, struct avl_node *node);

static inline bool avl_is_empty(const struct avl_tree *tree)
{
	return tree->count == 0;
}

static inline bool avl_is_first(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.prev == &node->list;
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

#define avl_next_element(element, node_member) \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)

/* Sets element to the first entry whose key is >= key / last one <= key. */
#define avl_find_ge_element(tree, key, element, node_element)			\
	({									\
		struct avl_node *__an = avl_find_greaterequal(tree, key);	\
		(__typeof__(element)) (__an ? container_of(__an,		\
			__typeof__(*(element)), node_element) : NULL);		\
	})

#define avl_find_le_element(tree, key, element, node_element)			\
	({									\
		struct avl_node *__an = avl_find_lessequal(tree, key);		\
		(__typeof__(element)) (__an ? container_of(__an,		\
			__typeof__(*(element)), node_element) : NULL);		\
	})

/* From first (an entry of the tree) to the last entry. */
#define avl_for_element_to_last(tree, first, element, node_member)		\
	for (element = (first); &(element)->node_member.list != &(tree)->list_head; \
	     element = avl_next_element(element, node_member))

/* From first to last (both entries of the tree, first not after last);
 * nothing when either is NULL. */
#define avl_for_element_range(first, last, element, node_member)		\
	for (element = (first); element && (last) &&				\
	     &(element)->node_member.list != (last)->node_member.list.next;	\
	     element = avl_next_element(element, node_member))

#define avl_for_each_element(tree, element, node_member) \
	list_for_each_entry(element, &(tree)->list_head, node_member.list)

#define avl_for_each_element_reverse(tree, element, node_member) \
	list_for_each_entry_reverse(element, &(tree)->list_head, node_member.list)

#define avl_for_each_element_safe(tree, element, node_member, ptr) \
	list_for_each_entry_safe(element, ptr, &(tree)->list_head, node_member.list)

#endif
