/*
 * Defines the one process-wide allocation generation counter that frees advance and tests read.
 */
#include "zintra_simd_core/numa/locality.hpp"

namespace zintra_simd_core::numa::locality {

GenerationCounter ALLOC_GENERATION;

}  // namespace zintra_simd_core::numa::locality
