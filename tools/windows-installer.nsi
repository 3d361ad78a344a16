; The launcher's per-user installer. tools/make-windows-installer builds it with makensis and
; defines:
;   PRODUCT, COMPANY, VERSION (as the launcher compares it), VERSION4 (four numbers), SOURCE (the
;   packaged folder), FILES (the list of its files, as the install folder keeps it), ICON, OUTFILE.
; It needs no administrator rights: the launcher goes to the player's own programs folder, where
; its self-update can replace it, with a Start-menu shortcut and an entry in the list of installed
; programs.
;
; The install folder keeps the list of the package's files (PACKAGE_LIST): the installer writes
; it, the self-update adds every file of a release to it before it writes any of them, and the
; uninstaller, and an install over an earlier one, remove what it names, with what the self-update
; leaves beside each file. So nothing of the launcher stays, and nothing else goes: a game folder
; the player put inside the install folder stays. The player's settings, support log and the
; launcher's saved state go only when the player ticks them (or with /REMOVESETTINGS). Neither
; the installer nor the uninstaller changes anything while the launcher runs.
;
; A 64-bit installer for a 64-bit program (and for Wine without its 32-bit half).
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${COMPANY}"
; The launcher's own names: its settings key (launcher/platform/settings_store.h), its executable
; and the self-update's (logic/self_update_files.h), the self-update's journal and the suffixes of
; the files it places and replaces (logic/package_files.h), and the list of the package's files
; (logic/package_list.h).
!define SETTINGS_KEY "Software\Quorrel"
!define EXECUTABLE "QuorrelLauncher.exe"
!define UPDATE_EXECUTABLE "quorrel_launcher.exe"
!define UPDATE_JOURNAL "quorrel_update.files"
!define NEW_SUFFIX ".quorrel-new"
!define OLD_SUFFIX ".quorrel-old"
!define PACKAGE_LIST "quorrel_package.files"
; Far beyond the paths of a package's few hundred files; a longer list is not the launcher's.
!define PACKAGE_LIST_MAX_BYTES 1048576
; A line of the list this long is no path of the package: Windows' paths stay far below.
!define PACKAGE_LIST_LINE_CHARS 1000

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

Var Running
Var List
Var ListBytes
Var ListLine
Var ListCut
Var ListPass
Var ListPath
Var ListName
Var ListEnd
Var ListAt
Var ListChar

; What the installer and the uninstaller share, once for each (the uninstaller's names begin with
; "un.").
!macro PACKAGE_FUNCTIONS UN

; Sets $Running when the file at the path on the stack runs: Windows opens no running program for
; writing.
Function ${UN}NoteIfRunning
  Exch $0
  ${If} ${FileExists} $0
    ClearErrors
    FileOpen $0 $0 a
    ${If} ${Errors}
      StrCpy $Running 1
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Asks the player to close the launcher, under either name its self-update gives it, for as long
; as it runs; a player who cancels, and a silent run, end here with nothing changed.
Function ${UN}RequireClosedLauncher
  retry:
  StrCpy $Running 0
  Push "$INSTDIR\${EXECUTABLE}"
  Call ${UN}NoteIfRunning
  Push "$INSTDIR\${UPDATE_EXECUTABLE}"
  Call ${UN}NoteIfRunning
  ${If} $Running == 1
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close it, then click Retry." /SD IDCANCEL IDRETRY retry
    Abort "${PRODUCT} is running: close it and try again."
  ${EndIf}
FunctionEnd

; $ListLine, a path below the install folder with "/" or "\" between its names, as such a path
; with "\" in $ListPath; empty when it is none: an absolute path, a name that Windows may read as
; another (".", "..", a name ending in a dot or a space, which it drops: "My game./WoW.exe" is
; "My game\WoW.exe"; a short name such as "MYGAME~1"), or a character it takes for a drive, a
; stream or a wildcard.
Function ${UN}ToInstalledPath
  StrCpy $ListPath ""
  StrCpy $ListName ""
  StrCpy $ListAt 0
  next:
  StrCpy $ListChar $ListLine 1 $ListAt
  IntOp $ListAt $ListAt + 1
  ${If} $ListChar == ""
  ${OrIf} $ListChar == "/"
  ${OrIf} $ListChar == "\"
    StrCpy $ListEnd $ListName 1 -1
    ${If} $ListName == ""
    ${OrIf} $ListEnd == "."
    ${OrIf} $ListEnd == " "
      StrCpy $ListPath ""
      Return
    ${EndIf}
    StrCpy $ListPath "$ListPath$ListName"
    ${If} $ListChar == ""
      Return
    ${EndIf}
    StrCpy $ListPath "$ListPath\"
    StrCpy $ListName ""
  ${ElseIf} $ListChar == ":"
  ${OrIf} $ListChar == "*"
  ${OrIf} $ListChar == "?"
  ${OrIf} $ListChar == "<"
  ${OrIf} $ListChar == ">"
  ${OrIf} $ListChar == "|"
  ${OrIf} $ListChar == '"'
  ${OrIf} $ListChar == "~"
    StrCpy $ListPath ""
    Return
  ${Else}
    StrCpy $ListName "$ListName$ListChar"
  ${EndIf}
  Goto next
FunctionEnd

; Removes each folder that holds $ListPath, the deepest first, while it is empty.
Function ${UN}RemoveEmptyFolders
  StrLen $ListAt $ListPath
  up:
  IntOp $ListAt $ListAt - 1
  ${If} $ListAt <= 0
    Return
  ${EndIf}
  StrCpy $ListChar $ListPath 1 $ListAt
  ${If} $ListChar == "\"
    StrCpy $ListName $ListPath $ListAt
    RMDir "$INSTDIR\$ListName"
  ${EndIf}
  Goto up
FunctionEnd

; For each path the package list names: with $ListPass "files", removes the file and what the
; self-update left beside it; with "folders", the folders that held it, when empty. A list larger
; than the launcher writes is not read.
Function ${UN}ForEachListedPath
  ClearErrors
  FileOpen $List "$INSTDIR\${PACKAGE_LIST}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  FileSeek $List 0 END $ListBytes
  ${If} $ListBytes > ${PACKAGE_LIST_MAX_BYTES}
    DetailPrint "${PACKAGE_LIST} is larger than the launcher writes; not read"
    FileClose $List
    Return
  ${EndIf}
  FileSeek $List 0 SET
  StrCpy $ListCut 0
  line:
  ClearErrors
  FileReadUTF16LE $List $ListLine ${PACKAGE_LIST_LINE_CHARS}
  ${If} ${Errors}
    FileClose $List
    Return
  ${EndIf}
  ; A longer line comes in pieces, which are dropped up to its end: none of them is a path.
  StrCpy $ListChar $ListLine 1 -1
  ${If} $ListChar != "$\n"
    StrLen $ListAt $ListLine
    ${If} $ListAt >= ${PACKAGE_LIST_LINE_CHARS}
      StrCpy $ListCut 1
      Goto line
    ${EndIf}
  ${EndIf}
  ${If} $ListCut == 1
    StrCpy $ListCut 0
    Goto line
  ${EndIf}
  trim:
  StrCpy $ListChar $ListLine 1 -1
  ${If} $ListChar == "$\n"
  ${OrIf} $ListChar == "$\r"
    StrCpy $ListLine $ListLine -1
    Goto trim
  ${EndIf}
  Call ${UN}ToInstalledPath
  ${If} $ListPath == ""
    Goto line
  ${EndIf}
  ${If} $ListPass == "files"
    Delete "$INSTDIR\$ListPath"
    Delete "$INSTDIR\$ListPath${NEW_SUFFIX}"
    Delete "$INSTDIR\$ListPath${OLD_SUFFIX}"
  ${Else}
    Call ${UN}RemoveEmptyFolders
  ${EndIf}
  Goto line
FunctionEnd

; Removes the package the install folder holds: every file its list names, what the self-update
; left beside them and its own files, and then the folders that held them when they are empty.
Function ${UN}RemovePackage
  StrCpy $ListPass "files"
  Call ${UN}ForEachListedPath
  StrCpy $ListPass "folders"
  Call ${UN}ForEachListedPath
  ; The journal and the list are each written whole beside their place first (".part").
  Delete "$INSTDIR\${UPDATE_EXECUTABLE}"
  Delete "$INSTDIR\${UPDATE_JOURNAL}"
  Delete "$INSTDIR\${UPDATE_JOURNAL}.part"
  Delete "$INSTDIR\${PACKAGE_LIST}"
  Delete "$INSTDIR\${PACKAGE_LIST}.part"
FunctionEnd

!macroend
!insertmacro PACKAGE_FUNCTIONS ""
!insertmacro PACKAGE_FUNCTIONS "un."

Section "${PRODUCT}"
  Call RequireClosedLauncher
  ; Over an earlier install, the earlier package goes first: files the new one no longer has do
  ; not stay.
  Call RemovePackage
  SetOutPath "$INSTDIR"
  File /r "${SOURCE}/*.*"
  File "/oname=${PACKAGE_LIST}" "${FILES}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; The shortcut starts the launcher in its install folder (the last SetOutPath), where the
  ; self-update finds its files.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXECUTABLE}" "" \
    "$INSTDIR\${EXECUTABLE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXECUTABLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "un.${PRODUCT}"
  SectionIn RO
  Call un.RequireClosedLauncher
  Call un.RemovePackage
  Delete "$INSTDIR\Uninstall.exe"
  ; Only an empty folder goes.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Every file the launcher keeps for the player, each by its name, and their folders when nothing
; else is left in them: the settings, the support log and its older copy, the digests of each game
; folder's files, the releases and update keys it accepted, and the patch server's host key.
Section /o "un.Your settings, support log and saved state" SectionPlayerData
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  Delete "$LOCALAPPDATA\Quorrel\launcher.log"
  Delete "$LOCALAPPDATA\Quorrel\launcher.log.1"
  ; "hashes-", 16 hex digits of the game folder's digest, ".txt". Windows matches a pattern with
  ; short names too: each name found is checked whole.
  FindFirst $0 $1 "$LOCALAPPDATA\Quorrel\hashes-*.txt"
  ${DoWhile} $1 != ""
    StrLen $2 $1
    StrCpy $3 $1 7
    StrCpy $4 $1 4 -4
    ${If} $2 == 27
    ${AndIf} $3 == "hashes-"
    ${AndIf} $4 == ".txt"
      Delete "$LOCALAPPDATA\Quorrel\$1"
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Delete "$LOCALAPPDATA\Quorrel\releases"
  Delete "$LOCALAPPDATA\Quorrel\update-keys"
  RMDir "$LOCALAPPDATA\Quorrel"
  Delete "$APPDATA\qsshlib\known_hosts"
  RMDir "$APPDATA\qsshlib"
SectionEnd

; /REMOVESETTINGS ticks that choice, for a silent uninstall too.
Function un.onInit
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionPlayerData}
  ${EndIf}
FunctionEnd
