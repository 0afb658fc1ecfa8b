// Reads command lines, one JSON string per input line, and answers each with "1" (dangerous) or
// "0" on a line of its own: the core's side of the page twin's parity test.
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "terminal_safety/danger.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        const tavlin::Result<tavlin::Json> text = tavlin::parse_json(line);
        if (!text || !text->is_string()) {
            std::cerr << "not a JSON string: " << line << '\n';
            return 2;
        }
        std::cout << (tavlin::terminal_safety::is_dangerous_command(text->get_ref<const std::string&>())
                          ? "1\n"
                          : "0\n");
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
