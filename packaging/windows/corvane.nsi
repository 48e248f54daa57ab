; The Windows installer, corvane-setup.exe, built by makensis from the build's
; cmake/WindowsDlls.cmake:
;
;   makensis -DVERSION=x.y.z -DBIN=<folder of the DLLs> -DDOCS=<folder of the guides>
;            -DOUTFILE=<corvane-setup.exe> corvane.nsi
;
; DOCS holds the guides as Windows text (user-guide.txt, windows-host.txt:
; the Markdown files with CRLF line ends), which any Notepad shows.
;
; It installs the two plug-in libraries, the Alpaca server when it was built
; (corvane-alpaca.exe in BIN), the Windows guides, Start-menu entries and an
; uninstaller registered with Windows. Everything is 32-bit, so the default
; folder is the 32-bit Program Files. /S installs silently, and the
; uninstaller takes /S as well.

!ifndef VERSION | BIN | DOCS | OUTFILE
  !error "VERSION, BIN, DOCS and OUTFILE must be given with -D"
!endif

!define PRODUCT "Corvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"
!define MENU "$SMPROGRAMS\Corvane"
!if /FileExists "${BIN}/corvane-alpaca.exe"
  !define WITH_ALPACA
!endif

Unicode true
SetCompressor /SOLID lzma
Name "Corvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Corvane"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Corvane"
VIAddVersionKey "FileDescription" "Corvane 12 bits camera drivers for Windows"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Corvane maintainers"

!include "MUI2.nsh"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Corvane" SectionMain
  SectionIn RO
  ; Start-menu entries for every user of the machine.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN}/corvane.dll"
  File "${BIN}/corvane-sim.dll"
!ifdef WITH_ALPACA
  File "${BIN}/corvane-alpaca.exe"
!endif
  SetOutPath "$INSTDIR\docs"
  File "${DOCS}/user-guide.txt"
  File "${DOCS}/windows-host.txt"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${MENU}"
!ifdef WITH_ALPACA
  CreateShortCut "${MENU}\Corvane Alpaca server.lnk" "$INSTDIR\corvane-alpaca.exe" "" "$INSTDIR\corvane-alpaca.exe" 0
!endif
  CreateShortCut "${MENU}\User guide.lnk" "$INSTDIR\docs\user-guide.txt"
  CreateShortCut "${MENU}\Guide for host authors.lnk" "$INSTDIR\docs\windows-host.txt"
  CreateShortCut "${MENU}\Uninstall Corvane.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Corvane ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Corvane maintainers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there and nothing else: an inpout32.dll the
; owner placed beside corvane.dll stays, and with it the folder.
Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\corvane.dll"
  Delete "$INSTDIR\corvane-sim.dll"
  Delete "$INSTDIR\corvane-alpaca.exe"
  Delete "$INSTDIR\docs\user-guide.txt"
  Delete "$INSTDIR\docs\windows-host.txt"
  RMDir "$INSTDIR\docs"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "${MENU}\Corvane Alpaca server.lnk"
  Delete "${MENU}\User guide.lnk"
  Delete "${MENU}\Guide for host authors.lnk"
  Delete "${MENU}\Uninstall Corvane.lnk"
  RMDir "${MENU}"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
