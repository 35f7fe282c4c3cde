#include "tray.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace {

std::vector<std::string> labels(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.label);
  return out;
}

TEST(TrayLanguage, DetectedFromLang) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {nullptr, "en"},       {"pl_PL.UTF-8", "pl"},
      {"PL_PL", "pl"},       {"uk_UA.UTF-8", "uk"},
      {"UK_ua", "uk"},       {"pt_BR.UTF-8", "en"},
      {"ru_RU.UTF-8", "en"}, {"C", "en"},
      {"p", "en"},           {"", "en"},
  };
  for (const auto& [value, expected] : cases) {
    if (value)
      ::setenv("LANG", value, 1);
    else
      ::unsetenv("LANG");
    EXPECT_EQ(detect_system_lang(), expected) << (value ? value : "(unset)");
  }
  ::unsetenv("LANG");
}

TEST(TrayMenu, ThreeItemsInOrderWithLabelsByExactLanguage) {
  for (const auto* lang : {"en", "pl", "uk", "PL", "ru", ""}) {
    const TrayMenu menu = tray_menu(lang);
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_EQ(menu.items[0].id, "settings");
    EXPECT_EQ(menu.items[1].id, "logs");
    EXPECT_EQ(menu.items[2].id, "quit");
  }
  EXPECT_EQ(labels(tray_menu("pl")),
            (std::vector<std::string>{"Ustawienia", "Otwórz logi", "Zakończ"}));
  EXPECT_EQ(labels(tray_menu("uk")),
            (std::vector<std::string>{"Налаштування", "Відкрити логи", "Вийти"}));
  const std::vector<std::string> english{"Settings", "Open logs", "Quit"};
  EXPECT_EQ(labels(tray_menu("en")), english);
  EXPECT_EQ(labels(tray_menu("PL")), english);  // the settings value is not lowered
  EXPECT_EQ(labels(tray_menu("ru")), english);
}

TEST(TrayMenu, UpdateReplacesTheMenuAndReportsTheShellsError) {
  TempDir home;
  FakeShell shell(home.path());
  ASSERT_TRUE(shell.create_tray(tray_menu("en"), nullptr));
  ASSERT_TRUE(update_tray_menu(shell, "uk"));
  EXPECT_EQ(labels(*shell.current_tray())[0], "Налаштування");
  shell.fail_tray = true;
  EXPECT_FALSE(update_tray_menu(shell, "pl"));
  EXPECT_EQ(labels(*shell.current_tray())[0], "Налаштування");
}

TEST(TrayClicks, SettingsShowsAndFocusesLogsOpensTheFolderQuitExitsZero) {
  TempDir home;
  FakeShell shell(home.path());
  on_tray_click(shell, "settings");  // no main window: nothing happens
  WindowSpec main_window;
  main_window.label = "main";
  main_window.visible = main_window.focused = false;
  ASSERT_TRUE(shell.create_window(main_window));
  on_tray_click(shell, "settings");
  EXPECT_TRUE(shell.windows["main"].visible);
  EXPECT_TRUE(shell.windows["main"].focused);

  on_tray_click(shell, "logs");  // the folder need not exist: the opener deals with that
  EXPECT_EQ(shell.opened, (std::vector<std::filesystem::path>{shell.log_path}));

  on_tray_click(shell, "unknown");
  EXPECT_FALSE(shell.exit_code.has_value());
  on_tray_click(shell, "quit");
  EXPECT_EQ(shell.exit_code, 0);
}

}  // namespace
