#pragma once
// The Debian package builder: control file, control archive, data archive with the desktop
// entry, and the ar container, all built in memory and written in one pass at the end.
#include "platform/Types.h"

#include <string>

namespace velmora::deb {

// The Deb tab's values, read once when a build starts.
struct DebFields {
    std::string packageName; // fileOutput
    std::string version;
    std::string architecture;
    std::string maintainer;
    std::string description; // the memo's whole text
    std::string installDir;  // "opt" or "home"
    std::string appName;     // desktop Name
    std::string exec;        // the executable's path as typed
    std::string icon;        // the icon's path as typed
    std::string category;
};

// "opt/NAME/": where the source tree goes inside the data archive.
std::string InstallPrefix(const DebFields& f);

// The seven-line control file, every line ending in "\n".
std::string ControlText(const DebFields& f);

// The ten-line desktop entry. sourceDir decides how Exec and Icon name their files.
std::string DesktopEntryText(const DebFields& f, const std::string& sourceDir);

// Tar name of the desktop entry inside the data archive.
std::string DesktopEntryTarName(const DebFields& f);

// One gzip member holding the control archive: "control", then "postinst" and "preinst", each
// unless empty (dpkg-deb's order). Throws Error("gzip compression failed for control.tar.gz").
Bytes CreateControlTarGz(const std::string& controlText, const std::string& postinst, const std::string& preinst,
                         const Pump& pump);

// Builds the package at outputPath. Writes through a temporary file renamed when complete:
// on failure no file is left and an existing package stays as it was. Throws Error on every
// failure (memory running out is "内存不足：" and the file or archive being built); returns
// true once the package is written.
bool BuildDeb(const DebFields& f, const std::string& sourceDir, const std::string& outputPath,
              const std::string& postinst, const std::string& preinst, const LogFn& log, const Pump& pump);

} // namespace velmora::deb
