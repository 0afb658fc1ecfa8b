/* The floor of the terminal benchmark: a program on a bare pseudo-terminal, read and written by
 * this process alone. "echo N" times N one-byte round trips through `stty raw -echo; exec cat`
 * (median and 95th percentile, microseconds); "rate [MiB]" reads everything `head -c 256M /dev/zero |
 * base64 -w0` prints (or that many MiB in place of 256) and gives MB/s. It prints figures and
 * judges nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int start(const char *script, pid_t *pid) {
    int master;
    *pid = forkpty(&master, NULL, NULL, NULL);
    if (*pid < 0) exit(1);
    if (*pid == 0) {
        execl("/bin/sh", "sh", "-c", script, (char *)NULL);
        _exit(127);
    }
    return master;
}

static int compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    pid_t pid;
    if (argc >= 3 && strcmp(argv[1], "echo") == 0) {
        int runs = atoi(argv[2]);
        if (runs < 1) return 2;
        int master = start("stty raw -echo; echo ready; exec cat", &pid);
        char buf[256];
        size_t seen = 0;
        while (seen < 6) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return 1;
            seen += (size_t)n;
        }
        usleep(100000);
        double *times = calloc((size_t)runs, sizeof *times);
        for (int i = 0; i < runs; ++i) {
            double t0 = now_us();
            if (write(master, "x", 1) != 1) return 1;
            if (read(master, buf, 1) != 1) return 1;
            times[i] = now_us() - t0;
        }
        qsort(times, (size_t)runs, sizeof *times, compare);
        int p95 = (int)(0.95 * runs) - 1;
        printf("%.1f %.1f\n", times[runs / 2], times[p95 > 0 ? p95 : 0]);
        free(times);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        return 0;
    }
    char script[128];
    snprintf(script, sizeof script, "stty raw -echo; head -c %dM /dev/zero | base64 -w0",
             argc >= 3 ? atoi(argv[2]) : 256);
    int master = start(script, &pid);
    static char buf[65536];
    double total = 0, t0 = now_us();
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        total += (double)n;
    }
    double seconds = (now_us() - t0) / 1e6;
    waitpid(pid, NULL, 0);
    printf("%.1f\n", total / 1e6 / seconds);
    return 0;
}
