#include "platform/DirSearch.h"

#include "platform/Paths.h"

#include <dirent.h>

namespace velmora {

DirSearch::DirSearch(const std::string& dir) : base_(path::includeTrailingDelimiter(dir))
{
    dir_ = ::opendir(base_.c_str());
}

DirSearch::~DirSearch()
{
    if (dir_)
        ::closedir(static_cast<DIR*>(dir_));
}

bool DirSearch::next(DirEntry& out)
{
    if (!dir_)
        return false;
    while (const dirent* d = ::readdir(static_cast<DIR*>(dir_))) {
        const std::string full = base_ + d->d_name;
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0)
            continue; // dangling link or unreadable status: not reported
        struct stat lst {};
        out.isLink = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        out.name = d->d_name;
        out.st = st;
        if (S_ISDIR(st.st_mode))
            out.kind = EntryKind::Directory;
        else if (S_ISREG(st.st_mode))
            out.kind = EntryKind::File;
        else
            out.kind = EntryKind::Special;
        return true;
    }
    return false;
}

} // namespace velmora
