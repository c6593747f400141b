#include "platform/tidewell/format/format.h"
