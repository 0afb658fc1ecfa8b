// A stand-in for ssh, scp, sftp, rsync and git in the wrapper's argv tests: appends its argv[0],
// its arguments and its environment to the file TAVLIN_FAKE_RECORD names, as one JSON line, and
// answers `-G` as ssh does with a destination.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string json_text(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p >= 0x80) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", *p);
            out += buffer;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string line = "{\"argv0\": " + json_text(argv[0]) + ", \"args\": [";
    bool asks_g = false;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ", ";
        line += json_text(argv[i]);
        if (std::strcmp(argv[i], "-G") == 0) asks_g = true;
    }
    line += "], \"env\": {";
    for (char** entry = environ; *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq) continue;
        if (entry != environ) line += ", ";
        line += json_text(std::string(*entry, static_cast<std::size_t>(eq - *entry)).c_str()) + ": " +
                json_text(eq + 1);
    }
    line += "}}\n";
    if (const char* record = std::getenv("TAVLIN_FAKE_RECORD")) {
        const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    if (asks_g) std::fputs("hostname h\nport 22\ncontrolmaster false\ncontrolpath none\n", stdout);
    return 0;
}
