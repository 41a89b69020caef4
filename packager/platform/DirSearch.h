#pragma once
// Directory search in the listing's own order (no sorting). Each entry's status is read
// through symbolic links: a link to a directory is a directory, a link whose target is
// missing (or whose status cannot be read) is not reported. "." and ".." are yielded.
#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace velmora {

enum class EntryKind { File, Directory, Special }; // Special: FIFO, socket, device node

struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
    struct stat st {}; // status through links
    bool isLink = false;
    bool isDir() const { return kind == EntryKind::Directory; }
};

class DirSearch {
public:
    // dir with or without trailing separator. ok() is false when it cannot be opened.
    explicit DirSearch(const std::string& dir);
    ~DirSearch();
    DirSearch(const DirSearch&) = delete;
    DirSearch& operator=(const DirSearch&) = delete;

    bool ok() const { return dir_ != nullptr; }
    // Next reported entry; false at the end.
    bool next(DirEntry& out);

private:
    std::string base_;
    void* dir_ = nullptr; // DIR*
};

} // namespace velmora
