#include "platform/DirSearch.h"

#include "platform/Errors.h"
#include "platform/Paths.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {

DirSearch::DirSearch(const std::string& dir) : base_(path::includeTrailingDelimiter(dir))
{
    dir_ = ::opendir(base_.c_str());
    if (!dir_)
        error_ = errno;
}

DirSearch::DirSearch(const DirSearch& parent, const std::string& name)
    : base_((parent.base_.ends_with('/') ? parent.base_ : parent.base_ + "/") + name + "/")
{
    if (!parent.ok()) {
        error_ = EBADF;
        return;
    }
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        error_ = errno;
        ::close(fd);
    }
}

DirSearch::~DirSearch()
{
    if (dir_)
        ::closedir(static_cast<DIR*>(dir_));
}

void DirSearch::requireOk() const
{
    if (!ok())
        throwDirectoryError(base_, error_);
}

int DirSearch::fd() const { return dir_ ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

bool DirSearch::next(DirEntry& out)
{
    if (!dir_)
        return false;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(static_cast<DIR*>(dir_));
        if (!d) {
            if (errno != 0)
                throwDirectoryReadError(base_, errno);
            return false;
        }
        const int dfd = fd();
        struct stat lst {};
        const bool haveLstat = ::fstatat(dfd, d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0;
        struct stat st {};
        if (::fstatat(dfd, d->d_name, &st, 0) != 0) {
            const int e = errno;
            // Gone since it was listed, or a link whose target is missing or loops.
            if (e == ENOENT || (e == ELOOP && haveLstat && S_ISLNK(lst.st_mode)))
                continue;
            throwStatusError(base_ + d->d_name, e);
        }
        out.isLink = haveLstat && S_ISLNK(lst.st_mode);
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
}

} // namespace velmora
