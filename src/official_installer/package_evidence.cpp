#include "official_installer/package_evidence.h"
