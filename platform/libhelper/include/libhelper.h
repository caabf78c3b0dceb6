/* libhelper: the framework's object-list library. Allocates records and links
 * them into the lists described in help_objlist.h.
 *
 * Every add copies its texts into the new record, cut to the field's width
 * less one byte and always terminated (a NULL text counts as ""), links the
 * record at the tail of its list in O(1), and returns it. An add given a NULL
 * list or object, or whose allocation fails, logs an error to syslog and
 * returns NULL; it never crashes. Records are released with free(). */
#ifndef LIBHELPER_H
#define LIBHELPER_H

#include <stddef.h>
#include <stdint.h>

#include "help_objlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-filled block of count * size bytes that free() releases, or NULL.
 * file and line name the caller, for diagnostics. */
void *help_calloc(size_t count, size_t size, const char *file, int line);
/* Releases a block from help_calloc (NULL is accepted); returns 0. */
int help_free(void *ptr, const char *file, int line);

/* Value flavour: a new object at the tail of head's list, with an empty
 * parameter list; a new parameter at the tail of obj's parameter list. */
ObjList *help_addObjList(ObjList *head, const char *name, uint16_t Sid, uint16_t Oid,
			 uint32_t ObjOper, uint32_t ObjFlag);
ParamList *help_addParamList(ObjList *obj, const char *name, int16_t ParamId,
			     const char *value, uint32_t ParamFlag);

/* Attribute flavour. */
ObjAttrList *help_addObjAttrList(ObjAttrList *head, const char *name, const char *ObjWn,
				 uint32_t ObjAttrFlag);
ParamAttrList *help_addParamAttrList(ObjAttrList *obj, const char *name, const char *ParamPr,
				     const char *ParamPw, const char *ParamPvv, const char *value,
				     int32_t ParamMinVal, int32_t ParamMaxVal, int32_t ParamMinLen,
				     int32_t ParamMaxLen, uint32_t ParamFlag);

/* ACS flavour. */
ObjACSList *help_addAcsObjList(ObjACSList *head, const char *name, uint32_t ObjOper,
			       uint32_t ObjFlag);
ParamACSList *help_addAcsParamList(ObjACSList *obj, const char *name, const char *value,
				   uint32_t ParamFlag);

/* A new parameter at the tail of a bare parameter list (head from
 * HELP_CREATE_PARAM). */
ParamList *help_paramListOnly(ParamList *head, const char *name, int16_t ParamId,
			      const char *value, uint32_t ParamFlag);

/* help_delParam modes. */
#define HELP_DELPARAM_RECORDS 0 /* release the records, keep the (empty) head */
#define HELP_DELPARAM_ALL 4     /* release the records and the head itself */

/* Releases every record of a bare parameter list, and with HELP_DELPARAM_ALL
 * the head as well. NULL is accepted. */
void help_delParam(ParamList *head, int mode);

/* Prints the objects and parameters of a message's list to standard output,
 * read in the flavour that SubOper selects (nothing when none or NULL). */
void help_printObj(void *ObjListHead, uint32_t SubOper);

#ifdef __cplusplus
}
#endif

#endif
