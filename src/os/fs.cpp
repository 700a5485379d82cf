#include "os/fs.h"
