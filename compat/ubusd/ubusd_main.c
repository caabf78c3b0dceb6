/* Bus daemon entry point: command line, the listening socket, credentials
 * of new clients and the epoll loop. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ubusd.h"

#define UBUSD_DEFAULT_DIR "/var/run/ubus"
#define UBUSD_DEFAULT_SOCKET UBUSD_DEFAULT_DIR "/ubus.sock"
#define UBUSD_DEFAULT_ACL_DIR "/usr/share/acl.d"

/* epoll tags for the two fds that are not clients */
static char tag_listen, tag_signal;

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>]\n"
		"Options:\n"
		"  -s <socket>  socket path (default " UBUSD_DEFAULT_SOCKET ")\n"
		"  -m <mode>    socket permissions, octal (default 0600)\n"
		"  -A <dir>     ACL directory (default " UBUSD_DEFAULT_ACL_DIR "), reread on SIGHUP\n"
		"  -t <seconds> drop a client that stops in the middle of a message, or\n"
		"               that is not read for its own answers and takes none of\n"
		"               them, for this long (default %d)\n",
		prog, UBUSD_CLIENT_STALL_MS / 1000);
}

/* Looks up the account names; false when the uid or gid has none. */
static bool peer_names(uid_t uid, gid_t gid, char *user, size_t ulen, char *group, size_t glen)
{
	char buf[4096];
	struct passwd pw, *pwp = NULL;
	struct group gr, *grp = NULL;

	if (getpwuid_r(uid, &pw, buf, sizeof(buf), &pwp) != 0 || !pwp)
		return false;
	snprintf(user, ulen, "%s", pw.pw_name);
	if (getgrgid_r(gid, &gr, buf, sizeof(buf), &grp) != 0 || !grp)
		return false;
	snprintf(group, glen, "%s", gr.gr_name);
	return true;
}

static void accept_clients(int lfd)
{
	for (;;) {
		struct ucred cred;
		socklen_t clen = sizeof(cred);
		char user[256], group[256];
		struct ubusd_client *cl;
		int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);

		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) < 0 ||
		    !peer_names(cred.uid, cred.gid, user, sizeof(user), group, sizeof(group))) {
			close(fd);
			continue;
		}
		cl = ubusd_client_new(fd, cred.uid, cred.gid, user, group);
		if (!cl) {
			close(fd);
			continue;
		}
		ubusd_acl_client_init(cl, cred.pid);
		ubusd_send_hello(cl);
	}
}

static int open_socket(const char *path, mode_t mode)
{
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	struct stat st;
	mode_t old_umask;
	int fd;

	if (strlen(path) >= sizeof(sun.sun_path)) {
		fprintf(stderr, "ubusd: socket path too long: %s\n", path);
		return -1;
	}
	strcpy(sun.sun_path, path);

	/* A leftover socket is replaced; any other kind of file is kept. */
	if (lstat(path, &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			fprintf(stderr, "ubusd: %s exists and is not a socket\n", path);
			return -1;
		}
		unlink(path);
	}

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("ubusd: socket");
		return -1;
	}
	/* Created owner-only, widened afterwards if asked: never more open
	 * than requested, not even for a moment. */
	old_umask = umask(0177);
	if (bind(fd, (struct sockaddr *) &sun, sizeof(sun)) < 0) {
		umask(old_umask);
		fprintf(stderr, "ubusd: bind %s: %s\n", path, strerror(errno));
		close(fd);
		return -1;
	}
	umask(old_umask);
	if (chmod(path, mode) < 0 || listen(fd, SOMAXCONN) < 0) {
		fprintf(stderr, "ubusd: %s: %s\n", path, strerror(errno));
		close(fd);
		unlink(path);
		return -1;
	}
	return fd;
}

static const char *acl_dir = UBUSD_DEFAULT_ACL_DIR;

/* Between batches: frees dropped clients, writes what waits, reads again
 * from clients let go; returns the time-out of the next wait. */
static int settle(void)
{
	bool changed;
	int timeout;

	do {
		/* Only here is a freed client's memory reused. */
		ubusd_client_reap();
		/* greetings of new clients, news of objects gone with the reaped,
		 * senders let go by the drop of a client they waited for, or by
		 * the end of their hold */
		ubusd_flush_queued();
		ubusd_resume_clients();
		ubusd_flush_queued();
		timeout = ubusd_check_stalls(&changed);
	} while (changed);
	return timeout;
}

static int run_loop(int lfd, int sfd)
{
	struct epoll_event events[64];

	for (;;) {
		int n = epoll_wait(ubusd_epoll_fd, events, 64, settle()), i;

		if (n < 0) {
			if (errno == EINTR)
				continue;
			perror("ubusd: epoll_wait");
			return 1;
		}
		for (i = 0; i < n; i++) {
			void *ptr = events[i].data.ptr;
			struct ubusd_client *cl;

			if (ptr == &tag_listen) {
				accept_clients(lfd);
				continue;
			}
			if (ptr == &tag_signal) {
				struct signalfd_siginfo si;

				if (read(sfd, &si, sizeof(si)) != sizeof(si))
					continue;
				if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM)
					return 0;
				if (si.ssi_signo == SIGHUP)
					ubusd_acl_load(acl_dir);
				continue;
			}
			cl = ptr;
			if (cl->dead || cl->failed)
				continue;
			/* a hang-up of a client that is not read ends at the write */
			if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
				ubusd_client_flush(cl);
			if (!cl->dead && !cl->failed &&
			    (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
				ubusd_client_read(cl);
			/* answers to what was just read go out at once */
			ubusd_flush_queued();
			/* senders whose blocking queue just drained */
			ubusd_resume_clients();
			ubusd_flush_queued();
		}
	}
}

int main(int argc, char **argv)
{
	const char *path = NULL;
	mode_t mode = 0600;
	struct epoll_event ev;
	sigset_t mask;
	int opt, lfd, sfd, ret;

	while ((opt = getopt(argc, argv, "s:m:A:t:h")) != -1) {
		switch (opt) {
		case 's':
			path = optarg;
			break;
		case 'm': {
			char *end;
			unsigned long m = strtoul(optarg, &end, 8);

			if (!*optarg || *end || m > 0777) {
				fprintf(stderr, "ubusd: bad mode: %s\n", optarg);
				return 1;
			}
			mode = (mode_t) m;
			break;
		}
		case 'A':
			acl_dir = optarg;
			break;
		case 't': {
			char *end;
			unsigned long t = strtoul(optarg, &end, 10);

			if (!*optarg || *end || t < 1 || t > 3600) {
				fprintf(stderr, "ubusd: bad stall time-out (1 to 3600 s): %s\n", optarg);
				return 1;
			}
			ubusd_stall_ms = (unsigned int) t * 1000;
			break;
		}
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (optind < argc) {
		usage(argv[0]);
		return 1;
	}
	if (!path) {
		path = UBUSD_DEFAULT_SOCKET;
		if (mkdir(UBUSD_DEFAULT_DIR, 0755) < 0 && errno != EEXIST) {
			fprintf(stderr, "ubusd: mkdir %s: %s\n", UBUSD_DEFAULT_DIR, strerror(errno));
			return 1;
		}
	}

	signal(SIGPIPE, SIG_IGN);
	sigemptyset(&mask);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGHUP);
	sigprocmask(SIG_BLOCK, &mask, NULL);
	sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
	if (sfd < 0) {
		perror("ubusd: signalfd");
		return 1;
	}

	ubusd_id_init();
	lfd = open_socket(path, mode);
	if (lfd < 0)
		return 255; /* upstream's: its main returns -1 */
	ubusd_acl_load(acl_dir);

	ubusd_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (ubusd_epoll_fd < 0) {
		perror("ubusd: epoll_create1");
		unlink(path);
		return 1;
	}
	ev.events = EPOLLIN;
	ev.data.ptr = &tag_listen;
	epoll_ctl(ubusd_epoll_fd, EPOLL_CTL_ADD, lfd, &ev);
	ev.data.ptr = &tag_signal;
	epoll_ctl(ubusd_epoll_fd, EPOLL_CTL_ADD, sfd, &ev);

	ret = run_loop(lfd, sfd);

	close(lfd);
	unlink(path);
	ubusd_shutdown();
	ubusd_acl_clear();
	close(ubusd_epoll_fd);
	close(sfd);
	return ret;
}
