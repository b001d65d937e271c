; Quorvel's installer: the window quorvel.exe, the tool quorvel-paint.exe and
; the C library quorvel.dll with its headers and import library,
; Start-menu entries (the window with its icon, and a command prompt for the
; tool) and an uninstaller.
; makensis -DVERSION=1.00 -DBUILD=<build folder> -DSOURCE=<source folder> -DOUT=<setup.exe> quorvel.nsi
Unicode true
; 64-bit, like the program: it runs where the program runs.
Target amd64-unicode
!include "MUI2.nsh"

Name "Quorvel ${VERSION}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Quorvel"
InstallDirRegKey HKLM "Software\Quorvel" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define MUI_ICON "${SOURCE}/assets/window-icon.ico"
!define MUI_UNICON "${SOURCE}/assets/window-icon.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel"

Section "Quorvel"
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "${BUILD}/quorvel.exe"
  File "${BUILD}/quorvel-paint.exe"
  ; The C library, its headers and its import library, for programs of one's own.
  File "${BUILD}/quorvel.dll"
  SetOutPath "$INSTDIR\include\quorvel"
  File "${SOURCE}/include/quorvel/quorvel.h"
  File "${SOURCE}/include/quorvel/quorvel.hpp"
  SetOutPath "$INSTDIR\lib"
  File "${BUILD}/libquorvel.dll.a"
  SetOutPath "$INSTDIR"
  File "/oname=quorvel.ico" "${SOURCE}/assets/window-icon.ico"
  File "/oname=README.md" "${SOURCE}/README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Quorvel"
  CreateShortcut "$SMPROGRAMS\Quorvel\Quorvel.lnk" "$INSTDIR\quorvel.exe" "" "$INSTDIR\quorvel.exe" 0
  CreateShortcut "$SMPROGRAMS\Quorvel\Quorvel command line.lnk" "$SYSDIR\cmd.exe" '/k "$INSTDIR\quorvel-paint.exe" --help' "$INSTDIR\quorvel.ico" 0
  CreateShortcut "$SMPROGRAMS\Quorvel\Uninstall Quorvel.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "Software\Quorvel" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quorvel ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvel.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$SMPROGRAMS\Quorvel\Quorvel.lnk"
  Delete "$SMPROGRAMS\Quorvel\Quorvel command line.lnk"
  Delete "$SMPROGRAMS\Quorvel\Uninstall Quorvel.lnk"
  RMDir "$SMPROGRAMS\Quorvel"
  Delete "$INSTDIR\quorvel.exe"
  Delete "$INSTDIR\quorvel-paint.exe"
  Delete "$INSTDIR\quorvel.dll"
  Delete "$INSTDIR\include\quorvel\quorvel.h"
  Delete "$INSTDIR\include\quorvel\quorvel.hpp"
  RMDir "$INSTDIR\include\quorvel"
  RMDir "$INSTDIR\include"
  Delete "$INSTDIR\lib\libquorvel.dll.a"
  RMDir "$INSTDIR\lib"
  Delete "$INSTDIR\quorvel.ico"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Quorvel"
SectionEnd
