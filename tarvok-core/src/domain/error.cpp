/*
 * Builds the user-facing text of a TarvokError from its kind. Each kind puts its own prefix before
 * the stored text, except a host length mismatch, which is worded from the two stored lengths
 * instead.
 */
#include "tarvok_core/domain/error.hpp"

#include "support/format.hpp"

namespace tarvok_core::domain::error {

std::string TarvokError::message() const {
    switch (kind_) {
        case Kind::AdapterUnavailable: return support::format("no compatible accelerator adapter available: {}", text_);
        case Kind::DeviceCreationFailed: return support::format("accelerator device creation failed: {}", text_);
        case Kind::AllocationFailed: return support::format("accelerator allocation failed: {}", text_);
        case Kind::HostLengthMismatch:
            return support::format("host length {} does not match device buffer length {}", host_length_,
                                   device_length_);
        case Kind::KernelDispatchFailed: return support::format("kernel dispatch failed: {}", text_);
        case Kind::ConfigurationInvalid: return support::format("invalid configuration: {}", text_);
        case Kind::DeviceTransferFailed: return support::format("device transfer failed: {}", text_);
    }
    // Reached only when kind_ matches none of the cases above; the stored text is then returned
    // with no prefix.
    return text_;
}

}  // namespace tarvok_core::domain::error
