// The two windows, each owning its look and its close rule: the settings window (made on its
// first show, then only shown and hidden: closing hides it) and the consent dialog (one at a
// time, small, frameless, on top and centred; closing deletes it).
// A new window appears only once its page shows its texts in the user's language, so that the
// built-in Ukrainian markup never flashes: the dialog at its load, the settings page once it is
// past its language check (which may reload it), each at the latest after a short cap.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class WebProfile;

class SettingsWindow {
 public:
  // `changed` is told whenever the window is shown or hidden.
  SettingsWindow(WebProfile& profile, std::function<void()> changed);
  ~SettingsWindow();

  // Shows it (made first if need be), out of the minimised state, raised and focused. A window
  // made now appears once its page is ready.
  void show();
  bool visible() const;
  // Shown and mapped by the window system: what the user sees.
  bool on_screen() const;
  // Its page has its texts in the chosen language.
  void page_ready();

 private:
  void reveal();

  WebProfile& profile_;
  std::function<void()> changed_;
  QPointer<QWidget> window_;
  QObject* watch_ = nullptr;  // the window's child: it goes with it
  bool exposure_watched_ = false;
  bool ready_ = false;
};

class PairDialog {
 public:
  PairDialog(WebProfile& profile, std::function<void()> changed);
  ~PairDialog();

  // Shows a new dialog for this page and title; the one shown before, if any, goes.
  void ask(const QString& page, const QString& title);
  void close();
  bool visible() const;

 private:
  WebProfile& profile_;
  std::function<void()> changed_;
  QPointer<QWidget> window_;
};
