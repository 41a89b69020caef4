#pragma once
// The data archive of a package: prefix directories, then the source tree in walk order.
#include "platform/DirSearch.h"
#include "platform/Types.h"

#include <cstdint>
#include <string>

namespace velmora::archive {

// New tar stream: directory entries of prefix ("opt/demo/"), then the tree below sourceDir.
// The stream is sized beforehand by a walk that reads only the entries' status, with room for
// reserveExtra more bytes (what the caller appends), so building it never copies it.
// Throws Error naming the path when a status, a directory or a file cannot be read, or a file
// becomes shorter while it is read: nothing is left out silently. onSkip hears, once each, of
// the entries the walk leaves out for a reason the user may not expect: FIFOs, sockets and
// devices, links whose target is missing, links that loop (".deb" files and the temporaries of
// outputs are left out without a word).
Bytes CreateDataTar(const std::string& sourceDir, const std::string& prefix, const Pump& pump,
                    std::uint64_t reserveExtra = 0, const SkipFn& onSkip = {});

void AddDirToTar(Bytes& stream, const std::string& dir, const std::string& tarPrefix, const Pump& pump,
                 const SkipFn& onSkip = {});
void AddParentDirs(Bytes& stream, const std::string& tarName);
void AddDirEntry(Bytes& stream, const std::string& tarName);
void AddFileToTar(Bytes& stream, const std::string& fileName, const std::string& tarName,
                  const Pump& pump = {});
// The mode bits of the file (through links) that its entry carries: write for group and others
// cleared, the rest kept; 0644 when its status cannot be read.
std::int32_t GetFileMode(const std::string& fileName);
void AddStreamToTar(Bytes& stream, const std::string& tarName, const Bytes& source, std::int32_t mode,
                    std::int64_t time);
// The number of bytes AddStreamToTar writes for a source of `size` bytes.
std::uint64_t StreamEntrySize(const std::string& tarName, std::uint64_t size);

} // namespace velmora::archive
