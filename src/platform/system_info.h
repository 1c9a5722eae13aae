#pragma once
// Facts about the machine: resident memory of this process and the hardware model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Resident set size of this process in bytes (from /proc/self/statm); nullopt if unreadable.
std::optional<std::uint64_t> residentMemoryBytes();

// The hardware model (DMI product name, e.g. "ThinkPad X1 Carbon Gen 9"), trimmed;
// empty when the machine does not report one.
std::string hardwareModel();

// Physical memory of the machine in bytes; 0 if unknown.
std::uint64_t physicalMemoryBytes();

namespace internal {
// Resident bytes from the text of a statm file ("size resident shared ..." in pages).
std::optional<std::uint64_t> residentBytesFromStatm(std::string_view statm, std::uint64_t pageSize);
// The trimmed first line of a DMI text file; empty when it is missing or unreadable.
std::string readDmiText(const std::filesystem::path& file);
}  // namespace internal

}  // namespace platform
