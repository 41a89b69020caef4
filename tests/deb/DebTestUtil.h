#pragma once
// The archive tests' fixtures, plus file modes and stderr in the captured output.
#include "../archive/ArchiveTestUtil.h"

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

} // namespace debtest
