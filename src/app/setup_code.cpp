/*
 * Turns the stored settings into one printed line: the checks run from unreadable settings down to
 * the code itself, and the first that applies answers.
 */
#include "app/setup_code.h"

#include <cstdio>

namespace pelvu {

std::string setupCodeLine(const std::optional<SettingsValues>& s) {
  if (!s) return "Kurulum kodu yok: ayarlar dosyası bulunamadı (program henüz hiç çalışmadı).";
  // Comes before the code is looked at, so a code still stored beside a password hash is not
  // printed.
  if (!s->panelPasswordHash.empty()) {
    return "Kurulum kodu yok: panel şifresi zaten belirlenmiş.";
  }
  if (!s->PanelRequiresPassword()) {
    return "Kurulum kodu yok: panel yalnızca bu bilgisayardan (" + s->panelHost +
           ") açılıyor, şifre gerekmez.";
  }
  if (s->setupCode.empty()) {
    return "Kurulum kodu yok: program bir sonraki başlayışında oluşturacak.";
  }
  return s->setupCode;
}

int runSetupCodeCommand() {
  Result<SettingsValues> stored = peekSettings(dataDirPath());
  const std::string line =
      setupCodeLine(stored ? std::optional(std::move(stored).value()) : std::nullopt) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace pelvu
