/* Conversion between blobmsg attributes and JSON text (built on json-c). */
#ifndef __BLOBMSG_JSON_H
#define __BLOBMSG_JSON_H

#include <stdbool.h>
#include <json-c/json.h>
#include "blobmsg.h"

/* Adds the members of a JSON object at the current nesting level. */
bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj);
/* Adds one JSON value under name (NULL object: UNSPEC without value). */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj);
/* Parses a JSON object text and adds its members; false for a non-object or bad text. */
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

/* Optional formatter: returns the text to print for attr's value, or NULL
 * for the default rendering. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/*
 * All formatters return a malloc'ed string the caller frees, NULL on failure.
 * list = true prints the children of attr as an object (an array when attr
 * is an extended ARRAY); list = false prints attr as one "name":value element.
 * indent < 0 is compact; indent >= 0 pretty-prints with tabs starting at that level.
 */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
				  blobmsg_json_format_t cb, void *priv, int indent);
/* The value of attr only, without its name. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr,
					blobmsg_json_format_t cb, void *priv, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#endif
