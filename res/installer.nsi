; The Windows installer of Tallymere Pelvü, built by scripts/windows/build:
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.4.0 -DBUILD=<build folder> -DOUTFILE=<setup.exe>
;            [-DABOUT_URL=<url>] [-DSUPPORT_URL=<url>] [-DSIGN="<command with %1>"] installer.nsi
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
; The option that tells the program it was started at sign-in (it then stays
; quiet and only leaves a balloon while no account is signed in).
!define RUN_OPTION "-autostart"
; The program's own key: the mark that asks its first start after an
; installation to show the panel, also when that start is the one at sign-in.
!define OWN_KEY "Software\TallymerePelvu"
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

; A release build signs the uninstaller as it is written and the installer
; when it is done (scripts/windows/build with PELVU_SIGN_PKCS12).
!ifdef SIGN
  !uninstfinalize '${SIGN}'
  !finalize '${SIGN}'
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define MUI_ICON "${BUILD}\generated\pelvu.ico"
!define MUI_UNICON "${BUILD}\generated\pelvu.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Pelvü'yü şimdi başlat"

; The stock Turkish texts of these pages carry typos ("istediginiz", "şeçiniz",
; "Şeçimi", "Litfen", "bilgisayariniza" after a double space): every page
; takes its texts from the project's own strings below.
!define MUI_PAGE_HEADER_TEXT "$(PelvuComponentsTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(PelvuComponentsSubtitle)"
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_HEADER_TEXT "$(PelvuDirectoryTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(PelvuDirectorySubtitle)"
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_HEADER_TEXT "$(PelvuInstallingTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(PelvuInstallingSubtitle)"
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$(PelvuInstalledTitle)"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$(PelvuInstalledSubtitle)"
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "$(PelvuInstallAbortTitle)"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "$(PelvuInstallAbortSubtitle)"
!insertmacro MUI_PAGE_INSTFILES
; The program started from the last page is a start by hand: it shows its
; panel while no account is signed in.
!define MUI_FINISHPAGE_TITLE "$(PelvuFinishTitle)"
!define MUI_FINISHPAGE_TEXT "$(PelvuFinishText)"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_HEADER_TEXT "$(PelvuUnConfirmTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(PelvuUnConfirmSubtitle)"
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "$(PelvuUnComponentsTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(PelvuUnComponentsSubtitle)"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.ComponentsShow
!insertmacro MUI_UNPAGE_COMPONENTS
!define MUI_PAGE_HEADER_TEXT "$(PelvuUninstallingTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(PelvuUninstallingSubtitle)"
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$(PelvuUninstalledTitle)"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$(PelvuUninstalledSubtitle)"
; The instfiles page leaves its abort texts defined (it forgets them under
; another name): they are set anew here.
!undef MUI_INSTFILESPAGE_ABORTHEADER_TEXT
!undef MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "$(PelvuUninstallAbortTitle)"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "$(PelvuUninstallAbortSubtitle)"
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Turkish"

LangString PelvuComponentsTitle ${LANG_TURKISH} "Bileşen Seçimi"
LangString PelvuComponentsSubtitle ${LANG_TURKISH} "Lütfen $(^NameDA) için kurmak istediğiniz bileşenleri seçin."
LangString PelvuDirectoryTitle ${LANG_TURKISH} "Hedef Klasör Seçimi"
LangString PelvuDirectorySubtitle ${LANG_TURKISH} "$(^NameDA) programını kurmak istediğiniz klasörü seçin."
LangString PelvuInstallingTitle ${LANG_TURKISH} "Kuruluyor"
LangString PelvuInstallingSubtitle ${LANG_TURKISH} "Lütfen $(^NameDA) kurulurken bekleyin."
LangString PelvuInstalledTitle ${LANG_TURKISH} "Kurulum Tamamlandı"
LangString PelvuInstalledSubtitle ${LANG_TURKISH} "Kurulum başarıyla tamamlandı."
LangString PelvuInstallAbortTitle ${LANG_TURKISH} "Kurulum İptal Edildi"
LangString PelvuInstallAbortSubtitle ${LANG_TURKISH} "Kurulum tamamlanamadı."
LangString PelvuFinishTitle ${LANG_TURKISH} "$(^NameDA) kuruldu"
LangString PelvuFinishText ${LANG_TURKISH} "$(^NameDA) bilgisayarınıza kuruldu. Başlatıldığında panelde hesabınızla oturum açın; yazıcılarınız izlenmeye başlar.$\r$\n$\r$\nKurulumu bitirmek için Bitir düğmesine basın."
LangString PelvuUnConfirmTitle ${LANG_TURKISH} "$(^NameDA) Programını Kaldır"
LangString PelvuUnConfirmSubtitle ${LANG_TURKISH} "$(^NameDA) programını bilgisayarınızdan kaldırın."
LangString PelvuUnComponentsTitle ${LANG_TURKISH} "Bileşen Seçimi"
LangString PelvuUnComponentsSubtitle ${LANG_TURKISH} "Lütfen kaldırmak istediğiniz $(^NameDA) bileşenlerini seçin."
LangString PelvuUninstallingTitle ${LANG_TURKISH} "Kaldırılıyor"
LangString PelvuUninstallingSubtitle ${LANG_TURKISH} "Lütfen $(^NameDA) bilgisayarınızdan kaldırılırken bekleyin."
LangString PelvuUninstalledTitle ${LANG_TURKISH} "Kaldırma Tamamlandı"
LangString PelvuUninstalledSubtitle ${LANG_TURKISH} "Kaldırma işlemi başarıyla tamamlandı."
LangString PelvuUninstallAbortTitle ${LANG_TURKISH} "Kaldırma İptal Edildi"
LangString PelvuUninstallAbortSubtitle ${LANG_TURKISH} "Kaldırma işlemi tamamlanamadı."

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
  WriteRegDWORD HKCU "${OWN_KEY}" "FirstStart" 1
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  !ifdef ABOUT_URL
    WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${ABOUT_URL}"
  !endif
  !ifdef SUPPORT_URL
    WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${SUPPORT_URL}"
  !endif
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Oturum açılınca başlat" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}" ${RUN_OPTION}'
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
  DeleteRegKey HKCU "${OWN_KEY}"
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

; Removing frees space rather than needing it: the page's "Gereken boş alan:
; 0.0 KB" line (the components dialog's space text, control 1023) is hidden.
Function un.ComponentsShow
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $0 1023
  ShowWindow $1 ${SW_HIDE}
FunctionEnd
