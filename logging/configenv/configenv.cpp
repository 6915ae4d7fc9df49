#include "logging/configenv/configenv.h"
