/*
 * Deb mode only prints that it is not built yet and returns 1.
 */
#include "Bench.h"

#include <cstdio>

int benchDeb(int, char**)
{
    std::fputs("velmora-bench: deb mode is not built yet\n", stderr);
    return 1;
}
