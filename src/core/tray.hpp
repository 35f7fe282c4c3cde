// The tray menu: its three items in the user's language, and what each does.
#pragma once

#include <string>
#include <string_view>

#include "shell.hpp"

// "pl", "uk" or "en", from LANG.
std::string detect_system_lang();

// The menu in a language: exactly "pl" or "uk" pick those labels, anything else English.
TrayMenu tray_menu(std::string_view lang);

// Replaces the tray's menu with one in lang; succeeds without a tray.
Result<void> update_tray_menu(Shell& app, std::string_view lang);

// Handles a menu click by item id (main thread); errors are ignored.
void on_tray_click(Shell& app, const std::string& id);
