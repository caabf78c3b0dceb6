/* libhelper: readable printing of a message's object list. */
#include <stdio.h>

#include "libhelper.h"

/* Prints a message's objects to stdout, each followed by its indented parameters. help_printObj
   picks one of three printers from SubOper, since the untyped head may lead to any of three record
   layouts; each printer walks the same two-level list shape through its own types. */
static void print_value(const ObjList *head)
{
	const ObjList *obj;
	const ParamList *param;

	/* The head is only the list's anchor: its own fields are not printed, and an empty list prints
	   nothing. */
	list_for_each_entry(obj, &head->ObjLink, ObjLink) {
		printf("Object \"%s\" Sid=%u Oid=%u ObjOper=%u ObjFlag=0x%x\n", obj->ObjName,
		       (unsigned)obj->Sid, (unsigned)obj->Oid, (unsigned)obj->ObjOper,
		       (unsigned)obj->ObjFlag);
		list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink)
			printf("    Param \"%s\" Id=%d Value=\"%s\" Flag=0x%x\n", param->ParamName,
			       (int)param->ParamId, param->ParamValue, (unsigned)param->ParamFlag);
	}
}

static void print_attr(const ObjAttrList *head)
{
	const ObjAttrList *obj;
	const ParamAttrList *param;

	list_for_each_entry(obj, &head->ObjLink, ObjLink) {
		printf("Object \"%s\" Wn=\"%s\" AttrFlag=0x%x\n", obj->ObjName, obj->ObjWn,
		       (unsigned)obj->ObjAttrFlag);
		list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink)
			printf("    Param \"%s\" Pr=\"%s\" Pw=\"%s\" Pvv=\"%s\" Value=\"%s\" "
			       "Min=%d Max=%d MinLen=%d MaxLen=%d Flag=0x%x\n",
			       param->ParamName, param->ParamPr, param->ParamPw, param->ParamPvv,
			       param->ParamValue, (int)param->ParamMinVal, (int)param->ParamMaxVal,
			       (int)param->ParamMinLen, (int)param->ParamMaxLen,
			       (unsigned)param->ParamFlag);
	}
}

static void print_acs(const ObjACSList *head)
{
	const ObjACSList *obj;
	const ParamACSList *param;

	list_for_each_entry(obj, &head->ObjLink, ObjLink) {
		printf("Object \"%s\" ObjOper=%u ObjFlag=0x%x\n", obj->ObjName,
		       (unsigned)obj->ObjOper, (unsigned)obj->ObjFlag);
		list_for_each_entry(param, &obj->ParamHead.ParamLink, ParamLink)
			printf("    Param \"%s\" Value=\"%s\" Flag=0x%x\n", param->ParamName,
			       param->ParamValue, (unsigned)param->ParamFlag);
	}
}

void help_printObj(void *ObjListHead, uint32_t SubOper)
{
	if (ObjListHead == NULL)
		return;
	/* The pointer carries no type, so SubOper must match the list's records; otherwise a printer
	   would read fields at another layout's offsets. */
	switch (help_msgFlavour(SubOper)) {
	case HELP_FLAVOUR_VALUE:
		print_value(ObjListHead);
		break;
	case HELP_FLAVOUR_ATTR:
		print_attr(ObjListHead);
		break;
	case HELP_FLAVOUR_ACS:
		print_acs(ObjListHead);
		break;
	/* No layout is known here, so nothing is read from the list. */
	case HELP_FLAVOUR_NONE:
		break;
	}
	/* On a pipe or file stdout is normally fully buffered; flushing keeps the listing from
	   appearing after later unbuffered output. */
	fflush(stdout);
}
