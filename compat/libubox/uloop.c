/* The event loop: epoll for file descriptors, a sorted list of one-shot
 * timers, timerfds for intervals, and a self-pipe so that signals and
 * uloop_end() wake epoll_wait. Signal handlers only set flags and wake the
 * loop; child processes and uloop_signal callbacks run from the loop. */
#define _GNU_SOURCE
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "uloop.h"
#include "uloop-priv.h"

/* Limit of one epoll_wait batch and the size of cur_events; further ready descriptors are picked
   up by the next pass. */
#define ULOOP_MAX_EVENTS 16

/* Cleared when uloop_run_timeout starts, so an uloop_end() made before the run does not stop it. */
bool uloop_cancelled = false;
/* Read only while uloop_init sets up the loop, so clearing it later has no effect until the next
   setup. */
bool uloop_handle_sigchld = true;
/* Optional hook, told the new flags after each successful add and 0 when a registered descriptor
   is deleted. */
uloop_fd_handler uloop_fd_set_cb = NULL;
volatile sig_atomic_t uloop_priv_end_signals;

static int poll_fd = -1;
/* Read end, watched by epoll through waker_fd, and write end, used by uloop_wake; -1 while closed. */
static int waker_pipe[2] = { -1, -1 };
static struct uloop_fd waker_fd;
/* Number of the signal that ended the run, or 0; it becomes the return value of uloop_run_timeout. */
static volatile sig_atomic_t uloop_status;
/* Sorted by expiry, earliest first, so looking at the head is enough to find the next timer. */
static LIST_HEAD(timeouts);
static LIST_HEAD(processes);
static LIST_HEAD(signals);
static int run_depth;

/* Set by the handlers, consumed by the loop. */
static volatile sig_atomic_t child_exited;
static volatile sig_atomic_t signal_seen[NSIG];
static volatile sig_atomic_t any_signal_seen;

/* Events of the current epoll_wait batch; deleting an fd clears its entry so
 * that a callback never runs for an fd removed earlier in the same batch. */
static struct epoll_event cur_events[ULOOP_MAX_EVENTS];
static int cur_event, cur_nevents;

static void uloop_signal_end(int signo);
static void uloop_child_exited(int signo);

/* The dispositions uloop_init installs where the signal is still at its
 * default, and restores in uloop_done. */
struct saved_signal {
	int signo;
	void (*handler)(int);
	/* True only while our handler was put in place by signals_install; signals_restore skips the
	   other entries. */
	bool installed;
	struct sigaction old;
};

static struct saved_signal saved_signals[] = {
	{ SIGINT, uloop_signal_end, false, { .sa_handler = SIG_DFL } },
	{ SIGTERM, uloop_signal_end, false, { .sa_handler = SIG_DFL } },
	{ SIGPIPE, SIG_IGN, false, { .sa_handler = SIG_DFL } },
	{ SIGCHLD, uloop_child_exited, false, { .sa_handler = SIG_DFL } },
};

static void uloop_wake(void)
{
	/* This runs inside signal handlers, where a changed errno would leak into the code that was
	   interrupted. */
	int saved = errno;
	char c = 'w';

	if (waker_pipe[1] >= 0 && write(waker_pipe[1], &c, 1) < 0) {
		/* a full pipe already guarantees a wake-up */
	}
	errno = saved;
}

static void uloop_signal_end(int signo)
{
	/* The flags are set before the wake, so the loop finds them once epoll_wait returns. */
	uloop_priv_end_signals++;
	uloop_status = signo;
	uloop_cancelled = true;
	uloop_wake();
}

static void uloop_child_exited(int signo)
{
	(void) signo;
	child_exited = 1;
	uloop_wake();
}

static void uloop_signal_caught(int signo)
{
	if (signo > 0 && signo < NSIG)
		signal_seen[signo] = 1;
	/* Set after the entry for the signal, while process_signals clears it before scanning. A
	   signal that arrives during the scan therefore raises it again for the next pass. */
	any_signal_seen = 1;
	uloop_wake();
}

static void waker_drain(struct uloop_fd *u, unsigned int events)
{
	char buf[64];

	(void) events;
	/* The pipe is non-blocking, so the loop stops once it is empty; any number of queued wakes
	   collapse into one. */
	while (read(u->fd, buf, sizeof(buf)) > 0)
		;
}

static void signals_install(void)
{
	size_t i;

	for (i = 0; i < sizeof(saved_signals) / sizeof(saved_signals[0]); i++) {
		struct saved_signal *s = &saved_signals[i];
		struct sigaction sa;

		if (s->signo == SIGCHLD && !uloop_handle_sigchld)
			continue;
		if (s->installed || sigaction(s->signo, NULL, &s->old) < 0)
			continue;
		/* A handler or SIG_IGN chosen by the application stays in force; only a default
		   disposition is replaced. */
		if (s->old.sa_handler != SIG_DFL || (s->old.sa_flags & SA_SIGINFO))
			continue;
		memset(&sa, 0, sizeof(sa));
		sigemptyset(&sa.sa_mask);
		sa.sa_handler = s->handler;
		/* Restarting spares the application's system calls an EINTR for each child, and stopped
		   children cause no signal. The other signals go without SA_RESTART. */
		if (s->signo == SIGCHLD)
			sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
		if (sigaction(s->signo, &sa, NULL) == 0)
			s->installed = true;
	}
}

static void signals_restore(void)
{
	size_t i;

	for (i = 0; i < sizeof(saved_signals) / sizeof(saved_signals[0]); i++) {
		struct saved_signal *s = &saved_signals[i];
		struct sigaction cur;

		if (!s->installed)
			continue;
		s->installed = false;
		/* leave alone a handler someone else installed after us */
		if (sigaction(s->signo, NULL, &cur) < 0)
			continue;
		if (cur.sa_handler != s->handler)
			continue;
		sigaction(s->signo, &s->old, NULL);
	}
}

static int uloop_init_once(void)
{
	/* Repeated calls are harmless: an existing loop is kept as it is. */
	if (poll_fd >= 0)
		return 0;

	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0)
		return -1;

	if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		close(poll_fd);
		poll_fd = -1;
		return -1;
	}
	memset(&waker_fd, 0, sizeof(waker_fd));
	waker_fd.fd = waker_pipe[0];
	waker_fd.cb = waker_drain;
	/* poll_fd is already valid here, so uloop_fd_add does not call uloop_init again, which would
	   block on the lock this thread holds. */
	if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
		uloop_done();
		return -1;
	}

	signals_install();
	return 0;
}

/* ubus_connect calls this, and threads may connect at the same time. */
int uloop_init(void)
{
	static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	int r;

	pthread_mutex_lock(&lock);
	r = uloop_init_once();
	pthread_mutex_unlock(&lock);
	return r;
}

void uloop_done(void)
{
	struct uloop_timeout *t, *tmp;

	signals_restore();

	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}
	if (waker_pipe[0] >= 0) {
		close(waker_pipe[0]);
		close(waker_pipe[1]);
		waker_pipe[0] = waker_pipe[1] = -1;
	}
	/* Closing the epoll descriptor dropped the registration, so the flag is reset by hand for the
	   next uloop_init. */
	waker_fd.registered = false;
	/* Also stops a batch in progress: when a callback calls uloop_done, run_events steps to index
	   1, finds the count 0 and leaves its loop. */
	cur_event = cur_nevents = 0;

	/* Timers are unlinked without running their callbacks; the structures remain the caller's. */
	list_for_each_entry_safe(t, tmp, &timeouts, list) {
		list_del(&t->list);
		t->pending = false;
	}
	while (!list_empty(&processes))
		uloop_process_delete(list_first_entry(&processes, struct uloop_process, list));
	while (!list_empty(&signals))
		uloop_signal_delete(list_first_entry(&signals, struct uloop_signal, list));
	child_exited = any_signal_seen = 0;
}

void uloop_end(void)
{
	uloop_cancelled = true;
	uloop_wake();
}

bool uloop_cancelling(void)
{
	/* Outside a run the flag may still be set from the last one, hence the depth check. */
	return run_depth > 0 && uloop_cancelled;
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	struct epoll_event ev;
	int op;

	/* Flags without an event bit mean removal, so callers can switch a descriptor off through the
	   same call. */
	if (!(flags & ULOOP_EVENT_MASK))
		return uloop_fd_delete(sock);
	if (poll_fd < 0 && uloop_init() < 0)
		return -1;

	/* Unless ULOOP_BLOCKING is given, the descriptor itself is switched to non-blocking, which
	   also affects others sharing its open file. */
	if (!(flags & ULOOP_BLOCKING)) {
		int fl = fcntl(sock->fd, F_GETFL);

		if (fl < 0 || fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK) < 0)
			return -1;
	}

	memset(&ev, 0, sizeof(ev));
	/* EPOLLRDHUP reports a peer that closed its sending side, which run_events turns into eof. */
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	/* The kernel hands this pointer back, so the structure must stay at its address until
	   uloop_fd_delete. */
	ev.data.ptr = sock;

	op = sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	if (epoll_ctl(poll_fd, op, sock->fd, &ev) < 0) {
		/* registered may have been set by hand, or the fd replaced */
		op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
		if (epoll_ctl(poll_fd, op, sock->fd, &ev) < 0)
			return -1;
	}

	sock->flags = (uint8_t) flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, flags);
	return 0;
}

int uloop_fd_delete(struct uloop_fd *sock)
{
	int i;

	if (!sock->registered)
		return 0;

	/* Starts at the event being handled, since earlier ones are finished. Outside a batch both
	   counters are 0 and nothing is scanned. */
	for (i = cur_event; i < cur_nevents; i++) {
		if (cur_events[i].data.ptr == sock)
			cur_events[i].data.ptr = NULL;
	}

	sock->registered = false;
	sock->flags = 0;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, 0);
	if (poll_fd < 0 || sock->fd < 0)
		return 0;
	/* ENOENT when registered was set by hand: nothing to undo */
	epoll_ctl(poll_fd, EPOLL_CTL_DEL, sock->fd, NULL);
	return 0;
}

static void now_tv(struct timeval *tv)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

/* Truncates to whole milliseconds: 5.000900 minus 5.000000 gives 0 although time is left. Callers
   that need the exact order use tv_after. */
static int64_t tv_diff_ms(const struct timeval *a, const struct timeval *b)
{
	return (int64_t) (a->tv_sec - b->tv_sec) * 1000 +
	       (a->tv_usec - b->tv_usec) / 1000;
}

static bool tv_after(const struct timeval *a, const struct timeval *b)
{
	return a->tv_sec > b->tv_sec ||
	       (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

int uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct uloop_timeout *t;
	struct list_head *h = &timeouts;

	if (timeout->pending)
		return -1;

	/* after every timer with the same expiry: equal timers run in order */
	list_for_each_entry(t, &timeouts, list) {
		if (tv_after(&t->time, &timeout->time)) {
			h = &t->list;
			break;
		}
	}
	/* Adding at the tail of h means inserting just before it: before the first later timer, or at
	   the end when h is still the list head. */
	list_add_tail(&timeout->list, h);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *tv = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);
	if (msecs < 0)
		msecs = 0;

	now_tv(tv);
	tv->tv_sec += msecs / 1000;
	tv->tv_usec += (msecs % 1000) * 1000;
	/* Carries into seconds: 1500 ms from 10.700000 gives 11 s and 1200000 us, normalised to
	   12.200000. tv_after needs tv_usec below one million. */
	if (tv->tv_usec >= 1000000) {
		tv->tv_sec++;
		tv->tv_usec -= 1000000;
	}
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	struct timeval now;
	int64_t ms;

	if (!timeout->pending)
		return -1;
	now_tv(&now);
	ms = tv_diff_ms(&timeout->time, &now);
	return ms < 0 ? 0 : ms;
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t ms = uloop_timeout_remaining64(timeout);

	/* The -1 for a timer that is not pending passes through unchanged. */
	return ms > INT_MAX ? INT_MAX : (int) ms;
}

static void process_timeouts(void)
{
	struct timeval now;

	/* Taken once for the whole pass, so timers armed by slow callbacks do not keep extending it
	   and starve the descriptors. */
	now_tv(&now);
	while (!list_empty(&timeouts) && !uloop_cancelled) {
		struct uloop_timeout *t =
			list_first_entry(&timeouts, struct uloop_timeout, list);

		if (tv_after(&t->time, &now))
			break;
		/* Unlinked before the call, so the callback can arm the timer again or free it; t is not
		   used afterwards. */
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

int uloop_get_next_timeout(void)
{
	struct uloop_timeout *t;
	struct timeval now;
	int64_t ms;

	/* With no timer, -1 makes epoll_wait sleep until an event or a wake-up. */
	if (list_empty(&timeouts))
		return -1;
	t = list_first_entry(&timeouts, struct uloop_timeout, list);
	now_tv(&now);
	ms = tv_diff_ms(&t->time, &now);
	if (ms < 0)
		return 0;
	return ms > INT_MAX ? INT_MAX : (int) ms;
}

static void process_signals(void);

static void run_events(int timeout)
{
	int n;

	n = epoll_wait(poll_fd, cur_events, ULOOP_MAX_EVENTS, timeout);
	if (n < 0)
		return;		/* EINTR: the caller re-checks its state */

	cur_nevents = n;
	for (cur_event = 0; cur_event < cur_nevents; cur_event++) {
		struct epoll_event *ev = &cur_events[cur_event];
		struct uloop_fd *u = ev->data.ptr;
		unsigned int events = 0;

		if (!u)
			continue;
		if (ev->events & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			/* Without ULOOP_ERROR_CB the descriptor is removed first, as epoll would keep
			   reporting the error. The callback still runs through the local u, although the
			   delete cleared the batch entry. */
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}
		if (ev->events & (EPOLLRDHUP | EPOLLHUP))
			u->eof = true;
		/* Errors and hang-ups count as readable, so an ordinary read handler runs and meets the
		   condition itself. */
		if (ev->events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
			events |= ULOOP_READ;
		if (ev->events & EPOLLOUT)
			events |= ULOOP_WRITE;
		if (u->cb)
			u->cb(u, events);
		if (uloop_cancelled)
			break;
	}
	cur_event = cur_nevents = 0;
}

int uloop_run_timeout(int timeout)
{
	struct timeval end = { 0, 0 };
	int next;

	if (poll_fd < 0 && uloop_init() < 0)
		return -1;

	/* A negative timeout sets no deadline, and the run lasts until it is cancelled. */
	if (timeout >= 0) {
		now_tv(&end);
		end.tv_sec += timeout / 1000;
		end.tv_usec += (timeout % 1000) * 1000;
		if (end.tv_usec >= 1000000) {
			end.tv_sec++;
			end.tv_usec -= 1000000;
		}
	}

	uloop_status = 0;
	uloop_cancelled = false;
	/* Nested runs are allowed. The cancel flag is not cleared on leaving, so uloop_end() in an
	   inner run ends the outer ones too. */
	run_depth++;
	while (!uloop_cancelled) {
		/* Flags are checked before sleeping. A signal caught after this check has written to the
		   pipe, so epoll_wait returns at once. */
		process_signals();
		if (uloop_cancelled)
			break;
		process_timeouts();
		if (uloop_cancelled)
			break;

		next = uloop_get_next_timeout();
		if (timeout >= 0) {
			struct timeval now;
			int64_t left;

			now_tv(&now);
			left = tv_diff_ms(&end, &now);
			/* The second test covers the truncated difference: with 0.9 ms left, left is 0 but the
			   deadline has not passed, so the loop polls once more. */
			if (left <= 0 && !tv_after(&end, &now))
				break;
			if (left < 0)
				left = 0;
			/* Sleeps until the nearer of deadline and next timer; left cannot exceed timeout, so
			   it fits an int. */
			if (next < 0 || left < next)
				next = (int) left;
		}
		run_events(next);
	}
	run_depth--;

	return uloop_status;
}

int uloop_process_add(struct uloop_process *p)
{
	struct uloop_process *q;
	struct list_head *h = &processes;

	if (p->pending)
		return -1;
	/* in pid order, as upstream keeps them */
	list_for_each_entry(q, &processes, list) {
		if (q->pid > p->pid) {
			h = &q->list;
			break;
		}
	}
	list_add_tail(&p->list, h);
	p->pending = true;
	/* the child may have exited before it was added: look once anyway */
	child_exited = 1;
	uloop_wake();
	return 0;
}

int uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;
	list_del(&p->list);
	p->pending = false;
	return 0;
}

/* Only the children being watched are reaped: a child the caller waits for
 * itself keeps its status. */
static void reap_children(void)
{
	struct uloop_process *p, *tmp;

	list_for_each_entry_safe(p, tmp, &processes, list) {
		int status;

		/* WNOHANG returns 0 for a child still running, which does not match the pid and leaves it
		   watched. */
		if (waitpid(p->pid, &status, WNOHANG) != p->pid)
			continue;
		/* Removed before the callback, which may therefore add the same structure again for a new
		   child. */
		uloop_process_delete(p);
		if (p->cb)
			p->cb(p, status);
	}
}

static void run_signal_callbacks(void)
{
	/* Seen flags are moved here before any callback runs, so a signal caught meanwhile waits for
	   the next pass. Several deliveries before a pass give one callback per watcher. */
	bool fire[NSIG] = { false };
	struct uloop_signal *s, *tmp;
	int signo;

	for (signo = 1; signo < NSIG; signo++) {
		if (signal_seen[signo]) {
			signal_seen[signo] = 0;
			fire[signo] = true;
		}
	}
	list_for_each_entry_safe(s, tmp, &signals, list) {
		if (fire[s->signo] && s->cb)
			s->cb(s);
	}
}

static void process_signals(void)
{
	if (child_exited) {
		/* Cleared before reaping, so a child that exits during the walk sets it again. */
		child_exited = 0;
		reap_children();
	}
	if (any_signal_seen) {
		any_signal_seen = 0;
		run_signal_callbacks();
	}
}

int uloop_signal_add(struct uloop_signal *s)
{
	struct uloop_signal *other;
	struct sigaction sa;

	if (s->pending || s->signo <= 0 || s->signo >= NSIG)
		return -1;

	/* a second watcher of the same signal keeps the first one's original */
	list_for_each_entry(other, &signals, list) {
		if (other->signo == s->signo) {
			/* Copied because the handler now installed is already ours; whichever watcher is
			   deleted last can then restore the true original. */
			s->orig = other->orig;
			goto added;
		}
	}
	memset(&sa, 0, sizeof(sa));
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = uloop_signal_caught;
	sa.sa_flags = SA_RESTART;
	if (sigaction(s->signo, &sa, &s->orig) < 0)
		return -1;
added:
	list_add_tail(&s->list, &signals);
	s->pending = true;
	return 0;
}

int uloop_signal_delete(struct uloop_signal *s)
{
	struct uloop_signal *other;

	if (!s->pending)
		return -1;
	/* Unlinked before the search, so s does not find itself; only when no other watcher of the
	   signal remains is the disposition restored. */
	list_del(&s->list);
	s->pending = false;
	list_for_each_entry(other, &signals, list) {
		if (other->signo == s->signo)
			return 0;
	}
	sigaction(s->signo, &s->orig, NULL);
	return 0;
}

static void interval_fired(struct uloop_fd *u, unsigned int events)
{
	struct uloop_interval *timer = container_of(u, struct uloop_interval, priv.ufd);
	uint64_t runs;

	(void) events;
	/* A timerfd read yields an 8-byte count of expirations since the last read. A loop held up for
	   three periods adds 3 and makes one callback. */
	if (read(u->fd, &runs, sizeof(runs)) != (ssize_t) sizeof(runs))
		return;
	timer->expirations += runs;
	if (timer->cb)
		timer->cb(timer);
}

int uloop_interval_set(struct uloop_interval *timer, unsigned int msecs)
{
	struct uloop_fd *u = &timer->priv.ufd;
	struct itimerspec spec;

	/* A zero time would disarm the timerfd instead of starting it. */
	if (msecs == 0)
		return -1;
	/* A running interval keeps its timerfd and is only given a new period. */
	if (!u->registered) {
		int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

		if (fd < 0)
			return -1;
		u->fd = fd;
		u->cb = interval_fired;
		u->registered = false;
		if (uloop_fd_add(u, ULOOP_READ) < 0) {
			close(fd);
			return -1;
		}
	}

	/* 1500 ms becomes 1 s and 500000000 ns; the first expiry comes after one full period. */
	spec.it_value.tv_sec = msecs / 1000;
	spec.it_value.tv_nsec = (long) (msecs % 1000) * 1000000L;
	spec.it_interval = spec.it_value;
	if (timerfd_settime(u->fd, 0, &spec, NULL) < 0) {
		uloop_interval_cancel(timer);
		return -1;
	}
	timer->expirations = 0;
	return 0;
}

int uloop_interval_cancel(struct uloop_interval *timer)
{
	struct uloop_fd *u = &timer->priv.ufd;

	if (!u->registered)
		return -1;
	/* Must come before close, because removing the descriptor from epoll needs it still open. */
	uloop_fd_delete(u);
	close(u->fd);
	u->fd = -1;
	return 0;
}

int64_t uloop_interval_remaining(struct uloop_interval *timer)
{
	struct uloop_fd *u = &timer->priv.ufd;
	struct itimerspec spec;

	if (!u->registered || timerfd_gettime(u->fd, &spec) < 0)
		return -1;
	/* Time to the next expiry in whole milliseconds, rounded down: 1 s and 250999999 ns gives
	   1250. */
	return (int64_t) spec.it_value.tv_sec * 1000 + spec.it_value.tv_nsec / 1000000;
}
