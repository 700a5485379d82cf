#include "setup_run/pipeline.h"
