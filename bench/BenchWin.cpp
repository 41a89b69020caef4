// velmora-bench win: the Windows tab's search and writer without the window.
#include "Bench.h"

#include "StubImage.h"
#include "WinInstaller.h"
#include "platform/Errors.h"
#include "platform/FileReader.h"
#include "platform/Paths.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

void usage(std::FILE* to)
{
    std::fputs("usage: velmora-bench win SRC_DIR --out FILE [options]\n"
               "  --out FILE        the installer to write\n"
               "  --stub IMAGE      stub image to use (default: the embedded i686 image)\n"
               "  --program NAME    main program: its path below SRC_DIR when it names a file there,\n"
               "                    else its file name, as the window keeps it\n"
               "  --shortcut NAME   shortcut name (default: NAME of --program without its extension)\n"
               "  --target DIR      default target directory\n"
               "  --desktop         create a desktop shortcut\n"
               "  --startmenu       create a start-menu shortcut\n"
               "  --run             run the main program after extraction\n"
               "  --pump-report     time the event pumps of the file search and the build, and print\n"
               "                    the longest gap\n"
               "Prints the build's log lines; exits 1 with the error text on failure.\n",
               to);
}

} // namespace

// Parses the flags into InstallerSettings, runs the same file search and installer writer as the
// Windows tab, and returns 0 on success or 1 on bad use or any thrown error.
int benchWin(int argc, char** argv)
{
    std::string source, out, stubPath;
    std::optional<std::string> shortcut;
    velmora::win::InstallerSettings s;
    bool pumpReport = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument as this option's value; an option given last with no value
        // counts as a bad argument.
        const auto value = [&](std::string& to) {
            if (i + 1 >= argc)
                return false;
            to = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--out")
            ok = value(out);
        else if (a == "--stub")
            ok = value(stubPath);
        else if (a == "--program")
            ok = value(s.programName);
        else if (a == "--shortcut") {
            // The shortcut name is kept apart so that only an explicit one, even an empty one,
            // overrides the stem derived below.
            ok = value(v);
            shortcut = v;
        }
        else if (a == "--target")
            ok = value(s.targetDir);
        else if (a == "--desktop")
            s.desktopShortcut = true;
        else if (a == "--startmenu")
            s.startMenuShortcut = true;
        else if (a == "--run")
            s.runApp = true;
        else if (a == "--pump-report")
            pumpReport = true;
        else if (a.starts_with("--") || !source.empty())
            ok = false;
        else
            source = a;
        // The first bare argument is the source; an unknown -- option or a second bare argument
        // fails here.
        if (!ok) {
            std::fprintf(stderr, "velmora-bench win: bad argument \"%s\"\n", a.c_str());
            usage(stderr);
            return 1;
        }
    }
    if (source.empty() || out.empty()) {
        usage(stderr);
        return 1;
    }
    try {
        const std::string root = velmora::path::includeTrailingDelimiter(velmora::path::expand(source));
        // The main program's field as the window keeps it; its stem is the proposed shortcut name.
        s.programName = velmora::win::programFieldText(s.programName, root);
        // For example, a program field of bin/app.exe proposes the shortcut name app.
        s.shortcutName = shortcut ? *shortcut : velmora::path::withoutExtension(velmora::path::fileName(s.programName));
        // The fields are normalised before this check; a missing directory ends in this message
        // through the catch below.
        if (!velmora::path::directoryExists(root))
            throw velmora::Error("Directory \"" + source + "\" not found");
        // The window's search pumps as it walks, and so does the writer; the window appends log
        // lines without pumping. The report covers both, from the search's start.
        PumpRecorder recorder;
        velmora::Pump pump;
        velmora::win::KeepGoing keepGoing;
        // Without --pump-report both callbacks stay empty; keepGoing always answers true, so the
        // search is never cancelled.
        if (pumpReport) {
            pump = [&] { recorder.pump(); };
            keepGoing = [&] {
                recorder.pump();
                return true;
            };
        }
        // The recorder runs even without the report; its figures are just not printed.
        recorder.start("the file search");
        const auto files = velmora::win::FindAllFiles(root, keepGoing, [](const std::string& p, velmora::SkipReason why) {
            std::printf("%s\n", velmora::skipMessage(p, why).c_str());
        });
        // Named before the pump below, so the gap from that pump to the writer's first pump is
        // reported under this stage.
        recorder.stage("the installer's records");
        velmora::pump(pump); // the search's handler returns to the event loop
        // An empty search only warns; the installer is still written.
        if (files.empty())
            std::fputs("所选目录中没有找到任何文件！\n", stderr);
        // --stub replaces the embedded image with a file read in whole.
        const velmora::Bytes stub = stubPath.empty() ? velmora::win::embeddedStubImage() : velmora::readWholeFile(stubPath);
        velmora::win::WriteInstaller(
            out, stub, s, files, root,
            [&](const std::string& line) {
                std::fputs(line.c_str(), stdout);
                std::fputc('\n', stdout);
                // Each log line becomes the stage name for the gaps that begin after the next
                // pump.
                recorder.stage(line);
            },
            pump);
        // Closes the last gap, which runs up to the writer's return.
        recorder.finish();
        if (pumpReport)
            recorder.print(stdout);
    } catch (const std::exception& e) {
        // Flushes the log lines first so the error text comes after them.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
