/* Single-threaded event loop on epoll: file descriptor callbacks and one-shot
 * millisecond timers. One loop per process; not thread-safe, except that
 * uloop_end() may be called from another thread or a signal handler. */
#ifndef __LIBUBOX_ULOOP_H
#define __LIBUBOX_ULOOP_H

#include <sys/time.h>
#include <stdbool.h>
#include <stdint.h>

#include "list.h"

struct uloop_fd;
struct uloop_timeout;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

#define ULOOP_READ		(1 << 0)
#define ULOOP_WRITE		(1 << 1)
#define ULOOP_EDGE_TRIGGER	(1 << 2)
#define ULOOP_BLOCKING		(1 << 3)	/* leave the fd in blocking mode */

#define ULOOP_EVENT_MASK	(ULOOP_READ | ULOOP_WRITE)

/* Keep the fd registered on hang-up or error and let the callback decide. */
#define ULOOP_ERROR_CB		(1 << 6)

struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;		/* the peer shut down its side */
	bool error;		/* hang-up or error reported */
	bool registered;
	uint8_t flags;
};

struct uloop_timeout {
	struct list_head list;
	bool pending;
	uloop_timeout_handler cb;
	struct timeval time;	/* expiry, CLOCK_MONOTONIC */
};

/* Set by uloop_end() and by SIGINT/SIGTERM; cleared when uloop_run starts. */
extern bool uloop_cancelled;

/* Creates the epoll fd and the wake-up pipe, installs SIGINT/SIGTERM handlers
 * and ignores SIGPIPE where those are still at their default. Repeated calls
 * do nothing. Returns 0, or -1 on failure. */
int uloop_init(void);

/* Runs timers and fd callbacks until uloop_end() or SIGINT/SIGTERM, or until
 * timeout ms have passed (timeout < 0: no limit). Returns the signal number
 * that ended the loop, or 0. */
int uloop_run_timeout(int timeout);

static inline int uloop_run(void)
{
	return uloop_run_timeout(-1);
}

/* Makes the running loop return after the current callback. */
void uloop_end(void);

/* Restores the signals, closes the epoll fd and the pipe and cancels every
 * timer. uloop_init() may be called again afterwards. */
void uloop_done(void);

/* Watches sock->fd for flags (ULOOP_READ/ULOOP_WRITE, optionally
 * ULOOP_EDGE_TRIGGER, ULOOP_BLOCKING); without ULOOP_BLOCKING the fd is made
 * non-blocking. Calling it again changes the flags. Sets sock->registered.
 * Returns 0 or -1. Flags without READ or WRITE remove the fd. */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);

/* Stops watching; clears sock->registered. Harmless on an fd never added. */
int uloop_fd_delete(struct uloop_fd *sock);

/* Arms a one-shot timer (re-arming replaces the previous expiry). */
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
/* Queues a timer whose ->time is already set; -1 if it is pending. */
int uloop_timeout_add(struct uloop_timeout *timeout);
/* Returns 0, or -1 if the timer was not pending. */
int uloop_timeout_cancel(struct uloop_timeout *timeout);
/* Milliseconds until expiry (0 if due), or -1 if not pending. The int form
 * can overflow for far timers and is deprecated, as it is upstream. */
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);
int uloop_timeout_remaining(struct uloop_timeout *timeout)
	__attribute__((deprecated("use uloop_timeout_remaining64")));

#endif
