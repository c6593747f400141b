// training: canonical JSON and the DSSE pre-authentication encoding, the
// bottom of the system's dependency graph. Pure: no state, no other
// component but base.
#ifndef VEMRA_TRAINING_TRAINING_H_
#define VEMRA_TRAINING_TRAINING_H_

#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::training {

}  // namespace vemra::training

#endif  // VEMRA_TRAINING_TRAINING_H_
