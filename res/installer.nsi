; The Windows installer of Tallymere Pelvü, built by scripts/windows/build:
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.4.0 -DBUILD=<build folder> -DOUTFILE=<setup.exe> installer.nsi
; Per user, without administrator rights, into %LOCALAPPDATA%\Programs\Pelvü.
; The version comes from the project version of CMakeLists.txt, like the
; program's own. The data folder (%LOCALAPPDATA%\TallymerePelvu) and the stored
; sign-in (Credential Manager) are never touched by an installation; the
; uninstaller removes them only when the user ticks them.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is not set"
!endif
!ifndef BUILD
  !error "BUILD is not set"
!endif
!ifndef OUTFILE
  !define OUTFILE "${BUILD}\pelvu-setup.exe"
!endif

!define PRODUCT "Tallymere Pelvü"
!define PUBLISHER "Tallymere"
!define EXE "pelvu.exe"
!define UNINSTALLER "Kaldır.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TallymerePelvu"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TallymerePelvu"
!define STOP_WINDOW "TallymerePelvu"
!define DATA_DIR "$LOCALAPPDATA\TallymerePelvu"
!define CREDENTIAL "TallymerePelvu/firebase_refresh_token"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Pelvü"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1055 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1055 "FileDescription" "${PRODUCT} kurulumu"
VIAddVersionKey /LANG=1055 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1055 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1055 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1055 "LegalCopyright" "© ${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define MUI_ICON "${BUILD}\generated\pelvu.ico"
!define MUI_UNICON "${BUILD}\generated\pelvu.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Pelvü'yü şimdi başlat"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Turkish"

; Ends a running watcher of this user in order: WM_CLOSE to its hidden stop
; window, then up to 15 seconds for the process to end (the window goes with
; the process).
!macro StopWatcher un
Function ${un}StopWatcher
  FindWindow $0 "${STOP_WINDOW}"
  ${If} $0 == 0
    Return
  ${EndIf}
  DetailPrint "Çalışan Pelvü kapatılıyor…"
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  StrCpy $1 0
  ${Do}
    Sleep 250
    FindWindow $0 "${STOP_WINDOW}"
    IntOp $1 $1 + 1
    ${If} $0 == 0
    ${OrIf} $1 >= 60
      ${ExitDo}
    ${EndIf}
  ${Loop}
  ; The window is gone a moment before the process's file is released.
  Sleep 500
FunctionEnd
!macroend
!insertmacro StopWatcher ""
!insertmacro StopWatcher "un."

Section "${PRODUCT}" SecProgram
  SectionIn RO
  SetShellVarContext current
  Call StopWatcher
  SetOutPath "$INSTDIR"
  File "${BUILD}\${EXE}"
  File "${BUILD}\pelvu-jobinfo.exe"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Oturum açılınca başlat" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
SectionEnd

Section "-RunOff"
  ; Without the choice above, no Run entry (also when an earlier version had one).
  ${IfNot} ${SectionIsSelected} ${SecRun}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext current
  ; Installing over an earlier version keeps its choice about the Run entry.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} $1 == ""
      !insertmacro UnselectSection ${SecRun}
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" UnSecProgram
  SectionIn RO
  SetShellVarContext current
  Call un.StopWatcher
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\pelvu-jobinfo.exe"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Veri klasörünü de sil (ayarlar, günlük, olaylar)" UnSecData
  RMDir /r "${DATA_DIR}"
SectionEnd

Section /o "un.Kayıtlı hesap oturumunu da sil" UnSecSignIn
  ; The refresh token in Credential Manager (a generic credential).
  System::Call 'advapi32::CredDeleteW(w "${CREDENTIAL}", i 1, i 0) i .r0'
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd
