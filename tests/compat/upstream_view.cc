// What a C++ file sees of the bundled headers must be what upstream's show,
// or code that builds here fails against a system install. Compiled only:
// any difference is a build error.
//
// The libubox headers have no C++ guards: included bare they declare their
// functions with C++ linkage, so a C++ redeclaration agrees with them (it
// would conflict with a C one). libubus.h opens its own extern "C".
#include <libubox/avl.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubus.h>

extern "C++" {
int blob_buf_init(struct blob_buf *buf, int id);
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
int uloop_init(void);
}
extern "C" struct ubus_context *ubus_connect(const char *path);

// The message limit is private to the bundled libraries and daemon.
#ifdef UBUS_MAX_MSGLEN
#error "UBUS_MAX_MSGLEN is visible to callers; upstream keeps it private"
#endif
