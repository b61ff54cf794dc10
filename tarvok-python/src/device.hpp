#pragma once
#include "backend.hpp"

namespace tarvok_python {

// The value behind the Python class Device.
struct PyDevice {
    backend::BackendDevice device;
};

}  // namespace tarvok_python
