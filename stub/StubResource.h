#pragma once
// The stub image (i686) that the tool copies to the front of every installer.

namespace velmora {

// Qt resource path of the image.
inline constexpr char kStubResource[] = ":/STUB";

} // namespace velmora
