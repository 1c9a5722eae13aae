#pragma once
// Well-known folders, shared by the app and the hub client so both agree on where models live.
// Both functions always return an absolute path: relative settings in the environment are
// ignored (they would make the answer depend on the working directory).

#include <filesystem>

namespace platform {

// $HOME, else the password database's home of the current user, else "/".
std::filesystem::path homeDirectory();

// $XDG_DOCUMENTS_DIR if set, non-empty and absolute, else homeDirectory() / "Documents".
std::filesystem::path documentsDirectory();

}  // namespace platform
