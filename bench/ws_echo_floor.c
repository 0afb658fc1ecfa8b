/* The floor of the relay benchmark: a plain WebSocket to the stand-in's echo endpoint, connected by
 * libcurl (CONNECT_ONLY, TLS with the test CA, the host mapped to 127.0.0.1) and spoken with our own
 * frames, as the relay's socket does. "echo N" times N one-byte round trips (median and 95th
 * percentile, microseconds); "rate [MiB]" sends 64 MiB (or that many MiB in place of 64) in 64 KiB
 * frames and reads the echo back (MB/s).
 *
 *   ws_echo_floor <url> <ca file> <host:port:127.0.0.1:port> echo|rate [N]
 * It prints figures and judges nothing. */
#include <curl/curl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static CURL *curl;
static curl_socket_t sock;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void wait_for(short events) {
    struct pollfd p = {sock, events, 0};
    poll(&p, 1, 10000);
}

static void send_all(const char *data, size_t size) {
    while (size > 0) {
        size_t n = 0;
        CURLcode code = curl_easy_send(curl, data, size, &n);
        if (code == CURLE_AGAIN) {
            wait_for(POLLOUT);
            continue;
        }
        if (code != CURLE_OK) {
            fprintf(stderr, "send: %s\n", curl_easy_strerror(code));
            exit(1);
        }
        data += n;
        size -= n;
    }
}

static size_t recv_some(char *out, size_t size) {
    for (;;) {
        size_t n = 0;
        CURLcode code = curl_easy_recv(curl, out, size, &n);
        if (code == CURLE_AGAIN) {
            wait_for(POLLIN);
            continue;
        }
        if (code != CURLE_OK || n == 0) {
            fprintf(stderr, "recv: %s\n", curl_easy_strerror(code));
            exit(1);
        }
        return n;
    }
}

static void recv_exact(char *out, size_t size) {
    while (size > 0) {
        size_t n = recv_some(out, size);
        out += n;
        size -= n;
    }
}

/* One masked text frame (the mask is zero: the floor measures the wire, not the masking). */
static size_t frame(char *out, const char *payload, size_t size) {
    size_t at = 0;
    out[at++] = (char)0x81;
    if (size < 126) {
        out[at++] = (char)(0x80 | size);
    } else if (size < 65536) {
        out[at++] = (char)0xFE;
        out[at++] = (char)(size >> 8);
        out[at++] = (char)size;
    } else {
        out[at++] = (char)0xFF;
        for (int shift = 56; shift >= 0; shift -= 8) out[at++] = (char)(size >> shift);
    }
    memset(out + at, 0, 4);
    at += 4;
    memcpy(out + at, payload, size);
    return at + size;
}

/* Reads one unmasked server frame's payload size. */
static size_t read_frame(char *payload) {
    unsigned char head[10];
    recv_exact((char *)head, 2);
    size_t size = head[1] & 0x7F;
    if (size == 126) {
        recv_exact((char *)head + 2, 2);
        size = ((size_t)head[2] << 8) | head[3];
    } else if (size == 127) {
        recv_exact((char *)head + 2, 8);
        size = 0;
        for (int i = 2; i < 10; ++i) size = (size << 8) | head[i];
    }
    recv_exact(payload, size);
    return size;
}

static int compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc < 5) return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    struct curl_slist *map = curl_slist_append(NULL, argv[3]);
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, map);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) return 1;
    curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock);

    const char *host = strstr(argv[1], "://") + 3;
    const char *path = strchr(host, '/');
    char request[1024];
    snprintf(request, sizeof request,
             "GET %s HTTP/1.1\r\nHost: %.*s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
             path, (int)(path - host), host);
    send_all(request, strlen(request));
    char head[4096];
    size_t got = 0;
    while (got < 4 || memcmp(head + got - 4, "\r\n\r\n", 4) != 0) got += recv_some(head + got, 1);

    static char buffer[65536 + 14], payload[65536];
    if (strcmp(argv[4], "echo") == 0) {
        int runs = argc > 5 ? atoi(argv[5]) : 300;
        if (runs < 1) return 2;
        double *times = calloc((size_t)runs, sizeof *times);
        for (int i = 0; i < runs + 10; ++i) {
            size_t n = frame(buffer, "x", 1);
            double start = now_us();
            send_all(buffer, n);
            read_frame(payload);
            if (i >= 10) times[i - 10] = now_us() - start;
        }
        qsort(times, (size_t)runs, sizeof *times, compare);
        printf("%.1f %.1f\n", times[runs / 2], times[(int)(0.95 * runs)]);
        free(times);
    } else {
        memset(payload, 'a', sizeof payload);
        size_t n = frame(buffer, payload, sizeof payload);
        const int mib = argc > 5 ? atoi(argv[5]) : 64;
        if (mib < 1) return 2;
        const int frames = 16 * mib;
        double start = now_us();
        for (int i = 0; i < frames; ++i) {
            send_all(buffer, n);
            read_frame(payload);
        }
        printf("%.1f\n", frames * 65536.0 / (now_us() - start));
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(map);
    return 0;
}
