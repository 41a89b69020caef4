// What a desktop user can do to root's maintainer script from outside it: run as that user, it
// watches /proc for every process of the user's that starts after it, attaches to each with
// ptrace as soon as the kernel lets it (from then on it follows the whole subtree from birth),
// and writes down the process's descriptors and environment when it attaches, when a traced
// process forks and when one executes a program. With "hold" it keeps every process it attaches
// to stopped for good, as a user who wants dpkg to wait would.
//
//   velmora-probe UID LOG [hold]
//
// LOG gets "ready" once the processes already running are noted (they are left alone), then one
// line per observation, fields separated by tabs:
//   EVENT PID PPID ARGV FDS ENV
// EVENT is attach, fork or exec; ARGV the command line, words joined by spaces; FDS "N>TARGET"
// items joined by spaces; ENV the environment's names joined by ",".
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxPids = 8192 };

static int logFd = -1;
static unsigned targetUid;
static int hold;

struct PidSet {
    pid_t pids[kMaxPids];
    int n;
};

static struct PidSet ignored, traced;

static int contains(const struct PidSet* s, pid_t p)
{
    for (int i = 0; i < s->n; ++i)
        if (s->pids[i] == p)
            return 1;
    return 0;
}

static void insert(struct PidSet* s, pid_t p)
{
    if (!contains(s, p) && s->n < kMaxPids)
        s->pids[s->n++] = p;
}

// The whole of a small /proc file.
static size_t readProc(pid_t pid, const char* what, char* buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, what);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t got = 0;
    for (ssize_t n; got < size - 1 && (n = read(fd, buf + got, size - 1 - got)) > 0;)
        got += (size_t)n;
    close(fd);
    buf[got] = 0;
    return got;
}

// A field of /proc/PID/status ("Uid", "PPid"); -1 when the process is gone.
static long statusField(pid_t pid, const char* name)
{
    char buf[4096];
    if (readProc(pid, "status", buf, sizeof buf) == 0)
        return -1;
    const size_t len = strlen(name);
    for (char* line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
        if (strncmp(line, name, len) == 0 && line[len] == ':')
            return strtol(line + len + 1, NULL, 10);
    return -1;
}

// Appends n bytes, tabs and line feeds turned into spaces; room is always left for the line's
// separators and its end.
static void append(char* out, size_t size, size_t* at, const char* s, size_t n)
{
    for (size_t i = 0; i < n && *at + 3 < size; ++i) {
        const unsigned char c = (unsigned char)s[i];
        out[(*at)++] = c == '\t' || c == '\n' ? ' ' : (char)c;
    }
}

static void record(const char* event, pid_t pid)
{
    static char line[1 << 17];
    size_t at = 0;
    char buf[1 << 16];
    at += (size_t)snprintf(line, sizeof line, "%s\t%d\t%ld\t", event, (int)pid, statusField(pid, "PPid"));

    // Command line: NUL-separated words.
    const size_t n = readProc(pid, "cmdline", buf, sizeof buf);
    for (size_t i = 0; i < n; ++i)
        if (buf[i] == 0)
            buf[i] = ' ';
    append(line, sizeof line, &at, buf, n && buf[n - 1] == ' ' ? n - 1 : n);
    line[at++] = '\t';

    char dirPath[64];
    snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", (int)pid);
    DIR* d = opendir(dirPath);
    int first = 1;
    if (d) {
        for (struct dirent* e; (e = readdir(d));) {
            if (e->d_name[0] == '.')
                continue;
            char link[384], target[512];
            snprintf(link, sizeof link, "%s/%s", dirPath, e->d_name);
            const ssize_t len = readlink(link, target, sizeof target - 1);
            target[len > 0 ? len : 0] = 0;
            if (!first)
                append(line, sizeof line, &at, " ", 1);
            first = 0;
            append(line, sizeof line, &at, e->d_name, strlen(e->d_name));
            append(line, sizeof line, &at, ">", 1);
            append(line, sizeof line, &at, target, strlen(target));
        }
        closedir(d);
    }
    line[at++] = '\t';

    // Environment: NUL-separated NAME=VALUE entries; only the names are written.
    const size_t envLen = readProc(pid, "environ", buf, sizeof buf);
    first = 1;
    for (size_t i = 0; i < envLen;) {
        const size_t end = i + strlen(buf + i);
        const char* eq = memchr(buf + i, '=', end - i);
        if (!first)
            append(line, sizeof line, &at, ",", 1);
        first = 0;
        append(line, sizeof line, &at, buf + i, (eq ? (size_t)(eq - buf) : end) - i);
        i = end + 1;
    }
    line[at++] = '\n';
    if (write(logFd, line, at) != (ssize_t)at)
        _exit(3);
}

static void scan(int first)
{
    DIR* d = opendir("/proc");
    if (!d)
        _exit(2);
    for (struct dirent* e; (e = readdir(d));) {
        const pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0 || pid == getpid() || contains(&ignored, pid) || contains(&traced, pid))
            continue;
        if (first) {
            insert(&ignored, pid);
            continue;
        }
        // A root process may still become the user's: look again at the next scan.
        if (statusField(pid, "Uid") != (long)targetUid)
            continue;
        const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                             PTRACE_O_EXITKILL;
        if (ptrace(PTRACE_SEIZE, pid, 0, options) != 0)
            continue; // not ours to trace yet (it has not executed a program as the user) or gone
        insert(&traced, pid);
        record("attach", pid);
        if (hold)
            ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    }
    closedir(d);
}

// Handles every stop that is waiting; returns whether there was one.
static int reap(void)
{
    int any = 0, st;
    for (pid_t pid; (pid = waitpid(-1, &st, __WALL | WNOHANG)) > 0;) {
        any = 1;
        if (!WIFSTOPPED(st))
            continue;
        const int event = st >> 16, sig = WSTOPSIG(st);
        if (!contains(&traced, pid)) {
            insert(&traced, pid); // a child, traced from birth
            record("fork", pid);
        } else if (event == PTRACE_EVENT_EXEC) {
            record("exec", pid);
        }
        if (hold)
            continue;
        // A signal on its way is passed on; an event or a group stop is simply resumed.
        ptrace(PTRACE_CONT, pid, 0, event == 0 ? sig : 0);
    }
    return any;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    targetUid = (unsigned)strtoul(argv[1], NULL, 10);
    hold = argc > 3 && strcmp(argv[3], "hold") == 0;
    logFd = open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
    if (logFd < 0)
        return 2;
    scan(1);
    if (write(logFd, "ready\n", 6) != 6)
        return 3;
    const struct timespec pause = {0, 500 * 1000};
    for (;;) {
        scan(0);
        if (!reap())
            nanosleep(&pause, NULL);
    }
}
