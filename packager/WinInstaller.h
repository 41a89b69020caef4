#pragma once
// The Windows tab's file search and the self-extracting installer writer (no Qt).
#include "platform/DirSearch.h"
#include "platform/Types.h"

#include <functional>
#include <string>
#include <vector>

namespace velmora::win {

struct InstallerSettings {
    std::string programName;
    bool desktopShortcut = false, startMenuShortcut = false, runApp = false;
    std::string shortcutName, targetDir;
};

// Every file below root, as root with a trailing "/" followed by the path below it. Within
// each directory its files come first in listing order, then each subdirectory's subtree in
// listing order. Hidden subdirectories (".x", not "..x") are skipped, hidden files listed.
// Links are followed; a link to a directory is not entered when its target lies below the
// root or is the root or above it, nor when entering it would revisit a directory on the
// current path. FIFOs, sockets, devices, links whose target is missing and the temporaries of
// outputs being written (isOutputTemporaryName) are left out. A root that is missing or not a
// directory lists nothing; a directory that cannot be opened or read, a status that cannot be
// read and a path too long to open throw Error naming the path.
//
// keepGoing, when given, is called between entries, at least every 50 ms while the search
// runs; it may pump window events. When it returns false the search is abandoned: FindAllFiles
// returns at once with what it has, which the caller drops.
// onSkip hears of each FIFO, socket and device, each link whose target is missing and each link
// that loops (to the root, above it, or to a directory on the current path); hidden
// directories, links to directories below the root and output temporaries go without a word.
using KeepGoing = std::function<bool()>;
std::vector<std::string> FindAllFiles(const std::string& root, const KeepGoing& keepGoing = {},
                                      const SkipFn& onSkip = {});

// What the main program's field keeps of a text chosen or typed there: the path below the packed
// directory (packRoot, the search's root with its trailing "/") of the file it names, given in
// full or from that directory, as its record name; otherwise its file-name part.
std::string programFieldText(const std::string& text, const std::string& packRoot);

// The Flags field for the settings block.
std::int32_t installerFlags(const InstallerSettings& s);

// Writes stub + settings block + one record per file + trailer to outputPath, through a
// temporary file renamed into place at the end. A record's name is the file's path without
// its first packRoot.size() bytes, "\" turned into "/". A listed file that is the output
// itself (same device and inode) is not packed. Throws velmora::Error naming the file on
// any failure (memory running out is "内存不足：" and the file, the list or the output); the
// output path then keeps what it held before.
void WriteInstaller(const std::string& outputPath, const Bytes& stub, const InstallerSettings& s,
                    const std::vector<std::string>& files, const std::string& packRoot, const LogFn& log,
                    const Pump& pump);

} // namespace velmora::win
