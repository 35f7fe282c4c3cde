/*
 * Checks how the per-user folders for config, cache, logs, state and data are derived from
 * environment variables under the Linux and the macOS rules. The tests pass a made-up environment
 * through env_of, so results don't depend on the HOME of the machine they run on, and both rule
 * sets run on one platform.
 */
#include "platform/app_dirs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

platform::Getenv env_of(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the returned pointers last as long as the closure does. A missing
  // name gives nullptr, as getenv does, while an empty value gives "": the tests need both.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(AppDirs, LinuxFollowsXdgWithItsDefaults) {
  auto set = platform::linux_app_dirs(env_of({{"HOME", "/h"},
                                              {"XDG_CONFIG_HOME", "/c"},
                                              {"XDG_CACHE_HOME", "/k"},
                                              {"XDG_STATE_HOME", "/s"},
                                              {"XDG_DATA_HOME", "/d"}}),
                                      "a.b.c");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->config, "/c/a.b.c");
  EXPECT_EQ(set->cache, "/k/a.b.c");
  EXPECT_EQ(set->log, "/s/a.b.c/logs");
  EXPECT_EQ(set->state, "/s/a.b.c");
  EXPECT_EQ(set->data, "/d/a.b.c");

  // Unset, empty and relative values fall back to the defaults under HOME.
  auto fallback = platform::linux_app_dirs(
      env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "rel/cache"}}), "a.b.c");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->config, "/h/.config/a.b.c");
  EXPECT_EQ(fallback->cache, "/h/.cache/a.b.c");
  // Logs have no variable of their own: they sit under the state folder and follow its default.
  EXPECT_EQ(fallback->log, "/h/.local/state/a.b.c/logs");
  EXPECT_EQ(fallback->state, "/h/.local/state/a.b.c");
  EXPECT_EQ(fallback->data, "/h/.local/share/a.b.c");
}

TEST(AppDirs, MacosUsesTheLibraryFolders) {
  auto set = platform::macos_app_dirs(
      env_of({{"HOME", "/Users/x"}, {"XDG_CONFIG_HOME", "/ignored"}}), "a.b.c");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->config, "/Users/x/Library/Application Support/a.b.c");
  EXPECT_EQ(set->cache, "/Users/x/Library/Caches/a.b.c");
  EXPECT_EQ(set->log, "/Users/x/Library/Logs/a.b.c");
  EXPECT_EQ(set->state, "/Users/x/Library/Application Support/a.b.c");
  EXPECT_EQ(set->data, "/Users/x/Library/Application Support/a.b.c");
}

TEST(AppDirs, NoHomeIsAnError) {
  // One usable folder is not enough: without HOME the whole set fails.
  EXPECT_FALSE(platform::linux_app_dirs(env_of({{"XDG_CONFIG_HOME", "/c"}}), "a.b.c"));
  EXPECT_FALSE(platform::macos_app_dirs(env_of({{"HOME", ""}}), "a.b.c"));
}

}  // namespace
