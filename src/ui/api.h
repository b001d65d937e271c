// Wrappers over the platform's dialogs.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "platform/gdi.h"

namespace quorvel::API {

// The file buffer holds the longest path the platform allows, NUL included,
// so a chosen path never comes back empty for want of room.
#ifdef _WIN32
// Windows: 32767 UTF-16 units, each at most 3 bytes of UTF-8; a name is at
// most 255 units.
constexpr uint32_t kFileBufferRoom = 3 * 32767 + 1;
constexpr uint32_t kFileTitleBufferRoom = 3 * 255 + 1;
#else
constexpr uint32_t kFileBufferRoom = PATH_MAX;
// The bare-name buffer holds the longest file name, NUL included.
constexpr uint32_t kFileTitleBufferRoom = NAME_MAX + 1;
#endif

// Shows the open-file dialog over `OwnerHwnd`. `FilterText` lists file types
// as "Description|patterns|Description|patterns…", patterns separated by ";".
// Returns the chosen file's full path with spaces trimmed at both ends, or ""
// when the dialog was cancelled or failed.
std::u16string ShowOpenFileDialog(HWND OwnerHwnd, const std::u16string& FilterText, const std::u16string& DialogTitle,
                                  const std::u16string& InitialDir);

// Shows the save-file dialog over `OwnerHwnd`, proposing `ProposedPath` (its
// folder and name) with file type `FilterIndex` (1-based) chosen; a typed
// name without an extension takes the chosen type's. Returns the chosen path,
// or "" when cancelled; `FilterIndex` is then the type in use.
std::u16string ShowSaveFileDialog(HWND OwnerHwnd, const std::u16string& FilterText, const std::u16string& DialogTitle,
                                  const std::u16string& ProposedPath, uint32_t& FilterIndex);

}  // namespace quorvel::API
