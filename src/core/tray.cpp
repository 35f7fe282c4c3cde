#include "tray.hpp"

#include <cctype>
#include <cstdlib>

std::string detect_system_lang() {
  const char* value = std::getenv("LANG");
  if (value == nullptr) return "en";
  std::string lowered(value);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.starts_with("pl")) return "pl";
  if (lowered.starts_with("uk")) return "uk";
  return "en";
}

TrayMenu tray_menu(std::string_view lang) {
  if (lang == "pl")
    return {{{"settings", "Ustawienia"}, {"logs", "Otwórz logi"}, {"quit", "Zakończ"}}};
  if (lang == "uk")
    return {{{"settings", "Налаштування"}, {"logs", "Відкрити логи"}, {"quit", "Вийти"}}};
  return {{{"settings", "Settings"}, {"logs", "Open logs"}, {"quit", "Quit"}}};
}

Result<void> update_tray_menu(Shell& app, std::string_view lang) {
  return app.set_tray_menu(tray_menu(lang));
}

void on_tray_click(Shell& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "logs") {
    if (auto dir = app.log_dir()) app.open_path(*dir);
  } else if (id == "settings") {
    if (app.exists("main")) {
      (void)app.show("main");
      (void)app.focus("main");
    }
  }
}
