#pragma once
// The data archive of a package: prefix directories, then the source tree in walk order.
#include "platform/Types.h"

#include <cstdint>
#include <string>

namespace velmora::archive {

// New tar stream: directory entries of prefix ("opt/demo/"), then the tree below sourceDir.
// Throws Error (naming the file) when a file cannot be read.
Bytes CreateDataTar(const std::string& sourceDir, const std::string& prefix, const Pump& pump);

void AddDirToTar(Bytes& stream, const std::string& dir, const std::string& tarPrefix, const Pump& pump);
void AddParentDirs(Bytes& stream, const std::string& tarName);
void AddDirEntry(Bytes& stream, const std::string& tarName);
void AddFileToTar(Bytes& stream, const std::string& fileName, const std::string& tarName,
                  const Pump& pump = {});
std::int32_t GetFileMode(const std::string& fileName);
void AddStreamToTar(Bytes& stream, const std::string& tarName, const Bytes& source, std::int32_t mode,
                    std::int64_t time);

} // namespace velmora::archive
