#pragma once
// Well-known folders, shared by the app and the hub client so both agree on where models live.

#include <filesystem>

namespace platform {

// $HOME, else the password database's home of the current user.
std::filesystem::path homeDirectory();

// $XDG_DOCUMENTS_DIR if set and non-empty, else homeDirectory() / "Documents".
std::filesystem::path documentsDirectory();

}  // namespace platform
