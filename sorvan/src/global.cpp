#include "sorvan/block_on.hpp"

namespace sorvan::detail {

void ensure_global_runtime() {}

}  // namespace sorvan::detail
