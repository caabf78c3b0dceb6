/* Circular doubly linked lists with an embedded head (struct list_head),
 * the Linux-style API used by uloop and the bus code.
 *
 * The entry macros rely on GNU C: statement expressions and __typeof__, and
 * plain typeof in list_next_entry (as upstream's header has it). C callers
 * use a gnu dialect (-std=gnu99) for list_next_entry and the _continue
 * walks; C++ callers of those need GNU extensions (-std=gnu++17). */
#ifndef _LINUX_LIST_H_
#define _LINUX_LIST_H_

#include <stddef.h>
#include <stdbool.h>

#ifndef container_of
#define container_of(ptr, type, member)					\
	({								\
		const __typeof__(((type *) NULL)->member) *__mptr = (ptr);	\
		(type *) ((char *) __mptr - offsetof(type, member));	\
	})
#endif

/* As container_of, NULL for a NULL ptr. */
#ifndef container_of_safe
#define container_of_safe(ptr, type, member)					\
	({									\
		const __typeof__(((type *) NULL)->member) *__mptr = (ptr);	\
		__mptr ? (type *) ((char *) __mptr - offsetof(type, member)) : NULL; \
	})
#endif

struct list_head {
	struct list_head *next;
	struct list_head *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#undef LIST_HEAD
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list->prev = list;
}

static inline bool list_empty(const struct list_head *head)
{
	return head->next == head;
}

static inline bool list_is_first(const struct list_head *list,
				 const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list,
				const struct list_head *head)
{
	return list->next == head;
}

static inline void _list_del(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
}

static inline void list_del(struct list_head *entry)
{
	_list_del(entry);
	entry->next = entry->prev = NULL;
}

static inline void list_del_init(struct list_head *entry)
{
	_list_del(entry);
	INIT_LIST_HEAD(entry);
}

static inline void _list_add(struct list_head *entry, struct list_head *prev,
			     struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

/* Insert right after head: the entry becomes the first one. */
static inline void list_add(struct list_head *entry, struct list_head *head)
{
	_list_add(entry, head, head->next);
}

/* Insert right before head: the entry becomes the last one. */
static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
	_list_add(entry, head->prev, head);
}

static inline void list_move(struct list_head *entry, struct list_head *head)
{
	_list_del(entry);
	list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	_list_del(entry);
	list_add_tail(entry, head);
}

static inline void _list_splice(const struct list_head *list,
				struct list_head *prev, struct list_head *next)
{
	struct list_head *first, *last;

	if (list_empty(list))
		return;

	first = list->next;
	last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

/* Move all entries of list after head; list itself is left stale. */
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	_list_splice(list, head, head->next);
}

static inline void list_splice_tail(const struct list_head *list, struct list_head *head)
{
	_list_splice(list, head->prev, head);
}

/* As list_splice, then list becomes an empty head again. */
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head, head->next);
	INIT_LIST_HEAD(list);
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head->prev, head);
	INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)
#define list_next_entry(pos, member) list_entry((pos)->member.next, typeof(*(pos)), member)
/* True when p is no entry but the head h itself. */
#define list_entry_is_h(p, h, field) (&(p)->field == (h))

#define list_for_each(p, head) \
	for (p = (head)->next; p != (head); p = p->next)

#define list_for_each_safe(p, n, head) \
	for (p = (head)->next, n = p->next; p != (head); p = n, n = p->next)

#define list_for_each_prev(p, head) \
	for (p = (head)->prev; p != (head); p = p->prev)

#define list_for_each_prev_safe(p, n, head) \
	for (p = (head)->prev, n = p->prev; p != (head); p = n, n = p->prev)

#define list_for_each_entry(p, h, field)					\
	for (p = list_first_entry(h, __typeof__(*p), field);		\
	     &p->field != (h);						\
	     p = list_entry(p->field.next, __typeof__(*p), field))

/* From the entry after p to the last one. */
#define list_for_each_entry_continue(p, h, field)				\
	for (p = list_next_entry(p, field); !list_entry_is_h(p, h, field);	\
	     p = list_next_entry(p, field))

/* Needs a list_prev_entry of the caller's: the header defines none, as
 * upstream's does not. */
#define list_for_each_entry_continue_reverse(p, h, field)			\
	for (p = list_prev_entry(p, field); !list_entry_is_h(p, h, field);	\
	     p = list_prev_entry(p, field))

#define list_for_each_entry_safe(p, n, h, field)				\
	for (p = list_first_entry(h, __typeof__(*p), field),		\
	     n = list_entry(p->field.next, __typeof__(*p), field);		\
	     &p->field != (h);						\
	     p = n, n = list_entry(n->field.next, __typeof__(*n), field))

#define list_for_each_entry_reverse(p, h, field)				\
	for (p = list_last_entry(h, __typeof__(*p), field);		\
	     &p->field != (h);						\
	     p = list_entry(p->field.prev, __typeof__(*p), field))

#define list_for_each_entry_safe_reverse(p, n, h, field)			\
	for (p = list_last_entry(h, __typeof__(*p), field),		\
	     n = list_entry(p->field.prev, __typeof__(*p), field);		\
	     &p->field != (h);						\
	     p = n, n = list_entry(n->field.prev, __typeof__(*n), field))

#endif
