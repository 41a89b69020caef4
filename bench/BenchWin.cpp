#include "Bench.h"

#include <cstdio>

int benchWin(int, char**)
{
    std::fputs("velmora-bench: win mode is not built yet\n", stderr);
    return 1;
}
