/*
 * Lists one directory at a time and returns each entry with its status read twice, once without
 * following links and once through them. A search for a subdirectory is opened relative to its
 * parent's descriptor, so the parent must still be open when the child is built. A failed open is
 * stored in error_ instead of being thrown, and requireOk is what turns it into an Error.
 */
#include "platform/DirSearch.h"

#include "platform/Errors.h"
#include "platform/Paths.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace velmora {

// Any value other than the first two gets the loop text, so a new SkipReason would read as a loop
// unless it is added here.
std::string skipMessage(const std::string& path, SkipReason why)
{
    const char* reason = why == SkipReason::NotRegularFile  ? "不是普通文件"
                         : why == SkipReason::MissingTarget ? "链接目标不存在"
                                                            : "链接循环";
    return "跳过: " + path + "（" + reason + "）";
}

DirSearch::DirSearch(const std::string& dir, SkipFn onSkip)
    : base_(path::includeTrailingDelimiter(dir)), onSkip_(std::move(onSkip))
{
    dir_ = ::opendir(base_.c_str());
    if (!dir_)
        error_ = errno;
}

// base_ is built even when the parent failed, so requireOk can still name the path; a base_ from
// the first constructor already ends in "/", so no second separator is added.
DirSearch::DirSearch(const DirSearch& parent, const std::string& name)
    : base_((parent.base_.ends_with('/') ? parent.base_ : parent.base_ + "/") + name + "/"), onSkip_(parent.onSkip_)
{
    // A failed parent has no descriptor to open against, and EBADF is recorded as the reason.
    if (!parent.ok()) {
        error_ = EBADF;
        return;
    }
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    // The descriptor is closed here only when fdopendir fails; once it succeeds, closedir in the
    // destructor closes it.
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
        // readdir returns null both at the end and on error, so errno is cleared first and only a
        // set errno means failure.
        errno = 0;
        const dirent* d = ::readdir(static_cast<DIR*>(dir_));
        if (!d) {
            if (errno != 0)
                throwDirectoryReadError(base_, errno);
            return false;
        }
        const int dfd = fd();
        struct stat lst {};
        // A failed lstat is not an error in itself: it only decides whether a failed followed
        // status is reported as a link.
        const bool haveLstat = ::fstatat(dfd, d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0;
        struct stat st {};
        if (::fstatat(dfd, d->d_name, &st, 0) != 0) {
            const int e = errno;
            const bool link = haveLstat && S_ISLNK(lst.st_mode);
            // Gone since it was listed (nothing to tell), or a link whose target is missing or
            // that loops.
            if (e == ENOENT || (e == ELOOP && link)) {
                if (link && onSkip_)
                    onSkip_(base_ + d->d_name, e == ENOENT ? SkipReason::MissingTarget : SkipReason::LinkLoop);
                continue;
            }
            throwStatusError(base_ + d->d_name, e);
        }
        out.isLink = haveLstat && S_ISLNK(lst.st_mode);
        out.name = d->d_name;
        out.st = st;
        // The kind comes from the status through links, so a link to a directory is Directory and
        // a link to a FIFO is Special; isLink keeps the difference.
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
