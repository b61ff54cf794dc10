#pragma once
// Our own thin layer over the CPython C API: owned references, errors raised
// as C++ values and set only at the entry boundary, argument parsing by
// parameter name driven by each entry's text signature, converters whose
// errors name the argument, method tables that source files submit at load
// time, and heap types built from those tables.

#include "binding/arguments.hpp"
#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/ref.hpp"
#include "binding/registry.hpp"
#include "binding/signature.hpp"
#include "binding/tables.hpp"
#include "binding/unlocked.hpp"
#include "binding/values.hpp"
