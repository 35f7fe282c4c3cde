// Which of the session's displays Qt is to use, decided before the application object is made:
// Qt ends the process when the platform it picks can't be started (no plugin, no server).
#pragma once

#include <string>

struct DisplayChoice {
  std::string platform;     // for QT_QPA_PLATFORM: "wayland", "xcb", the user's own; empty: none
  std::string passed_over;  // why a display of the session is not used (for the log), or empty
};

DisplayChoice choose_display();
