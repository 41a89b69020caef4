/*
 * Handles path texts in which "/" and "\" both separate. fileName, directory and extension split
 * at the last separator, and expand builds an absolute form with "." and ".." resolved textually.
 * The existence checks ask stat.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::path {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

static std::size_t lastSeparator(const std::string& p)
{
    // i-- > 0 tests before decrementing, so index 0 is checked and the unsigned index never wraps.
    for (std::size_t i = p.size(); i-- > 0;)
        if (isSeparator(p[i]))
            return i;
    return std::string::npos;
}

std::string fileName(const std::string& p)
{
    const auto i = lastSeparator(p);
    return i == std::string::npos ? p : p.substr(i + 1);
}

std::string directory(const std::string& p)
{
    const auto i = lastSeparator(p);
    return i == std::string::npos ? std::string() : p.substr(0, i + 1);
}

std::string extension(const std::string& p)
{
    const std::string name = fileName(p);
    const auto dot = name.rfind('.');
    // dot == 0 leaves ".profile" without an extension; "a.tar.gz" gives ".gz".
    if (dot == std::string::npos || dot == 0)
        return {};
    return name.substr(dot);
}

std::string withoutExtension(const std::string& p)
{
    // Example: "dir/a.txt" has extension ".txt" (4 bytes) and gives "dir/a".
    return p.substr(0, p.size() - extension(p).size());
}

std::string includeTrailingDelimiter(const std::string& p)
{
    if (!p.empty() && isSeparator(p.back()))
        return p;
    return p + '/';
}

static std::string currentDirectory()
{
    std::vector<char> buf(4096);
    // Doubles the buffer from 4096 on any failure; past 1 MiB it gives up and returns "/".
    while (!::getcwd(buf.data(), buf.size())) {
        if (buf.size() > (1u << 20))
            return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::string expand(const std::string& input)
{
    std::string p = input;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    if (p == "~" || p.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        // With HOME unset, "~/x" becomes "/x".
        p = std::string(home ? home : "") + p.substr(1);
    }
    if (p.empty() || p[0] != '/')
        p = currentDirectory() + "/" + p;

    std::vector<std::string> segs;
    // p[0] is '/' here, so segments start at 1.
    std::size_t start = 1;
    // "<=" reads the segment after the last '/', and an empty one when p ends in '/'.
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string::npos)
            end = p.size();
        std::string seg = p.substr(start, end - start);
        if (seg == "..") {
            // ".." at the root is dropped: "/../x" gives "/x".
            if (!segs.empty())
                segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(std::move(seg));
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segs)
        out += "/" + s;
    // A trailing separator (or a trailing "." / "..") keeps the result a directory text.
    const bool trailing = !p.empty() && (p.back() == '/' || p.ends_with("/.") || p.ends_with("/.."));
    // No segments gives "/"; "/a/b/.." gives "/a/".
    if (out.empty() || trailing)
        out += "/";
    return out;
}

std::string asciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool directoryExists(const std::string& p)
{
    struct stat st {};
    // An empty text is refused before stat is called.
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& p)
{
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace velmora::path
