#include "desktop/desktop_shell.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "build_config.hpp"
#include "logging.hpp"
#include "notify/notifier.hpp"
#include "pairing/pairing.hpp"
#include "platform/autostart.hpp"
#include "platform/open_path.hpp"

namespace {

// A desktop session starting its tray host after its autostart programs is common: a start
// without a tray is told (and shows its window) only if no host has appeared by then.
constexpr auto kTrayHostGrace = std::chrono::milliseconds(2000);

// The module and the window program sit beside the program (build tree: the module in
// plugins/) or in the installed library folder.
std::filesystem::path find_beside_or_installed(const std::filesystem::path& beside,
                                               const char* name) {
  std::error_code ignored;
  if (std::filesystem::exists(beside / name, ignored)) return beside / name;
  return std::filesystem::path(PRINT_AGENT_PLUGIN_INSTALL_DIR) / name;
}

std::filesystem::path program_dir() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
}

std::string path_of(const Result<platform::AppDirs>& dirs,
                    std::filesystem::path platform::AppDirs::* member, const char* leaf) {
  return dirs ? (((*dirs).*member) / leaf).string() : std::string();
}

// The tests and the benchmark watch the window process end without a minute's wait each time.
std::chrono::milliseconds idle_grace() {
  const char* value = std::getenv("PRINT_AGENT_UI_IDLE_MS");
  const long long ms = value != nullptr ? std::atoll(value) : 0;
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::seconds(60);
}

}  // namespace

DesktopShell::DesktopShell(std::unique_ptr<TrayHost> host, Result<platform::AppDirs> dirs,
                           desktop::UiProcessOptions ui, std::string passed_over)
    : DirsShell(std::move(dirs)), host_(std::move(host)), passed_over_(std::move(passed_over)) {
  commands_ = std::make_unique<PageCommands>(
      *this, [this](std::function<void()> fn) { run_on_main_thread(std::move(fn)); },
      platform::autostart_entry(build::product_name, build::app_identifier));
  ui.argv.insert(ui.argv.end(),
                 {"--storage", path_of(this->dirs(), &platform::AppDirs::data, "webengine"),
                  "--cache", path_of(this->dirs(), &platform::AppDirs::cache, "webengine")});
  ui_ = std::make_unique<desktop::UiProcess>(
      std::move(ui), [this](const nlohmann::json& message) { on_message(message); },
      [this](const desktop::UiEnd& end) { on_end(end); });
  host_->on_notices(
      [this](std::uint64_t id) {
        if (auto click = notice_clicks_.find(id); click != notice_clicks_.end()) click->second();
      },
      [this](const Notice& notice, const std::string& why) {
        // Without a notification service the log has them, as without a display.
        if (!std::exchange(told_unshown_, true))
          logging::get("shell").info("No desktop notifications here ({}): the log has them", why);
        notify::log_notice(notice);
      });
}

DesktopShell::~DesktopShell() {
  ui_->stop();        // no command comes in any more
  commands_.reset();  // the ones in flight finish; their answers find the channel closed
  ui_.reset();
}

int DesktopShell::run() {
  host_->run();
  int code = 0;
  {
    std::lock_guard lock(exit_mutex_);
    code = exit_code_.value_or(0);
  }
  // First: a page command waiting on CUPS ends with the agent's stop, not at its deadline.
  if (loop_ended_) loop_ended_();
  // The window process ends beside the agent's stop; the shell waits for it when it goes.
  ui_->begin_stop();
  commands_->stop();
  return code;
}

void DesktopShell::run_on_main_thread(std::function<void()> fn) { host_->post(std::move(fn)); }

void DesktopShell::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  host_->quit();
}

void DesktopShell::when_loop_ends(std::function<void()> fn) { loop_ended_ = std::move(fn); }

Result<void> DesktopShell::show_settings() {
  ui_->send({{"show", "settings"}});
  return {};
}

void DesktopShell::show_settings_then(std::function<void(std::optional<std::string>)> done) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(shown_mutex_);
    id = ++last_show_;
    waiting_shown_.emplace(id, std::move(done));
  }
  ui_->send({{"show", "settings"}, {"id", id}});
}

// Any thread; a number told twice (or never asked) is ignored.
void DesktopShell::tell_shown(std::int64_t id, std::optional<std::string> error) {
  std::function<void(std::optional<std::string>)> done;
  {
    std::lock_guard lock(shown_mutex_);
    auto it = waiting_shown_.find(id);
    if (it == waiting_shown_.end()) return;
    done = std::move(it->second);
    waiting_shown_.erase(it);
  }
  done(std::move(error));
}

void DesktopShell::ask_pairing(const PairingDialog& dialog, std::function<void(bool)> answer) {
  // A replaced request's dialog goes with its request: that request is answered already.
  pairing_answer_ = std::move(answer);
  ui_->send({{"pair",
              {{"page", pairing::pair_dialog_page(dialog)},
               {"title", pairing::pair_dialog_title(dialog.lang)}}}});
}

void DesktopShell::close_pairing() {
  pairing_answer_ = nullptr;
  ui_->send({{"close", "pair"}}, false);
}

// The window process's thread.
void DesktopShell::on_message(const nlohmann::json& message) {
  if (auto shown = message.find("shown"); shown != message.end() && shown->is_number_integer()) {
    tell_shown(shown->get<std::int64_t>(), std::nullopt);
    return;
  }
  auto invoke = message.find("invoke");
  if (invoke == message.end() || !invoke->is_object()) return;
  const auto text = [&](const char* key) {
    auto it = invoke->find(key);
    return it != invoke->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto id = invoke->value("id", std::int64_t{0});
  commands_->invoke(text("window"), text("command"), text("args"),
                    [ui = ui_.get(), id](bool ok, const std::string& json) {
                      ui->send({{"reply", {{"id", id}, {"ok", ok}, {"json", json}}}}, false);
                    });
}

// The window process's thread: a process that ended without being asked to.
void DesktopShell::on_end(const desktop::UiEnd& end) {
  if (end.ready) {
    logging::get("shell").warn(
        "The window process ended unexpectedly ({}); the agent goes on, the next window starts "
        "a new one",
        end.why);
  } else {
    logging::get("shell").error("The window process could not start: {}", end.why);
  }
  // Whoever waits for the settings window hears that it did not come.
  std::vector<std::int64_t> waiting;
  {
    std::lock_guard lock(shown_mutex_);
    for (const auto& entry : waiting_shown_) waiting.push_back(entry.first);
  }
  const std::string why =
      (end.ready ? "the window process ended: " : "the window process could not start: ") + end.why;
  for (auto id : waiting) tell_shown(id, why);
  // A dialog that went with it is answered as if it had been closed.
  run_on_main_thread([this] {
    if (auto answer = std::exchange(pairing_answer_, nullptr)) answer(false);
  });
}

Result<void> DesktopShell::create_tray(const TrayMenu& menu,
                                       std::function<void(const std::string&)> on_click) {
  if (!host_->create_tray(menu, std::move(on_click))) return fail("No default icon found");
  host_->when_tray_appears(
      [] { logging::get("shell").info("A system tray has appeared: the tray icon is shown"); });
  if (window_at_start_ == WindowAtStart::settings) (void)show_settings();
  host_->post_after(kTrayHostGrace, [this] { start_without_tray(); });
  return {};
}

void DesktopShell::start_without_tray() {
  if (host_->tray_available()) return;
  logging::get("shell").warn(
      "No system tray: the tray icon appears once the desktop starts a tray host. Until then the "
      "settings window opens from the application's menu entry (its Settings action) or with "
      "print-agent --settings, and print-agent --quit ends the agent");
  if (window_at_start_ == WindowAtStart::settings_without_tray) (void)show_settings();
}

Result<void> DesktopShell::set_tray_menu(const TrayMenu& menu) {
  if (!host_->on_main_thread()) {
    // Called from a command's thread: the menu changes on the main thread, in call order.
    run_on_main_thread([this, menu] { host_->set_menu(menu); });
    return {};
  }
  host_->set_menu(menu);
  return {};
}

void DesktopShell::set_tray_tooltip(const std::string& text) {
  if (!host_->on_main_thread()) {
    run_on_main_thread([this, text] { host_->set_tooltip(text); });
    return;
  }
  host_->set_tooltip(text);
}

void DesktopShell::set_tray_attention(bool attention) {
  if (!host_->on_main_thread()) {
    run_on_main_thread([this, attention] { host_->set_attention(attention); });
    return;
  }
  host_->set_attention(attention);
}

void DesktopShell::show_notice(const Notice& notice, std::function<void()> on_click) {
  run_on_main_thread([this, notice, on_click = std::move(on_click)]() mutable {
    notice_clicks_[notice.id] = std::move(on_click);
    // The oldest go first: a notification that old has long been dismissed.
    while (notice_clicks_.size() > 64) notice_clicks_.erase(notice_clicks_.begin());
    host_->show_notice(notice);
  });
}

void DesktopShell::close_notice(std::uint64_t id) {
  run_on_main_thread([this, id] {
    notice_clicks_.erase(id);
    host_->close_notice(id);
  });
}

void DesktopShell::open_path(const std::filesystem::path& path) { platform::open_path(path); }

Result<std::unique_ptr<DesktopShell>> make_desktop_shell(Result<platform::AppDirs> dirs) {
  const std::filesystem::path here = program_dir();
  const auto module = find_beside_or_installed(here / "plugins", PRINT_AGENT_TRAY_FILE);
  // Never closed: Qt can't be unloaded from a live process.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(std::string("cannot load the tray module: ") + ::dlerror());
  auto make = reinterpret_cast<MakeTrayHost>(::dlsym(handle, kMakeTrayHostSymbol));
  if (make == nullptr) return fail("cannot load the tray module: " + module.string());
  std::string passed_over;
  std::unique_ptr<TrayHost> host(make(&passed_over));
  if (!host) return fail(passed_over);
  // Only the window process gets the choice in its environment: what else the agent starts
  // ("Open logs", a restart) gets the session's own.
  desktop::UiProcessOptions ui{
      .argv = {find_beside_or_installed(here, PRINT_AGENT_UI_FILE).string()},
      .idle_grace = idle_grace()};
  ui.environment = {"QT_QPA_PLATFORM=" + host->platform()};
  return std::make_unique<DesktopShell>(std::move(host), std::move(dirs), std::move(ui),
                                        std::move(passed_over));
}
