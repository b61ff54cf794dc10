#pragma once
// The error of the compute domain and the GPU backend. Each variant has one
// message template; its display form is the only text it renders, so that
// users never see variant names.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarvok_core::domain::error {

class TarvokError {
public:
    // The variant index is part of the interface: 0 to 6 in this order.
    enum class Kind : std::uint8_t {
        AdapterUnavailable = 0,
        DeviceCreationFailed = 1,
        AllocationFailed = 2,
        HostLengthMismatch = 3,
        KernelDispatchFailed = 4,
        ConfigurationInvalid = 5,
        DeviceTransferFailed = 6,
    };

    static TarvokError adapter_unavailable(std::string text) { return {Kind::AdapterUnavailable, std::move(text)}; }
    static TarvokError device_creation_failed(std::string text) { return {Kind::DeviceCreationFailed, std::move(text)}; }
    static TarvokError allocation_failed(std::string text) { return {Kind::AllocationFailed, std::move(text)}; }
    static TarvokError host_length_mismatch(std::uint64_t host_length, std::uint64_t device_length) {
        TarvokError e{Kind::HostLengthMismatch, {}};
        e.host_length_ = host_length;
        e.device_length_ = device_length;
        return e;
    }
    static TarvokError kernel_dispatch_failed(std::string text) { return {Kind::KernelDispatchFailed, std::move(text)}; }
    static TarvokError configuration_invalid(std::string text) { return {Kind::ConfigurationInvalid, std::move(text)}; }
    static TarvokError device_transfer_failed(std::string text) { return {Kind::DeviceTransferFailed, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text; empty for HostLengthMismatch, which carries counts.
    const std::string& text() const noexcept { return text_; }
    std::uint64_t host_length() const noexcept { return host_length_; }
    std::uint64_t device_length() const noexcept { return device_length_; }

    // The variant's template with its payload substituted.
    std::string message() const;

    friend bool operator==(const TarvokError&, const TarvokError&) = default;

private:
    TarvokError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint64_t host_length_ = 0;
    std::uint64_t device_length_ = 0;
};

// Display and debug forms are the same text (found by support::format).
inline std::string display(const TarvokError& e) { return e.message(); }
inline std::string debug(const TarvokError& e) { return e.message(); }

template <class T>
using TarvokResult = support::Result<T, TarvokError>;
using TarvokStatus = support::Status<TarvokError>;

}  // namespace tarvok_core::domain::error
