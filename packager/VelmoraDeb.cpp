#include "VelmoraUnit.h"

void TVelmoraFrm::btnBuildClick() {}
