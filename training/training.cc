#include "training/training.h"
