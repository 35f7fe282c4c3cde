/*
 * Checks the entry that starts the agent at login: a desktop file on Linux, a launch agent plist
 * on macOS. The entry builders turn an environment, a name and a program path into a file path
 * plus its contents, and the first tests compare just those values. The later tests hand such an
 * entry to the functions that write, read and remove the file, inside a temporary home. The policy
 * test also follows how an administrator's setting and the user's own file combine into the state
 * shown.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <map>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

platform::Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Returns the value of the Exec key, or an empty string without one. The leading newline in the
// search keeps a key such as TryExec from matching. "\nExec=" is 6 characters long, hence start +
// 6, and the search for the end begins at start + 1 to step over the newline just matched. If the
// last line has no newline, end is npos and substr stops at the end of the text.
std::string exec_line(const std::string& contents) {
  const auto start = contents.find("\nExec=");
  if (start == std::string::npos) return {};
  const auto end = contents.find('\n', start + 1);
  return contents.substr(start + 6, end - start - 6);
}

TEST(Autostart, LinuxEntryStartsTheProgramMinimizedFromXdgAutostart) {
  auto entry = platform::linux_autostart_entry(env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}),
                                               "norva-print-agent", "/opt/agent/print-agent");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file, "/c/autostart/norva-print-agent.desktop");
  EXPECT_TRUE(entry->contents.starts_with("[Desktop Entry]\nType=Application\n"))
      << entry->contents;
  EXPECT_EQ(exec_line(entry->contents), "/opt/agent/print-agent --minimized");

  // Unset or relative XDG_CONFIG_HOME means ~/.config; no home at all is an error.
  for (const auto& env :
       {env_of({{"HOME", "/h"}}), env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}})}) {
    auto fallback = platform::linux_autostart_entry(env, "p", "/x");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->file, "/h/.config/autostart/p.desktop");
  }
  EXPECT_FALSE(platform::linux_autostart_entry(env_of({}), "p", "/x"));
}

TEST(Autostart, LinuxExecQuotesPathsTheWayDesktopFilesAreRead) {
  // The Exec value is first unescaped as a string, then split by its quoting rules.
  const struct {
    // path is the raw program path, exec the text expected in the file. For a$b, quoting puts one
    // backslash before the dollar sign and string escaping doubles it, so the file holds two. A
    // backslash in the path becomes two by quoting, then four. A percent sign is doubled because a
    // single one starts a field code, and it needs no quotes.
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/print-agent", "/usr/bin/print-agent --minimized"},
      {"/home/a b/print-agent", R"("/home/a b/print-agent" --minimized)"},
      {"/home/a$b/x", R"("/home/a\\$b/x" --minimized)"},
      {"/home/a\"b/x", R"("/home/a\\"b/x" --minimized)"},
      {"/home/a\\b/x", R"("/home/a\\\\b/x" --minimized)"},
      {"/home/100%/x", "/home/100%%/x --minimized"},
  };
  for (const auto& c : cases) {
    auto entry = platform::linux_autostart_entry(env_of({{"HOME", "/h"}}), "p", c.path);
    ASSERT_TRUE(entry);
    EXPECT_EQ(exec_line(entry->contents), c.exec) << c.path;
  }
}

TEST(Autostart, MacosLaunchAgentRunsAtLoadWithTheOneArgument) {
  auto entry = platform::macos_autostart_entry(
      env_of({{"HOME", "/Users/x"}, {"XDG_CONFIG_HOME", "/ignored"}}), "com.example.print-agent",
      "/Applications/Print & Co.app/Contents/MacOS/agent");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file, "/Users/x/Library/LaunchAgents/com.example.print-agent.plist");
  // The searches below include line breaks and indentation, so a change of layout in the plist
  // breaks them too. The ampersand in the program path has to appear as &amp; for the XML to
  // parse.
  const std::string& plist = entry->contents;
  EXPECT_TRUE(plist.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << plist;
  EXPECT_NE(plist.find("<key>Label</key>\n  <string>com.example.print-agent</string>"),
            std::string::npos)
      << plist;
  EXPECT_NE(
      plist.find("<key>ProgramArguments</key>\n  <array>\n"
                 "    <string>/Applications/Print &amp; Co.app/Contents/MacOS/agent</string>\n"
                 "    <string>--minimized</string>\n  </array>"),
      std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos) << plist;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir home;
  const auto env = env_of({{"HOME", home.path().string()}});
  // Both kinds of entry can share one home, since they go to different folders: .config/autostart
  // and Library/LaunchAgents.
  for (auto entry : {platform::linux_autostart_entry(env, "p", "/bin/agent"),
                     platform::macos_autostart_entry(env, "a.b.c", "/bin/agent")}) {
    ASSERT_TRUE(entry);
    EXPECT_EQ(platform::autostart_enabled(*entry), false);
    EXPECT_TRUE(platform::disable_autostart(*entry)) << "nothing to remove is fine";

    ASSERT_TRUE(platform::enable_autostart(*entry));  // creates the missing folders
    EXPECT_EQ(platform::autostart_enabled(*entry), true);
    EXPECT_EQ(read_file(entry->file), entry->contents);

    ASSERT_TRUE(platform::enable_autostart(*entry)) << "enabling twice rewrites the same entry";
    EXPECT_EQ(read_file(entry->file), entry->contents);
    // A default-made directory_iterator is the end marker, so the distance is the number of items
    // in the folder: the entry and nothing else.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(entry->file.parent_path()), fs::directory_iterator()),
        1)
        << "no temporary file left behind";

    ASSERT_TRUE(platform::disable_autostart(*entry));
    EXPECT_EQ(platform::autostart_enabled(*entry), false);
  }
}

// The check box under the administrator's policy: locked, it can't be changed; a default "on"
// is turned off with an entry of the user's own that says so (Hidden=true), which the
// system-wide entry's start reads.
TEST(Autostart, TheCheckBoxUnderThePolicy) {
  TempDir home;
  auto entry =
      platform::linux_autostart_entry(env_of({{"HOME", home.path().string()}}), "p", "/bin/agent");
  ASSERT_TRUE(entry);
  using config::OwnLoginEntry;
  const config::Policy locked_on{.start_at_login = true, .start_at_login_locked = true};
  // The lock field is left at its default, so the user may still override this policy.
  const config::Policy default_on{.start_at_login = true};

  EXPECT_EQ(platform::own_autostart(*entry), OwnLoginEntry::none);
  EXPECT_EQ(platform::autostart_shown(*entry, locked_on), true);
  auto refused = platform::set_autostart(*entry, locked_on, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Start at login is set by your administrator");
  EXPECT_TRUE(platform::set_autostart(*entry, locked_on, true)) << "already so: nothing to do";
  // Neither the refused change nor the one with nothing to do may leave a file.
  EXPECT_FALSE(fs::exists(entry->file));

  EXPECT_EQ(platform::autostart_shown(*entry, default_on), true);
  // Under a default of "on", having no file of one's own means on. Removing the file would
  // therefore not turn it off, and the off contents must be written instead.
  ASSERT_TRUE(platform::set_autostart(*entry, default_on, false));
  EXPECT_EQ(read_file(entry->file), entry->off_contents);
  EXPECT_NE(entry->off_contents.find("\nHidden=true\n"), std::string::npos);
  EXPECT_EQ(platform::own_autostart(*entry), OwnLoginEntry::off);
  EXPECT_EQ(platform::autostart_shown(*entry, default_on), false);
  EXPECT_EQ(platform::autostart_shown(*entry, locked_on), true) << "the lock wins over it";

  ASSERT_TRUE(platform::set_autostart(*entry, default_on, true));
  EXPECT_EQ(platform::own_autostart(*entry), OwnLoginEntry::on);
  // With an empty policy a missing file already means off, so the entry is deleted rather than
  // replaced by the off contents.
  ASSERT_TRUE(platform::set_autostart(*entry, config::Policy{}, false));
  EXPECT_EQ(platform::own_autostart(*entry), OwnLoginEntry::none) << "without a policy: removed";
}

TEST(Autostart, AFolderThatCannotBeCreatedIsAnOsError) {
  TempDir home;
  // With XDG_CONFIG_HOME unset the entry belongs in .config/autostart. A plain file in place of
  // .config makes creating that folder fail with ENOTDIR, which is error 20.
  write_file(home / ".config", "a file where the folder should be");
  auto entry =
      platform::linux_autostart_entry(env_of({{"HOME", home.path().string()}}), "p", "/bin/agent");
  ASSERT_TRUE(entry);
  auto enabled = platform::enable_autostart(*entry);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().message.ends_with("(os error 20)")) << enabled.error().message;
}

}  // namespace
