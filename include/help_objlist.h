/* Message and object-list records shared by libvynhelper, the object-list
 * library libhelper and their callers, and the two list-head constructors.
 *
 * A message is a MsgHeader with an object list under ObjListHead. The flavour
 * of the list (value, attribute or ACS records) is chosen by SubOper, see
 * help_msgFlavour(). Lists are circular and doubly linked (libubox list_head);
 * a head is a whole record of the list's type whose link points to itself when
 * the list is empty. Records come from help_calloc() and are released with
 * free(). Text fields hold NUL-terminated text cut to their width less one. */
#ifndef HELP_OBJLIST_H
#define HELP_OBJLIST_H

#include <stddef.h>
#include <stdint.h>

#include "help_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the block: the libubox headers have no C++ guards of their own. */
#include <libubox/list.h>

#define HELP_NAME_LEN 256   /* ObjName, ParamName */
#define HELP_VALUE_LEN 1024 /* ParamValue, ParamPvv */
#define HELP_WN_LEN 128     /* ObjWn, ParamPw */
#define HELP_PR_LEN 64      /* ParamPr */

/* SubOper bits that select the flavour, tested in this order. */
#define HELP_SUBOPER_VALUE_MASK 0x147u
#define HELP_SUBOPER_ATTR_BIT 0x008u
#define HELP_SUBOPER_ACS_BIT 0x010u

typedef enum HelpMsgFlavour {
	HELP_FLAVOUR_NONE = 0,
	HELP_FLAVOUR_VALUE = 1,
	HELP_FLAVOUR_ATTR = 2,
	HELP_FLAVOUR_ACS = 3
} HelpMsgFlavour;

/* The flavour that SubOper selects: any bit of 0x147 value, else 0x8
 * attribute, else 0x10 ACS, else none. */
static inline HelpMsgFlavour help_msgFlavour(uint32_t SubOper)
{
	if (SubOper & HELP_SUBOPER_VALUE_MASK)
		return HELP_FLAVOUR_VALUE;
	if (SubOper & HELP_SUBOPER_ATTR_BIT)
		return HELP_FLAVOUR_ATTR;
	if (SubOper & HELP_SUBOPER_ACS_BIT)
		return HELP_FLAVOUR_ACS;
	return HELP_FLAVOUR_NONE;
}

/* Message record. The caller owns it and zeroes it before use. */
typedef struct MsgHeader {
	uint32_t MainOper;
	uint32_t SubOper;   /* selects the flavour; also sent as "objflag" */
	uint32_t Owner;
	int32_t ReservdFlag;
	uint32_t MsgSize;   /* decoding adds every received "MsgSize" to it */
	void *ObjListHead;  /* head record of the flavour's object type, or NULL */
} MsgHeader;

/* Value flavour. */
typedef struct ParamList {
	char ParamName[HELP_NAME_LEN];
	char ParamValue[HELP_VALUE_LEN];
	int16_t ParamId;
	uint32_t ParamFlag;
	struct list_head ParamLink;
} ParamList;

typedef struct ObjList {
	char ObjName[HELP_NAME_LEN];
	uint16_t Sid;
	uint16_t Oid;
	uint32_t ObjOper;
	uint32_t ObjFlag;
	ParamList ParamHead; /* only ParamHead.ParamLink is used */
	struct list_head ObjLink;
} ObjList;

/* Attribute flavour. */
typedef struct ParamAttrList {
	char ParamName[HELP_NAME_LEN];
	char ParamPr[HELP_PR_LEN];
	char ParamPw[HELP_WN_LEN];
	char ParamPvv[HELP_VALUE_LEN];
	char ParamValue[HELP_VALUE_LEN];
	int32_t ParamMinVal;
	int32_t ParamMaxVal;
	int32_t ParamMinLen;
	int32_t ParamMaxLen;
	uint32_t ParamFlag;
	struct list_head ParamLink;
} ParamAttrList;

typedef struct ObjAttrList {
	char ObjName[HELP_NAME_LEN];
	char ObjWn[HELP_WN_LEN];
	uint32_t ObjAttrFlag;
	ParamAttrList ParamHead; /* only ParamHead.ParamLink is used */
	struct list_head ObjLink;
} ObjAttrList;

/* ACS flavour. */
typedef struct ParamACSList {
	char ParamName[HELP_NAME_LEN];
	char ParamValue[HELP_VALUE_LEN];
	uint32_t ParamFlag;
	struct list_head ParamLink;
} ParamACSList;

typedef struct ObjACSList {
	char ObjName[HELP_NAME_LEN];
	uint32_t ObjOper;
	uint32_t ObjFlag;
	ParamACSList ParamHead; /* only ParamHead.ParamLink is used */
	struct list_head ObjLink;
} ObjACSList;

/* From libhelper: zero-filled memory that free() releases, or NULL. */
void *help_calloc(size_t count, size_t size, const char *file, int line);

/* A new, empty value-flavour object list head, or NULL (logged at CRITICAL).
 * Its ParamHead is left zero: the record only anchors the list. Release it
 * with free(), or through help_delMsg() with the release-head flag. */
static inline ObjList *HELP_CREATE_OBJ(void)
{
	ObjList *head = (ObjList *)help_calloc(1, sizeof(ObjList), __FILE__, __LINE__);

	if (head == NULL) {
		HELP_LOG(CRITICAL, "libvynhelper{%s, %d}: malloc failed\n", __func__, __LINE__);
		return NULL;
	}
	INIT_LIST_HEAD(&head->ObjLink);
	return head;
}

/* A new, empty bare parameter list head, or NULL (logged at CRITICAL). */
static inline ParamList *HELP_CREATE_PARAM(void)
{
	ParamList *head = (ParamList *)help_calloc(1, sizeof(ParamList), __FILE__, __LINE__);

	if (head == NULL) {
		HELP_LOG(CRITICAL, "libvynhelper{%s, %d}: malloc failed\n", __func__, __LINE__);
		return NULL;
	}
	INIT_LIST_HEAD(&head->ParamLink);
	return head;
}

#ifdef __cplusplus
}
#endif

#endif
