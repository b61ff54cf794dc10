#pragma once
// What the source files of the module share: the classes, and the ordinals
// that fix the order in which their method tables join a class (the loader
// runs the submitting constructors in no fixed order).

#include "binding/binding.hpp"

namespace tarvok_python {

enum Ordinal : int {
    kArrayTable = 1,
    kElementwiseTable = 2,
    kScanTable = 3,
    kDeviceTable = 4,
    kLinalgTable = 5,
    kSparseTable = 6,
    kMatfuncTable = 7,
    kReductionTable = 8,
};

extern constinit binding::ClassDef device_class;
extern constinit binding::ClassDef array_class;

}  // namespace tarvok_python
