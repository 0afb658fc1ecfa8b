/* The relay benchmark's viewer: what the host writes to the relay, read at C speed so that the
 * rate measured is the relay's, not its reader's. It listens on a Unix socket; the Corvane
 * stand-in connects and sends one line, "<host->viewer key, hex> <messages opened so far>", then
 * every byte that comes from the host from a frame boundary on; pongs written back go to the host.
 * Each frame is unmasked, each data message of viewer <c> opened (AES-256-GCM, nonce 0^4 ||
 * BE64(counter)), and the "out" messages of session <s> are counted: their bytes, the bytes that
 * are base64 of zeros ('A' and '='), and the gaps in their sequence numbers. At the session's
 * "ended" it prints
 *
 *   <out bytes> <seconds from the first out to the last> <chunks> <missing chunks> <'A'/'=' bytes>
 *
 *   relay_viewer <socket path> <c> <s>
 * It prints "listening" once the socket is there. A seal that does not open, a message it cannot
 * read or a connection that ends first is an error (exit 1). It judges no rate. */
#define _GNU_SOURCE
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int conn = -1;
static EVP_CIPHER_CTX *opener;
static unsigned char key[32];
static uint64_t received;
static const char *viewer, *session;

static uint64_t out_bytes, chunks, missing, zero_bytes, last_seq;
static int have_seq;
static double first_out, last_out;

static void fail(const char *what) {
    fprintf(stderr, "relay_viewer: %s\n", what);
    exit(1);
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Standard base64 with its padding into `out`; the size, or -1 for anything else. OpenSSL's
 * block decoder counts the padding as zero bytes. */
static long b64_decode(const char *in, size_t size, unsigned char *out) {
    if (size % 4 || size > INT32_MAX) return -1;
    int n = EVP_DecodeBlock(out, (const unsigned char *)in, (int)size);
    if (n < 0) return -1;
    if (size && in[size - 1] == '=') --n;
    if (size > 1 && in[size - 2] == '=') --n;
    return n;
}

/* The string value of "name" in a compact JSON object whose strings hold no escapes (ids and
 * base64 are all this program reads), or NULL. */
static const char *member(const char *json, size_t size, const char *name, size_t *length) {
    char key_text[32];
    int n = snprintf(key_text, sizeof key_text, "\"%s\":\"", name);
    const char *at = memmem(json, size, key_text, (size_t)n);
    if (!at) return NULL;
    at += n;
    const char *end = memchr(at, '"', (size_t)(json + size - at));
    if (!end) return NULL;
    *length = (size_t)(end - at);
    return at;
}

static int member_is(const char *json, size_t size, const char *name, const char *value) {
    size_t length;
    const char *at = member(json, size, name, &length);
    return at && length == strlen(value) && memcmp(at, value, length) == 0;
}

static unsigned char *sealed, *plain, *data;
static size_t room;

static void make_room(size_t size) {
    if (size <= room) return;
    room = size * 2;
    sealed = realloc(sealed, room);
    plain = realloc(plain, room);
    data = realloc(data, room);
    if (!sealed || !plain || !data) fail("out of memory");
}

/* One opened message to the viewer. Returns 1 at the session's end. */
static int take_plain(const char *text, size_t size) {
    if (!member_is(text, size, "s", session)) return 0;
    if (member_is(text, size, "t", "ended")) return 1;
    if (!member_is(text, size, "t", "out")) return 0;
    const char *seq_at = memmem(text, size, "\"seq\":", 6);
    if (!seq_at) fail("an out message without seq");
    uint64_t seq = strtoull(seq_at + 6, NULL, 10);
    if (have_seq && seq != last_seq + 1) missing += seq > last_seq ? seq - last_seq - 1 : 1;
    have_seq = 1;
    last_seq = seq;
    size_t length;
    const char *d = member(text, size, "d", &length);
    if (!d) fail("an out message without d");
    long n = b64_decode(d, length, data);
    if (n < 0) fail("out data that is not base64");
    for (long i = 0; i < n; ++i) zero_bytes += data[i] == 'A' || data[i] == '=';
    out_bytes += (uint64_t)n;
    ++chunks;
    last_out = now_s();
    if (!first_out) first_out = last_out;
    return 0;
}

/* One text message from the host. Returns 1 at the session's end. */
static int take_text(const char *text, size_t size) {
    if (!member_is(text, size, "t", "data") || !member_is(text, size, "c", viewer)) return 0;
    size_t length;
    const char *d = member(text, size, "d", &length);
    if (!d) fail("a data message without d");
    make_room(length);
    long n = b64_decode(d, length, sealed);
    if (n < 16) fail("a data message whose d is not a seal");
    unsigned char nonce[12] = {0};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = (unsigned char)(received >> (56 - 8 * i));
    ++received;
    int out = 0, tail = 0;
    if (!EVP_DecryptInit_ex(opener, NULL, NULL, key, nonce) ||
        !EVP_DecryptUpdate(opener, plain, &out, sealed, (int)(n - 16)) ||
        !EVP_CIPHER_CTX_ctrl(opener, EVP_CTRL_GCM_SET_TAG, 16, sealed + n - 16) ||
        !EVP_DecryptFinal_ex(opener, plain + out, &tail))
        fail("a seal that does not open");
    return take_plain((const char *)plain, (size_t)(out + tail));
}

static void write_all(const unsigned char *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(conn, bytes, size);
        if (n <= 0) fail("the stand-in went");
        bytes += n;
        size -= (size_t)n;
    }
}

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    viewer = argv[2];
    session = argv[3];

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(argv[1]) >= sizeof address.sun_path) fail("the socket path is too long");
    strcpy(address.sun_path, argv[1]);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, 1) != 0)
        fail("cannot listen");
    printf("listening\n");
    fflush(stdout);
    conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) fail("accept");
    close(listener);

    size_t size = 1 << 22, used = 0;
    unsigned char *buffer = malloc(size);
    char line[128];
    size_t line_used = 0;
    /* The line comes byte by byte so that the host's bytes behind it stay in the socket. */
    while (line_used + 1 < sizeof line) {
        if (read(conn, line + line_used, 1) != 1) fail("no key line");
        if (line[line_used++] == '\n') break;
    }
    line[line_used] = 0;
    char hex[65];
    unsigned long long count;
    if (sscanf(line, "%64s %llu", hex, &count) != 2 || strlen(hex) != 64) fail("a bad key line");
    for (int i = 0; i < 32; ++i) {
        unsigned v;
        sscanf(hex + 2 * i, "%2x", &v);
        key[i] = (unsigned char)v;
    }
    received = count;
    opener = EVP_CIPHER_CTX_new();
    if (!EVP_DecryptInit_ex(opener, EVP_aes_256_gcm(), NULL, NULL, NULL)) fail("no AES-256-GCM");

    for (;;) {
        if (used == size) {
            size *= 2;
            buffer = realloc(buffer, size);
            if (!buffer) fail("out of memory");
        }
        ssize_t n = read(conn, buffer + used, size - used);
        if (n <= 0) fail("the connection ended before the session did");
        used += (size_t)n;
        size_t at = 0;
        for (;;) {
            if (used - at < 2) break;
            unsigned char *f = buffer + at;
            if (!(f[1] & 0x80)) fail("an unmasked frame from the host");
            uint64_t length = f[1] & 0x7F;
            size_t head = 2;
            if (length == 126) {
                if (used - at < 4) break;
                length = (uint64_t)f[2] << 8 | f[3];
                head = 4;
            } else if (length == 127) {
                if (used - at < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = length << 8 | f[i];
                head = 10;
            }
            if (used - at < head + 4 + length) break;
            const unsigned char *mask = f + head;
            unsigned char *payload = f + head + 4;
            uint64_t wide;
            unsigned char twice[8];
            for (int i = 0; i < 8; ++i) twice[i] = mask[i % 4];
            memcpy(&wide, twice, 8);
            size_t i = 0;
            for (; i + 8 <= length; i += 8) {
                uint64_t chunk;
                memcpy(&chunk, payload + i, 8);
                chunk ^= wide;
                memcpy(payload + i, &chunk, 8);
            }
            for (; i < length; ++i) payload[i] ^= mask[i % 4];
            const int opcode = f[0] & 0x0F;
            at += head + 4 + length;
            if (opcode == 1) {
                if (take_text((const char *)payload, length)) {
                    printf("%llu %.6f %llu %llu %llu\n", (unsigned long long)out_bytes, last_out - first_out,
                           (unsigned long long)chunks, (unsigned long long)missing,
                           (unsigned long long)zero_bytes);
                    free(buffer);
                    free(sealed);
                    free(plain);
                    free(data);
                    EVP_CIPHER_CTX_free(opener);
                    close(conn);
                    return 0;
                }
            } else if (opcode == 9 && length <= 125) {
                unsigned char pong[2 + 125] = {0x8A, (unsigned char)length};
                memcpy(pong + 2, payload, length);
                write_all(pong, 2 + length);
            } else if (opcode == 8) {
                fail("the host closed the connection");
            }
        }
        memmove(buffer, buffer + at, used - at);
        used -= at;
    }
}
