#include "WinNames.h"

#include "payload/WinName.h"
#include "platform/Errors.h"

#include <algorithm>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::win {

namespace {

struct CaseMapping {
    char32_t from, to;
};

constexpr CaseMapping kUpperCase[] = {
#include "WinCaseTable.inc"
};

// The name's code points upper-cased; it is valid UTF-8.
void appendFolded(std::pmr::u32string& out, const std::string& name, std::size_t from, std::size_t to)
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

std::string lastComponent(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

struct Seen {
    using allocator_type = std::pmr::polymorphic_allocator<char>;
    Seen(std::string_view packedName, bool folder, std::size_t first, const allocator_type& alloc)
        : name(packedName, alloc), isFolder(folder), item(first)
    {
    }
    Seen(const Seen& other, const allocator_type& alloc) : Seen(other.name, other.isFolder, other.item, alloc) {}
    std::pmr::string name; // the path below the pack root, as packed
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

void checkRecordNames(const std::vector<const std::string*>& files, const std::string& packRoot,
                      const Pump& pump)
{
    PacedPump paced(pump);
    // Every folder and file name packed so far, by its path upper-cased. One table of a million
    // names would hold the window for tens of ms each time it is zeroed or rehashed: they are
    // spread over tables that each grow on their own, a few ms at a time.
    constexpr std::size_t kTables = 64;
    using Table = std::pmr::unordered_map<std::pmr::u32string, Seen>;
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::vector<Table> seen(&arena);
    seen.reserve(kTables);
    for (std::size_t t = 0; t < kTables; ++t)
        seen.emplace_back();
    const std::hash<std::u32string_view> hash;
    std::pmr::u32string key; // reused: only the names kept go to the arena
    for (std::size_t i = 0; i < files.size(); ++i) {
        paced();
        const std::string& item = *files[i];
        const std::string rel = relativeName(item, packRoot);
        if (const char* why = payload::relativeNameRefusal(rel.data(), rel.size()))
            throw Error("Windows does not keep the name \"" + rel + "\" of \"" + item + "\": " + why);

        key.clear();
        for (std::size_t start = 0; start < rel.size();) {
            const std::size_t stop = std::min(rel.find('/', start), rel.size());
            const bool isFolder = stop < rel.size();
            if (start > 0)
                key += U'/';
            appendFolded(key, rel, start, stop);
            const std::string_view name(rel.data(), stop);
            Table& table = seen[hash(key) % kTables];
            const auto [at, fresh] = table.try_emplace(key, name, isFolder, i);
            const Seen& first = at->second;
            if (!fresh && !(first.name == name && isFolder && first.isFolder)) {
                const std::string both = "Windows does not keep both \"" + *files[first.item] + "\" and \"" + item + "\": ";
                if (first.name != name)
                    throw Error(both + "\"" + lastComponent(first.name) + "\" and \"" + lastComponent(name) +
                                "\" in one folder differ only in letter case");
                throw Error(both + (isFolder == first.isFolder ? "both are packed as \"" + std::string(name) + "\""
                                                               : "\"" + std::string(name) + "\" would be both a file and a folder"));
            }
            start = stop + 1;
        }
    }
    // The arena hands the names back at once; their destructors still visit every node.
    for (Table& table : seen)
        for (auto at = table.begin(); at != table.end(); paced())
            at = table.erase(at);
}

} // namespace velmora::win
