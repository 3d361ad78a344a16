; The launcher's per-user installer. tools/package-windows builds it with makensis and defines:
;   PRODUCT, COMPANY, VERSION (as the launcher compares it), VERSION4 (four numbers), SOURCE (the
;   packaged folder), FILES (the include file that lists its files), ICON, OUTFILE.
; It needs no administrator rights: the launcher goes to the player's own programs folder, where
; its self-update can replace it, with a Start-menu shortcut and an entry in the list of installed
; programs. The uninstaller removes what was installed and what the self-update puts beside it,
; never the game folder, and the settings and support log only when the player ticks them.
; A 64-bit installer for a 64-bit program (and for Wine without its 32-bit half).
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${COMPANY}"
!define SETTINGS_KEY "Software\Quorrel"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${COMPANY}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  File /r "${SOURCE}/*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; The shortcut starts the launcher in its install folder (the last SetOutPath), where the
  ; self-update finds its files.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\QuorrelLauncher.exe" "" \
    "$INSTDIR\QuorrelLauncher.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\QuorrelLauncher.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "un.${PRODUCT}"
  SectionIn RO
  ; The files installed, each by name: a game the player put in this folder stays.
  !include "${FILES}"
  ; What the self-update leaves beside them: its new build, its journal, and the files it
  ; replaced or is about to place.
  Delete "$INSTDIR\quorrel_launcher.exe"
  Delete "$INSTDIR\quorrel_update.files"
  Delete "$INSTDIR\*.quorrel-new"
  Delete "$INSTDIR\*.quorrel-old"
  Delete "$INSTDIR\platforms\*.quorrel-new"
  Delete "$INSTDIR\platforms\*.quorrel-old"
  Delete "$INSTDIR\imageformats\*.quorrel-new"
  Delete "$INSTDIR\imageformats\*.quorrel-old"
  Delete "$INSTDIR\styles\*.quorrel-new"
  Delete "$INSTDIR\styles\*.quorrel-old"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only folders left empty go.
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\imageformats"
  RMDir "$INSTDIR\styles"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Your settings and support log"
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  Delete "$LOCALAPPDATA\Quorrel\launcher.log"
  Delete "$LOCALAPPDATA\Quorrel\launcher.log.1"
SectionEnd
