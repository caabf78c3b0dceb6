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

// The const-qualified signatures upstream's callers rely on: a const blob is
// copied and read without a cast (any mismatch fails the build).
extern "C++" {
struct blob_attr *blob_memdup(const struct blob_attr *attr);
int b64_encode(const void *src, size_t src_len, void *dest, size_t dest_len);
int b64_decode(const void *src, void *dest, size_t dest_len);
void *cbuf_alloc(unsigned int order);
void cbuf_free(void *ptr, unsigned int order);
int mkdir_p(char *dir, mode_t mask);
}
struct blob_attr *compat_view_copy(const struct blob_attr *a);
struct blob_attr *compat_view_copy(const struct blob_attr *a) { return blob_memdup(a); }
const char *compat_view_string(const struct blob_attr *a);
const char *compat_view_string(const struct blob_attr *a) { return blob_get_string(a); }
