#include "VelmoraUnit.h"

void TVelmoraFrm::DirectoryEdit1Change() {}

void TVelmoraFrm::btnBuild1Click() {}

void TVelmoraFrm::BuildWinInstaller() {}
