#pragma once
// Directory search in the listing's own order (no sorting). Each entry's status is read
// through symbolic links: a link to a directory is a directory, a link whose target is
// missing (or that loops) is not reported but told to the search's skip callback. "." and
// ".." are yielded.
//
// Nothing is dropped silently: a status that cannot be read for any other reason, and a
// listing that fails part way, throw Error naming the path and the system's reason.
// Searches opened below another one work relative to its descriptor, so trees deeper than
// PATH_MAX are listed whole.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace velmora {

enum class EntryKind { File, Directory, Special }; // Special: FIFO, socket, device node

// Why a walk leaves an entry out, told to the user.
enum class SkipReason {
    NotRegularFile, // a FIFO, socket or device node
    MissingTarget,  // a symbolic link whose target is missing
    LinkLoop,       // a link that leads back into itself or to a directory the walk is in
};
// The log line for it: "跳过: PATH（不是普通文件）", "（链接目标不存在）", "（链接循环）".
std::string skipMessage(const std::string& path, SkipReason why);
// Receives each entry left out, by its path as the walk reached it.
using SkipFn = std::function<void(const std::string& path, SkipReason why)>;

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
    // onSkip, when given, hears of the links that are not reported.
    explicit DirSearch(const std::string& dir, SkipFn onSkip = {});
    // The subdirectory `name` of parent's directory, opened relative to parent's descriptor;
    // path() is parent's path, "/" and name. It tells parent's skip callback.
    DirSearch(const DirSearch& parent, const std::string& name);
    ~DirSearch();
    DirSearch(const DirSearch&) = delete;
    DirSearch& operator=(const DirSearch&) = delete;

    bool ok() const { return dir_ != nullptr; }
    int error() const { return error_; } // errno of the failed open
    // Throws "Unable to open directory ..." unless ok().
    void requireOk() const;
    // Next reported entry; false at the end. Throws Error (see above).
    bool next(DirEntry& out);

    // The directory's path with a trailing "/" (as given, or built from the parent's).
    const std::string& path() const { return base_; }
    // Descriptor of the open directory, for opening entries relative to it; -1 unless ok().
    int fd() const;

private:
    std::string base_;
    SkipFn onSkip_;
    void* dir_ = nullptr; // DIR*
    int error_ = 0;
};

} // namespace velmora
