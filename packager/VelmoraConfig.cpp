#include "VelmoraUnit.h"

void TVelmoraFrm::SaveConfig(const QString& fileName, int kind)
{
    (void)fileName;
    (void)kind;
}

void TVelmoraFrm::LoadConfig(const QString& fileName) { (void)fileName; }

void TVelmoraFrm::MenuItem3Click() {}
