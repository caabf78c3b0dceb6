/* libhelper: allocation and list building for the object-list records. */
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "libhelper.h"
#include "libhelper_internal.h"

/* Writes one LOG_ERR line with func in the braces. Shared helpers pass on their caller's __func__,
   so a NULL head given to help_addObjList logs "libhelper{help_addObjList}:no list or object
   given" rather than the helper's name. */
void helper_logError(const char *func, const char *what)
{
	syslog(LOG_ERR, "libhelper{%s}:%s\n", func, what);
}

/* Callers log their own failures: the place given is for debugging builds. */
void *help_calloc(size_t count, size_t size, const char *file, int line)
{
	(void)file;
	(void)line;
	return calloc(count, size);
}

int help_free(void *ptr, const char *file, int line)
{
	(void)file;
	(void)line;
	free(ptr);
	return 0;
}

/* Copies text into a field of size bytes: cut to size - 1, always terminated. */
static void copy_text(char *dst, size_t size, const char *src)
{
	size_t n = 0;

	if (src != NULL) {
		/* The search stops after size - 1 bytes, so a long text is never scanned to its end. With
		   size 8 and "abcdefghij", no terminator turns up in the first 7 bytes, n becomes 7 and
		   the terminator lands in dst[7]; "abc" gives n = 3. */
		const char *end = memchr(src, '\0', size - 1);
		n = end ? (size_t)(end - src) : size - 1;
		memcpy(dst, src, n);
	}
	/* For a NULL src, n is still 0, which makes the field an empty string. */
	dst[n] = '\0';
}

/* The field must be a char array inside the record: sizeof supplies the limit, and for a pointer
   member it would yield the pointer's size instead. */
#define COPY_FIELD(rec, field, src) copy_text((rec)->field, sizeof((rec)->field), (src))

/* Allocates a record for an add; NULL (logged) when the list or the
 * allocation is missing. */
static void *new_record(const void *list, size_t size, const char *func)
{
	void *rec;

	/* list is only compared with NULL, never dereferenced, so callers may pass a head, an object
	   or a bare link. */
	if (list == NULL) {
		helper_logError(func, "no list or object given");
		return NULL;
	}
	rec = help_calloc(1, size, __FILE__, __LINE__);
	if (rec == NULL)
		helper_logError(func, "allocation failed");
	return rec;
}

ObjList *help_addObjList(ObjList *head, const char *name, uint16_t Sid, uint16_t Oid,
			 uint32_t ObjOper, uint32_t ObjFlag)
{
	ObjList *obj = new_record(head, sizeof(*obj), __func__);

	if (obj == NULL)
		return NULL;
	COPY_FIELD(obj, ObjName, name);
	obj->Sid = Sid;
	obj->Oid = Oid;
	obj->ObjOper = ObjOper;
	obj->ObjFlag = ObjFlag;
	/* The embedded parameter head must point to itself before help_addParamList can append; the
	   zero-filled link would hand list_add_tail NULL pointers. */
	INIT_LIST_HEAD(&obj->ParamHead.ParamLink);
	/* Linking comes last, so the list only ever receives a completely filled record. */
	list_add_tail(&obj->ObjLink, &head->ObjLink);
	return obj;
}

/* Works on the bare link, which lets an object's embedded list and a standalone head share the
   same code. func carries the public function's name into the log. */
static ParamList *add_param(struct list_head *list, const char *name, int16_t ParamId,
			    const char *value, uint32_t ParamFlag, const char *func)
{
	ParamList *param = new_record(list, sizeof(*param), func);

	if (param == NULL)
		return NULL;
	COPY_FIELD(param, ParamName, name);
	COPY_FIELD(param, ParamValue, value);
	param->ParamId = ParamId;
	param->ParamFlag = ParamFlag;
	list_add_tail(&param->ParamLink, list);
	return param;
}

ParamList *help_addParamList(ObjList *obj, const char *name, int16_t ParamId,
			     const char *value, uint32_t ParamFlag)
{
	/* obj is tested before the member address is formed: an address computed from a NULL obj could
	   be non-NULL and slip past the check in new_record. */
	return add_param(obj ? &obj->ParamHead.ParamLink : NULL, name, ParamId, value,
			 ParamFlag, __func__);
}

ParamList *help_paramListOnly(ParamList *head, const char *name, int16_t ParamId,
			      const char *value, uint32_t ParamFlag)
{
	return add_param(head ? &head->ParamLink : NULL, name, ParamId, value, ParamFlag,
			 __func__);
}

ObjAttrList *help_addObjAttrList(ObjAttrList *head, const char *name, const char *ObjWn,
				 uint32_t ObjAttrFlag)
{
	ObjAttrList *obj = new_record(head, sizeof(*obj), __func__);

	if (obj == NULL)
		return NULL;
	COPY_FIELD(obj, ObjName, name);
	COPY_FIELD(obj, ObjWn, ObjWn);
	obj->ObjAttrFlag = ObjAttrFlag;
	INIT_LIST_HEAD(&obj->ParamHead.ParamLink);
	list_add_tail(&obj->ObjLink, &head->ObjLink);
	return obj;
}

ParamAttrList *help_addParamAttrList(ObjAttrList *obj, const char *name, const char *ParamPr,
				     const char *ParamPw, const char *ParamPvv, const char *value,
				     int32_t ParamMinVal, int32_t ParamMaxVal, int32_t ParamMinLen,
				     int32_t ParamMaxLen, uint32_t ParamFlag)
{
	/* obj is passed for the NULL check alone; its parameter list is first touched at the final
	   link step. */
	ParamAttrList *param = new_record(obj, sizeof(*param), __func__);

	if (param == NULL)
		return NULL;
	COPY_FIELD(param, ParamName, name);
	COPY_FIELD(param, ParamPr, ParamPr);
	COPY_FIELD(param, ParamPw, ParamPw);
	COPY_FIELD(param, ParamPvv, ParamPvv);
	COPY_FIELD(param, ParamValue, value);
	/* The limits are stored as given; value is not compared with them here. */
	param->ParamMinVal = ParamMinVal;
	param->ParamMaxVal = ParamMaxVal;
	param->ParamMinLen = ParamMinLen;
	param->ParamMaxLen = ParamMaxLen;
	param->ParamFlag = ParamFlag;
	list_add_tail(&param->ParamLink, &obj->ParamHead.ParamLink);
	return param;
}

ObjACSList *help_addAcsObjList(ObjACSList *head, const char *name, uint32_t ObjOper,
			       uint32_t ObjFlag)
{
	ObjACSList *obj = new_record(head, sizeof(*obj), __func__);

	if (obj == NULL)
		return NULL;
	COPY_FIELD(obj, ObjName, name);
	obj->ObjOper = ObjOper;
	obj->ObjFlag = ObjFlag;
	INIT_LIST_HEAD(&obj->ParamHead.ParamLink);
	list_add_tail(&obj->ObjLink, &head->ObjLink);
	return obj;
}

ParamACSList *help_addAcsParamList(ObjACSList *obj, const char *name, const char *value,
				   uint32_t ParamFlag)
{
	ParamACSList *param = new_record(obj, sizeof(*param), __func__);

	if (param == NULL)
		return NULL;
	COPY_FIELD(param, ParamName, name);
	COPY_FIELD(param, ParamValue, value);
	param->ParamFlag = ParamFlag;
	list_add_tail(&param->ParamLink, &obj->ParamHead.ParamLink);
	return param;
}

/* HELP_DELPARAM_ALL requires a head that is its own heap block. The ParamHead embedded in an
   object may only be emptied with HELP_DELPARAM_RECORDS, since it cannot be freed separately. */
void help_delParam(ParamList *head, int mode)
{
	ParamList *param, *next;

	if (head == NULL)
		return;
	/* The safe iterator fetches next before the body runs, because param is freed inside the loop. */
	list_for_each_entry_safe(param, next, &head->ParamLink, ParamLink) {
		/* Unlinking each record leaves head as a valid empty list, ready for further adds when it
		   is kept. */
		list_del(&param->ParamLink);
		free(param);
	}
	if (mode == HELP_DELPARAM_ALL)
		free(head);
}
