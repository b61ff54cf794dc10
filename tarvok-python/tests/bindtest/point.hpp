/*
 * Declares Point's two float coordinates and the shared class definition.
 */
#pragma once
#include <cmath>

#include "binding/binding.hpp"

namespace bindtest {

struct Point {
    float x;
    float y;
};

extern constinit binding::ClassDef point_class;

}  // namespace bindtest
