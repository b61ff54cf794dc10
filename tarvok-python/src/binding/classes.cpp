/*
 * Raises the argument's TypeError when it is not an instance of the given class, naming the
 * object's type and the class.
 */
#include "binding/classes.hpp"

#include "support/format.hpp"

namespace binding {

void instance_error(const Arg& arg, const ClassDef& cls) {
    argument_error(PyExc_TypeError, arg,
                   support::format("'{}' object is not an instance of '{}'", type_name(arg.object), cls.name));
}

}  // namespace binding
