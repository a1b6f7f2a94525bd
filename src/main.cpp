// Program entry of orvo. The drive start-up and the command line grow here as the layers below land.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
        std::puts("orvo 0.1.0");
        return 0;
    }
    std::fputs("orvo: no drive can be mounted yet in this build (see README.md)\n", stderr);
    return 2;
}
