#include <cstdio>

int main() {
    std::printf("tavlin-vault %s\n", TAVLIN_VERSION);
    return 0;
}
