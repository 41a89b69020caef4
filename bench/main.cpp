/*
 * Entry point: picks the mode from the first argument and hands the rest over with argv shifted by
 * one, so each mode sees its own name as argv[0]; --help or -h prints usage to stdout with status
 * 0, and anything else prints it to stderr with status 1.
 */
#include "Bench.h"

#include <cstdio>
#include <cstring>

static void usage(std::FILE* to)
{
    std::fputs("usage: velmora-bench deb SRC_DIR --name NAME --icon FILE [options]\n"
               "       velmora-bench win SRC_DIR --out FILE [options]\n"
               "       velmora-bench compare deb|win SRC_DIR\n"
               "       velmora-bench MODE --help\n",
               to);
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "deb") == 0)
        return benchDeb(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "win") == 0)
        return benchWin(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "compare") == 0)
        return benchCompare(argc - 1, argv + 1);
    const bool help = argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    usage(help ? stdout : stderr);
    return help ? 0 : 1;
}
