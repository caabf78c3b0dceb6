/* Ordered key -> node map with the struct avl_tree / avl_node layout that
 * libubus.h embeds: a binary search tree for O(log n) lookups and inserts,
 * plus a list through all nodes in key order for walks. The comparators
 * avl_strcmp and avl_blobcmp are in avl-cmp.h.
 *
 * The element macros rely on GNU C (__typeof__, statement expressions), and
 * the avl_find_*element ones on plain typeof, as upstream's header does: a C
 * caller of those uses a gnu dialect (-std=gnu99), a C++ caller GNU
 * extensions (-std=gnu++17). libubus.h's acl_for_each expands to them. */
#ifndef _AVL_H
#define _AVL_H

#include <stddef.h>
#include <stdbool.h>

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

/* Which node __avl_find_element looks for. */
enum avl_find_mode {
	AVL_FIND_EQUAL,
	AVL_FIND_LESSEQUAL,
	AVL_FIND_GREATEREQUAL
};

/* A static initialiser: struct avl_tree t = AVL_TREE_INIT(t, cmp, dups, ptr);
 * every member in declaration order, so that C++ (gnu++17) takes it too. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)	\
	{							\
		.list_head = LIST_HEAD_INIT(_name.list_head),	\
		.root = NULL,					\
		.count = 0,					\
		.allow_dups = _allow_dups,			\
		.comp = _comp,					\
		.cmp_ptr = _cmp_ptr				\
	}

#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr) \
	struct avl_tree _name = AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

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

/* The entry (node at offset within it) of the node found by mode, or NULL. */
static inline void *__avl_find_element(const struct avl_tree *tree, const void *key,
				       size_t offset, enum avl_find_mode mode)
{
	struct avl_node *node;

	if (mode == AVL_FIND_LESSEQUAL)
		node = avl_find_lessequal(tree, key);
	else if (mode == AVL_FIND_GREATEREQUAL)
		node = avl_find_greaterequal(tree, key);
	else
		node = avl_find(tree, key);
	return node ? (char *) node - offset : NULL;
}

#define __avl_element_of(tree, key, element, node_element, mode)		\
	((__typeof__(*(element)) *) __avl_find_element(tree, key,		\
		offsetof(typeof(*(element)), node_element), mode))

/* The entry with the given key / the first entry whose key is >= key / the
 * last one whose key is <= key; NULL when there is none. */
#define avl_find_element(tree, key, element, node_element) \
	__avl_element_of(tree, key, element, node_element, AVL_FIND_EQUAL)
#define avl_find_ge_element(tree, key, element, node_element) \
	__avl_element_of(tree, key, element, node_element, AVL_FIND_GREATEREQUAL)
#define avl_find_le_element(tree, key, element, node_element) \
	__avl_element_of(tree, key, element, node_element, AVL_FIND_LESSEQUAL)

#define avl_first_element(tree, element, node_member) \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)

#define avl_last_element(tree, element, node_member) \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

#define avl_next_element(element, node_member) \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)

#define avl_prev_element(element, node_member) \
	container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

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

/* From last back to first; nothing when either is NULL. */
#define avl_for_element_range_reverse(first, last, element, node_member)	\
	for (element = (last); element && (first) &&				\
	     &(element)->node_member.list != (first)->node_member.list.prev;	\
	     element = avl_prev_element(element, node_member))

/* As avl_for_element_range; element may be deleted, ptr is the next one. */
#define avl_for_element_range_safe(first, last, element, node_member, ptr)	\
	for (element = (first), ptr = element && (last) ?			\
		avl_next_element(element, node_member) : NULL;			\
	     element && (last) &&						\
	     &(element)->node_member.list != (last)->node_member.list.next;	\
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_element_range_reverse_safe(first, last, element, node_member, ptr) \
	for (element = (last), ptr = element && (first) ?			\
		avl_prev_element(element, node_member) : NULL;			\
	     element && (first) &&						\
	     &(element)->node_member.list != (first)->node_member.list.prev;	\
	     element = ptr, ptr = avl_prev_element(ptr, node_member))

/* From the last entry back to first (an entry of the tree). */
#define avl_for_element_to_last_reverse(tree, first, element, node_member)	\
	for (element = avl_last_element(tree, element, node_member);		\
	     &(element)->node_member.list != (first)->node_member.list.prev;	\
	     element = avl_prev_element(element, node_member))

/* From the first entry to last (an entry of the tree), and back. */
#define avl_for_first_to_element(tree, last, element, node_member)		\
	for (element = avl_first_element(tree, element, node_member);		\
	     &(element)->node_member.list != (last)->node_member.list.next;	\
	     element = avl_next_element(element, node_member))

#define avl_for_first_to_element_reverse(tree, last, element, node_member)	\
	for (element = (last); &(element)->node_member.list != &(tree)->list_head; \
	     element = avl_prev_element(element, node_member))

#define avl_for_each_element(tree, element, node_member) \
	list_for_each_entry(element, &(tree)->list_head, node_member.list)

#define avl_for_each_element_reverse(tree, element, node_member) \
	list_for_each_entry_reverse(element, &(tree)->list_head, node_member.list)

#define avl_for_each_element_safe(tree, element, node_member, ptr) \
	list_for_each_entry_safe(element, ptr, &(tree)->list_head, node_member.list)

#define avl_for_each_element_reverse_safe(tree, element, node_member, ptr) \
	list_for_each_entry_safe_reverse(element, ptr, &(tree)->list_head, node_member.list)

/* Visits every entry once while emptying the tree (count drops to 0): the
 * body may free element; the nodes are not unlinked one by one. */
#define avl_remove_all_elements(tree, element, node_member, ptr)		\
	for (element = avl_first_element(tree, element, node_member),		\
	     ptr = avl_next_element(element, node_member),			\
	     INIT_LIST_HEAD(&(tree)->list_head), (tree)->root = NULL;		\
	     (tree)->count > 0;							\
	     element = ptr, ptr = avl_next_element(ptr, node_member), (tree)->count--)

#endif
