// The resource itself is generated from the stub build (see CMakeLists.txt).
#include "stub/StubResource.h"
