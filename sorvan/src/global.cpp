#include "sorvan/global.hpp"

namespace sorvan::global {

const Sorvan& global() {
    // Leaked on purpose: the workers outlive every static destructor.
    static const Sorvan* runtime = new Sorvan{sorvan_executor::shared()};
    return *runtime;
}

}  // namespace sorvan::global
