/* Comparators for avl_init(). */
#ifndef __AVL_CMP_H
#define __AVL_CMP_H

/* Keys are NUL-terminated strings, ordered as strcmp orders them. */
int avl_strcmp(const void *k1, const void *k2, void *ptr);
/* Keys are blob attributes (struct blob_attr *), compared byte by byte over
 * the length of the shorter one, header included. */
int avl_blobcmp(const void *k1, const void *k2, void *ptr);

#endif
