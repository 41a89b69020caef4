#include "WinNames.h"

#include "payload/WinName.h"
#include "platform/Errors.h"

#include <algorithm>
#include <unordered_map>

namespace velmora::win {

namespace {

struct CaseMapping {
    char32_t from, to;
};

constexpr CaseMapping kUpperCase[] = {
#include "WinCaseTable.inc"
};

// The name's code points upper-cased; it is valid UTF-8.
void appendFolded(std::u32string& out, const std::string& name, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to;) {
        const auto c = static_cast<unsigned char>(name[i]);
        const int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = more == 0 ? c : more == 1 ? c & 0x1F : more == 2 ? c & 0x0F : c & 0x07;
        for (int k = 1; k <= more; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]) & 0x3F);
        out += upperCase(cp);
        i += static_cast<std::size_t>(more) + 1;
    }
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct Seen {
    std::string name; // the path below the pack root, as packed
    bool isFolder;
    std::size_t item; // the first listed file that brought it
};

} // namespace

// The search joins a root ending in "\" to its entries with a "/"; that "/" belongs to neither.
std::string relativeName(const std::string& item, const std::string& packRoot)
{
    std::string rel = item.size() > packRoot.size() ? item.substr(packRoot.size()) : std::string();
    if (packRoot.ends_with('\\') && rel.starts_with('/'))
        rel.erase(0, 1);
    for (char& c : rel)
        if (c == '\\')
            c = '/';
    return rel;
}

char32_t upperCase(char32_t c)
{
    const auto* end = std::end(kUpperCase);
    const auto* at = std::lower_bound(std::begin(kUpperCase), end, c,
                                      [](const CaseMapping& m, char32_t v) { return m.from < v; });
    return at != end && at->from == c ? at->to : c;
}

void checkRecordNames(const std::vector<std::string>& files, const std::string& packRoot)
{
    // Every folder and file name packed so far, by its path upper-cased.
    std::unordered_map<std::u32string, Seen> seen;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& item = files[i];
        const std::string rel = relativeName(item, packRoot);
        if (const char* why = payload::relativeNameRefusal(rel.data(), rel.size()))
            throw Error("Windows does not keep the name \"" + rel + "\" of \"" + item + "\": " + why);

        std::u32string key;
        for (std::size_t start = 0; start < rel.size();) {
            const std::size_t stop = std::min(rel.find('/', start), rel.size());
            const bool isFolder = stop < rel.size();
            if (start > 0)
                key += U'/';
            appendFolded(key, rel, start, stop);
            const std::string name = rel.substr(0, stop);
            const auto [at, fresh] = seen.try_emplace(key, Seen {name, isFolder, i});
            const Seen& first = at->second;
            if (!fresh && !(first.name == name && isFolder && first.isFolder)) {
                const std::string both = "Windows does not keep both \"" + files[first.item] + "\" and \"" + item + "\": ";
                if (first.name != name)
                    throw Error(both + "\"" + lastComponent(first.name) + "\" and \"" + lastComponent(name) +
                                "\" in one folder differ only in letter case");
                throw Error(both + (isFolder == first.isFolder ? "both are packed as \"" + name + "\""
                                                               : "\"" + name + "\" would be both a file and a folder"));
            }
            start = stop + 1;
        }
    }
}

} // namespace velmora::win
