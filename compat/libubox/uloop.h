/* Single-threaded event loop on epoll: file descriptor callbacks, one-shot
 * millisecond timers, repeating intervals, child processes and signals. One
 * loop per process; not thread-safe, except that uloop_end() may be called
 * from another thread or a signal handler.
 *
 * struct uloop_signal embeds a struct sigaction, which <signal.h> declares
 * only with POSIX declarations on: a C caller compiles with -std=gnu99 (or
 * any gnu dialect), or defines _POSIX_C_SOURCE=200809L, as for upstream's
 * header. */
#ifndef _ULOOP_H__
#define _ULOOP_H__

#include <sys/time.h>
#include <sys/types.h>
#include <stdbool.h>
#include <stdint.h>
#include <signal.h>

#include "list.h"

struct uloop_fd;
struct uloop_timeout;
struct uloop_process;
struct uloop_interval;
struct uloop_signal;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
/* ret is the child's wait status, as waitpid() gives it. */
typedef void (*uloop_process_handler)(struct uloop_process *c, int ret);
typedef void (*uloop_interval_handler)(struct uloop_interval *t);
typedef void (*uloop_signal_handler)(struct uloop_signal *s);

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

/* A child watched by uloop_process_add(): cb runs once it has exited. */
struct uloop_process {
	struct list_head list;
	bool pending;		/* being watched */
	uloop_process_handler cb;
	pid_t pid;
};

/* A repeating timer: cb runs every msecs ms; expirations counts the runs
 * (more than one per call when the loop was late). priv is the loop's. */
struct uloop_interval {
	uloop_interval_handler cb;
	uint64_t expirations;

	union {
		struct uloop_fd ufd;
		struct {
			int64_t fired;
			unsigned int msecs;
		} time;
	} priv;
};

/* A signal delivered through the loop: cb runs from the loop, not from the
 * signal handler. orig keeps the disposition restored by uloop_signal_delete. */
struct uloop_signal {
	struct list_head list;
	struct sigaction orig;
	bool pending;		/* registered */
	uloop_signal_handler cb;
	int signo;
};

/* Set by uloop_end() and by SIGINT/SIGTERM; cleared when uloop_run starts. */
extern bool uloop_cancelled;
/* When true (the default) uloop_init catches SIGCHLD and reaps children for
 * uloop_process_add(); set it false before uloop_init to reap them yourself. */
extern bool uloop_handle_sigchld;
/* Called, when set, with flags each time an fd is added or changed and with
 * 0 when it is removed (for callers that mirror uloop's fd set). */
extern uloop_fd_handler uloop_fd_set_cb;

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
/* True while a uloop_run is active and uloop_end() (or SIGINT/SIGTERM) has
 * asked it to return. */
bool uloop_cancelling(void);

/* Restores the signals, closes the epoll fd and the pipe, cancels every
 * timer, stops watching every process and deletes every uloop_signal (their
 * signals restored). Intervals stay set: uloop_interval_cancel closes them.
 * uloop_init() may be called again afterwards. */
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
/* Milliseconds until the first pending timer (0 if due), or -1 if none. */
int uloop_get_next_timeout(void);

/* Watches p->pid (set by the caller); cb runs from the loop once the child
 * has exited and been reaped. Returns 0, or -1 if already watched. */
int uloop_process_add(struct uloop_process *p);
/* Returns 0, or -1 if p was not watched. */
int uloop_process_delete(struct uloop_process *p);

/* Starts (or restarts) a repeating timer of msecs ms (> 0). Returns 0 or -1. */
int uloop_interval_set(struct uloop_interval *timer, unsigned int msecs);
/* Returns 0, or -1 if it was not running. */
int uloop_interval_cancel(struct uloop_interval *timer);
/* Milliseconds until the next run, or -1 if not running. */
int64_t uloop_interval_remaining(struct uloop_interval *timer);

/* Catches s->signo (set by the caller) and runs s->cb from the loop after each
 * delivery. Returns 0, or -1 if already added or the signal cannot be caught. */
int uloop_signal_add(struct uloop_signal *s);
/* Restores the disposition found by uloop_signal_add. Returns 0, or -1 if s
 * was not added. */
int uloop_signal_delete(struct uloop_signal *s);

#endif
