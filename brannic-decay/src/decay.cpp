#include "brannic_decay/decay.hpp"

namespace brannic_decay {

void init_decay_engine() noexcept {}

}  // namespace brannic_decay
