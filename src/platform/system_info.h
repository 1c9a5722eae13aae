#pragma once
// Facts about the machine: resident memory of this process and the hardware model.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Resident set size of this process in bytes (from /proc/self/statm); nullopt if unreadable.
std::optional<std::uint64_t> residentMemoryBytes();

// The hardware model (DMI product name, e.g. "ThinkPad X1 Carbon Gen 9"), trimmed;
// empty when the machine does not report one.
std::string hardwareModel();

// Physical memory of the machine in bytes; 0 if unknown.
std::uint64_t physicalMemoryBytes();

// Number of processors available to this process.
unsigned processorCount();

}  // namespace platform
