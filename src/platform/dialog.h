// The open-file dialog: a request record with texts in the ANSI code page
// (UTF-8 here; on Windows the record's texts are UTF-8 too and reach the
// system's wide dialog as UTF-16) and the call that shows the dialog for it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/forms.h"
#include "platform/gdi.h"

namespace quorvel {

// The record's size in its first published form, without the trailing
// reserved fields and extended flags; the one size the dialog accepts.
constexpr uint32_t OPENFILENAME_SIZE_VERSION_400 = 76;

struct OPENFILENAMEA {
  uint32_t lStructSize = 0;
  HWND hwndOwner = 0;
  forms::HINSTANCE hInstance = 0;
  // Pairs of description and patterns ("*.bmp;*.jpg"), each ended by a NUL,
  // the list ended by a second NUL.
  const char* lpstrFilter = nullptr;
  char* lpstrCustomFilter = nullptr;
  uint32_t nMaxCustFilter = 0;
  // 1-based index of the file type shown first; 0 means the custom filter,
  // or the first type when there is none. Set to the type chosen on return.
  uint32_t nFilterIndex = 0;
  // In: the name the file-name box starts with. Out: the chosen path, ended by a NUL.
  char* lpstrFile = nullptr;
  uint32_t nMaxFile = 0;  // room in lpstrFile, the NUL included
  // Out: the chosen file's bare name, ended by a NUL.
  char* lpstrFileTitle = nullptr;
  uint32_t nMaxFileTitle = 0;
  const char* lpstrInitialDir = nullptr;  // null or empty: the dialog's choice
  const char* lpstrTitle = nullptr;
  uint32_t Flags = 0;
  uint16_t nFileOffset = 0;     // out: where the name starts in lpstrFile
  uint16_t nFileExtension = 0;  // out: where the extension starts, 0 without one
  const char* lpstrDefExt = nullptr;
  intptr_t lCustData = 0;
  void* lpfnHook = nullptr;
  const char* lpTemplateName = nullptr;
};

// Shows a modal open-file dialog over the owner window. Nonzero when a file
// was chosen and its path (and bare name) fit the record's buffers; 0 on
// cancel or failure, the buffers then untouched.
int32_t GetOpenFileNameA(OPENFILENAMEA* ofn);

// Stands in for the dialog, e.g. in tests; an empty function restores it.
using GetOpenFileNameFunction = std::function<int32_t(OPENFILENAMEA*)>;
void SetGetOpenFileNameA(GetOpenFileNameFunction replacement);

// The platform's dialog itself, whatever stands in for it.
int32_t ShowSystemOpenFileDialog(OPENFILENAMEA* ofn);

// Flags of the save-file dialog.
constexpr uint32_t OFN_OVERWRITEPROMPT = 0x00000002;

// Shows a modal save-file dialog over the owner window, starting in the
// folder of the name in lpstrFile (or lpstrInitialDir) with that name in its
// box and the file type nFilterIndex (1-based) chosen. A typed name without an
// extension gets lpstrDefExt. Nonzero when a name was chosen: the full path is
// then in lpstrFile and the type in use in nFilterIndex; 0 on cancel or failure.
int32_t GetSaveFileNameA(OPENFILENAMEA* ofn);
using GetSaveFileNameFunction = std::function<int32_t(OPENFILENAMEA*)>;
void SetGetSaveFileNameA(GetSaveFileNameFunction replacement);
int32_t ShowSystemSaveFileDialog(OPENFILENAMEA* ofn);

}  // namespace quorvel
