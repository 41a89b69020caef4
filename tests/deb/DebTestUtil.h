#pragma once
// The archive tests' fixtures, plus file modes and stderr in the captured output.
#include "../archive/ArchiveTestUtil.h"
#include "DebPackage.h"

#include <filesystem>
#include <string>

namespace debtest {

namespace fs = std::filesystem;
using velmora::test::readFile;
using velmora::test::RunResult;
using velmora::test::TempDir;

inline std::string q(const std::string& s) { return velmora::test::shellQuote(s); }

inline void writeFile(const std::string& path, const std::string& bytes, fs::perms mode = fs::perms(0644))
{
    velmora::test::writeFile(path, bytes);
    fs::permissions(path, mode);
}

// Runs a shell command line; out holds stdout and stderr.
inline RunResult run(const std::string& cmd) { return velmora::test::run("(" + cmd + ") 2>&1"); }

// The fields of a small package whose program and icon lie in src.
inline velmora::deb::DebFields demoFields(const std::string& src)
{
    velmora::deb::DebFields f;
    f.packageName = "demo";
    f.version = "1.0.0";
    f.architecture = "arm64";
    f.maintainer = "Your Name <you@example.com>";
    f.description = "A demo";
    f.installDir = "opt";
    f.appName = "演示";
    f.exec = src + "/demo";
    f.icon = src + "/demo.png";
    f.category = "Utility";
    return f;
}

} // namespace debtest
