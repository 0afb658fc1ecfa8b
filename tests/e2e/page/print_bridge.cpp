// Prints the script the window injects into every page of ours, for the page's Chromium tests:
// they run the page over this very script, with a stand-in for WebKit's message handler.
// Usage: tavlin-page-bridge <call key>
#include <cstdio>
#include <string>

#include "platform/gtk/page_rules.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavlin-page-bridge <call key>\n");
        return 2;
    }
    const std::string script = tavlin::platform::gtk::bridge_script(argv[1]);
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
