#pragma once
// The data archive of a package: prefix directories, then the source tree in walk order.
#include "platform/Types.h"

#include <cstdint>
#include <string>

namespace velmora::archive {

// New tar stream: directory entries of prefix ("opt/demo/"), then the tree below sourceDir.
// The stream is sized beforehand by a walk that reads only the entries' status, with room for
// reserveExtra more bytes (what the caller appends), so building it never copies it.
// Throws Error naming the path when a status, a directory or a file cannot be read, or a file
// becomes shorter while it is read: nothing is left out silently.
Bytes CreateDataTar(const std::string& sourceDir, const std::string& prefix, const Pump& pump,
                    std::uint64_t reserveExtra = 0);

void AddDirToTar(Bytes& stream, const std::string& dir, const std::string& tarPrefix, const Pump& pump);
void AddParentDirs(Bytes& stream, const std::string& tarName);
void AddDirEntry(Bytes& stream, const std::string& tarName);
void AddFileToTar(Bytes& stream, const std::string& fileName, const std::string& tarName,
                  const Pump& pump = {});
std::int32_t GetFileMode(const std::string& fileName);
void AddStreamToTar(Bytes& stream, const std::string& tarName, const Bytes& source, std::int32_t mode,
                    std::int64_t time);
// The number of bytes AddStreamToTar writes for a source of `size` bytes.
std::uint64_t StreamEntrySize(const std::string& tarName, std::uint64_t size);

} // namespace velmora::archive
