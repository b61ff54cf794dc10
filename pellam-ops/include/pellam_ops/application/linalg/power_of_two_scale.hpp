#pragma once
// The host linear algebra reaches the shared exact power-of-two rescaling
// under its own namespace.

#include "support/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::power_of_two_scale {

using support::power_of_two_scale::max_magnitude;
using support::power_of_two_scale::PowerOfTwoScale;

}  // namespace pellam_ops::application::linalg::power_of_two_scale
