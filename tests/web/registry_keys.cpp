// Prints the argument keys each page command reads, as one JSON object from the command's name to
// the list of its keys in the body's order (managed states, which the page never sends, left out):
// the native side of the page's test that its client sends exactly these keys.
#include <iostream>

#include "app/registry.hpp"
#include "core/json.hpp"

int main() {
    tavlin::OrderedJson keys = tavlin::OrderedJson::object();
    for (const tavlin::app::Command& command : tavlin::app::commands()) {
        tavlin::OrderedJson list = tavlin::OrderedJson::array();
        for (const tavlin::app::Param& param : command.params)
            if (param.kind != tavlin::app::ArgKind::state) list.push_back(std::string(param.key));
        keys[std::string(command.name)] = std::move(list);
    }
    std::cout << keys.dump() << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}
