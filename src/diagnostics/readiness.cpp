#include "diagnostics/readiness.h"
