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

/* Widths of the text fields, terminator included. */
#define HELP_NAME_LEN 256   /* ObjName, ParamName */
#define HELP_VALUE_LEN 1024 /* ParamValue, ParamPvv */
#define HELP_WN_LEN 128     /* ObjWn, ParamPw */
#define HELP_PR_LEN 64      /* ParamPr */

/* SubOper bits that select the flavour, tested in this order. */
#define HELP_SUBOPER_VALUE_MASK 0x147u /* any of these: value flavour */
#define HELP_SUBOPER_ATTR_BIT 0x008u   /* else this: attribute flavour */
#define HELP_SUBOPER_ACS_BIT 0x010u    /* else this: ACS flavour */

/* The record flavour of a message's object list. */
typedef enum HelpMsgFlavour {
	HELP_FLAVOUR_NONE = 0,  /* no list: the message carries no objects */
	HELP_FLAVOUR_VALUE = 1, /* ObjList / ParamList */
	HELP_FLAVOUR_ATTR = 2,  /* ObjAttrList / ParamAttrList */
	HELP_FLAVOUR_ACS = 3    /* ObjACSList / ParamACSList */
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

/* Message record. The caller owns it and zeroes it before use. The first four
 * words travel in the "Mgh" table ("mo", "so", "ow", "rf"). */
typedef struct MsgHeader {
	uint32_t MainOper;  /* the operation, as the peers agree on it */
	uint32_t SubOper;   /* selects the flavour; also sent as "objflag" */
	uint32_t Owner;     /* the sender's identity, as the peers agree on it */
	int32_t ReservdFlag; /* flags; bit 0x20 marks help_sendMsgToServer's connection registered */
	uint32_t MsgSize;   /* decoding adds every received "MsgSize" to it */
	void *ObjListHead;  /* head record of the flavour's object type, or NULL */
} MsgHeader;

/* Value-flavour parameter; also the record of bare parameter lists (a
 * ParamList head made by HELP_CREATE_PARAM). */
typedef struct ParamList {
	char ParamName[HELP_NAME_LEN];   /* "pn" */
	char ParamValue[HELP_VALUE_LEN]; /* "pv", the value as text */
	int16_t ParamId;                 /* "pi", sent as INT16 */
	uint32_t ParamFlag;              /* "pf" */
	struct list_head ParamLink;      /* link in the object's parameter list */
} ParamList;

/* Value-flavour object. */
typedef struct ObjList {
	char ObjName[HELP_NAME_LEN]; /* the name of the object's table */
	uint16_t Sid;                /* "sid", sent as INT16 */
	uint16_t Oid;                /* "oid", sent as INT16 */
	uint32_t ObjOper;            /* "oo" */
	uint32_t ObjFlag;            /* "of" */
	ParamList ParamHead; /* only ParamHead.ParamLink is used */
	struct list_head ObjLink;    /* link in the message's object list */
} ObjList;

/* Attribute-flavour parameter: a parameter's description. */
typedef struct ParamAttrList {
	char ParamName[HELP_NAME_LEN];   /* "pn" */
	char ParamPr[HELP_PR_LEN];       /* "pr" */
	char ParamPw[HELP_WN_LEN];       /* "pw" */
	char ParamPvv[HELP_VALUE_LEN];   /* "pvv" */
	char ParamValue[HELP_VALUE_LEN]; /* "pv" */
	int32_t ParamMinVal;             /* "pmiv" */
	int32_t ParamMaxVal;             /* "pmav" */
	int32_t ParamMinLen;             /* "pmil" */
	int32_t ParamMaxLen;             /* "pmal" */
	uint32_t ParamFlag;              /* "pf" */
	struct list_head ParamLink;      /* link in the object's parameter list */
} ParamAttrList;

/* Attribute-flavour object. */
typedef struct ObjAttrList {
	char ObjName[HELP_NAME_LEN]; /* the name of the object's table */
	char ObjWn[HELP_WN_LEN];     /* "wn" */
	uint32_t ObjAttrFlag;        /* "fg" */
	ParamAttrList ParamHead; /* only ParamHead.ParamLink is used */
	struct list_head ObjLink;    /* link in the message's object list */
} ObjAttrList;

/* ACS-flavour parameter. */
typedef struct ParamACSList {
	char ParamName[HELP_NAME_LEN];   /* "pn" */
	char ParamValue[HELP_VALUE_LEN]; /* "pv" */
	uint32_t ParamFlag;              /* "pf" */
	struct list_head ParamLink;      /* link in the object's parameter list */
} ParamACSList;

/* ACS-flavour object. */
typedef struct ObjACSList {
	char ObjName[HELP_NAME_LEN]; /* the name of the object's table */
	uint32_t ObjOper;            /* "oo" */
	uint32_t ObjFlag;            /* "of" */
	ParamACSList ParamHead; /* only ParamHead.ParamLink is used */
	struct list_head ObjLink;    /* link in the message's object list */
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
