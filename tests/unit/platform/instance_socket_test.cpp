// The control socket: where it lives, who may own it, and what it answers (real sockets in a
// temporary folder).
#include "platform/instance_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

platform::Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Sets the mode with chmod after creation, because the umask would otherwise strip bits from modes
// such as 0777.
fs::path make_dir(const fs::path& dir, mode_t mode) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  return dir;
}

// A raw client: connects, sends bytes, returns what comes back until the server closes. Counts
// itself in `connected` once connected, when given one.
std::string raw_exchange(const fs::path& socket, const std::string& bytes,
                         std::atomic<int>* connected = nullptr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  // The marker text keeps a failed connection apart from an empty answer, which means the server
  // closed without replying.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  if (connected) ++*connected;
  // Limits each wait in recv to 5 seconds, so a server that keeps the connection open shows up as
  // "<timeout>" instead of hanging the test.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  ssize_t n;
  // recv returns 0 once the server has closed, which ends the loop normally; a negative result is
  // a timeout or an error and is sorted out below.
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  if (n < 0 && errno != ECONNRESET)
    answer += "<timeout>";  // a reset is a close with our bytes unread
  ::close(fd);
  return answer;
}

TEST(InstanceSocketPath, TakesTheFirstPrivateFolderOfTheUser) {
  TempDir tmp;
  const uid_t uid = ::getuid();
  const platform::InstanceBases bases{.run_user = tmp / "run-user", .tmp = tmp / "tmp"};
  // World-writable with the sticky bit, as a shared temporary folder usually is. The private
  // folder has to be made inside it.
  make_dir(tmp / "tmp", 01777);
  const fs::path runtime = make_dir(tmp / "runtime", 0700);
  const fs::path run_user = make_dir(bases.run_user / std::to_string(uid), 0700);
  make_dir(tmp / "open", 0755);
  fs::create_directory_symlink(runtime, tmp / "link");
  const fs::path fallback = tmp / "tmp" / ("a.b.c-" + std::to_string(uid));

  struct Case {
    std::string runtime_env;
    bool run_user_exists;
    fs::path expected_dir;
  };
  // The order matters: the last row removes run_user and nothing makes it again, so the rows that
  // expect it must come before.
  const std::vector<Case> cases = {
      {runtime.string(), true, runtime},
      {"", true, run_user},                       // unset
      {(tmp / "open").string(), true, run_user},  // readable by others
      {(tmp / "link").string(), true, run_user},  // a link, even to a good folder
      {"relative/dir", true, run_user},           // not absolute
      {(tmp / "missing").string(), false, fallback},
  };
  for (const auto& c : cases) {
    if (!c.run_user_exists) fs::remove(run_user);
    std::map<std::string, std::string> vars;
    // An empty runtime_env leaves the variable out of the map, so the lookup gives nullptr and not
    // "".
    if (!c.runtime_env.empty()) vars["XDG_RUNTIME_DIR"] = c.runtime_env;
    auto socket = platform::linux_instance_socket(env_of(vars), uid, "a.b.c", bases);
    ASSERT_TRUE(socket) << c.runtime_env << ": " << socket.error().message;
    EXPECT_EQ(*socket, c.expected_dir / "a.b.c.sock") << c.runtime_env;
  }
  // The test never made the fallback folder, so finding it here shows that the call created it.
  // lstat does not follow links, and the mode must be closed to group and others.
  struct stat st{};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InstanceSocketPath, RefusesAFallbackFolderItCannotTrust) {
  TempDir tmp;
  const uid_t uid = ::getuid();
  // With no run_user folder and an empty environment, the folder under tmp is the one candidate
  // left.
  const platform::InstanceBases bases{.run_user = tmp / "none", .tmp = tmp.path()};
  const fs::path fallback = tmp / ("a.b.c-" + std::to_string(uid));

  // Made beforehand and left open to others: never used.
  make_dir(fallback, 0777);
  auto open = platform::linux_instance_socket(env_of({}), uid, "a.b.c", bases);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, fallback.string() + " is not a private folder of this user");

  // Someone else's: the owner check alone refuses it (this process plays the other user).
  ::chmod(fallback.c_str(), 0700);
  // The folder's name contains the uid passed in, so this call uses another folder than the one
  // above. This process creates it and owns it, which does not match uid + 1.
  auto foreign = platform::linux_instance_socket(env_of({}), uid + 1, "a.b.c", bases);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message.find("is not a private folder of this user"),
            std::string::npos);

  // A socket address holds about a hundred bytes of path, 108 on Linux, so 120 characters of name
  // are too many in any folder. rfind with position 0 tests for a prefix.
  auto too_long = platform::linux_instance_socket(env_of({}), uid, std::string(120, 'x'), bases);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message.rfind("The control socket's path is too long: ", 0), 0u);
}

// Gives each test a fresh folder and a socket path inside it. tmp must stay declared before
// socket, whose initializer uses it.
class InstanceSocket : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path socket = tmp / "agent.sock";

  // The claim has two layers: the outer one holds an error, the inner one is empty when another
  // owner has the socket. Both are unwrapped here and the listener is moved out, so the caller
  // becomes the owner and decides how long the claim lasts.
  platform::InstanceListener claim() {
    auto claimed = platform::claim_instance(socket);
    EXPECT_TRUE(claimed && *claimed)
        << (claimed ? "another agent holds it" : claimed.error().message);
    return std::move(**claimed);
  }
};

TEST_F(InstanceSocket, OneOwnerAtATimeAndAnOwnerOnlySocket) {
  {
    auto listener = claim();
    struct stat st{};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A claim from the same process is turned down as well. It counts as a success with nothing
    // inside, not as an error.
    auto second = platform::claim_instance(socket);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second) << "a second owner while the first runs";
  }
  // The first is gone with its files; the name is free again.
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(socket.string() + ".lock"));
  auto again = platform::claim_instance(socket);
  ASSERT_TRUE(again && *again);
}

TEST_F(InstanceSocket, ReplacesASocketFileNobodyListensOn) {
  // What a crashed agent leaves: the socket file and an unheld lock file.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  // bind creates the socket file and closing the descriptor does not remove it. Connecting to it
  // is then refused, as after a crash.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  write_file(socket.string() + ".lock", "");

  // A dead socket file must be reported like a missing one, checked at the end: no_agent is set in
  // both cases.
  auto before = platform::instance_request(socket, "ping");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().no_agent);
  EXPECT_EQ(before.error().message, "No agent runs for this user");

  // The claim has to get past the stale socket file and the leftover lock file before the server
  // can listen on the same path.
  platform::InstanceServer server(
      claim(), [](std::string request, auto answer) { answer("pong " + request); });
  auto after = platform::instance_request(socket, "ping");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, "pong ping");

  auto missing = platform::instance_request(tmp / "nothing.sock", "ping");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().no_agent);
}

TEST_F(InstanceSocket, AnswersNowOrLaterFromAnyThread) {
  // Both are declared outside the server's block because they outlive it: the threads are joined
  // and the saved answer is called after the server is gone.
  std::vector<std::thread> late;
  platform::InstanceServer::Answer never_called;
  {
    platform::InstanceServer server(claim(), [&](std::string request, auto answer) {
      if (request == "later") {
        // The thread takes its own copy of answer, since the handler returns at once and its
        // parameter is gone by the time the reply is made 50 ms later.
        late.emplace_back([answer] {
          std::this_thread::sleep_for(50ms);
          answer("done later");
        });
      } else if (request == "never") {
        // Keeps the request open without a reply, so the client's own limit of 300 ms has to end
        // the wait.
        never_called = answer;
      } else {
        answer(request.empty() ? "empty" : "now: " + request);
      }
    });
    EXPECT_EQ(platform::instance_request(socket, "now").value_or(""), "now: now");
    EXPECT_EQ(platform::instance_request(socket, "").value_or(""), "empty");
    EXPECT_EQ(platform::instance_request(socket, "later").value_or(""), "done later");
    auto unanswered = platform::instance_request(socket, "never", 300ms);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().message, "The agent did not answer in time");

    // Several clients at once each get their own answer.
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i)
      answers.push_back(std::async(std::launch::async, [&, i] {
        return platform::instance_request(socket, std::to_string(i)).value_or("failed");
      }));
    // Client i must get the text made from its own request, so a reply sent to the wrong
    // connection shows up here.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[i].get(), "now: " + std::to_string(i));
  }
  // An answer given after the server stopped goes nowhere, harmlessly.
  for (auto& t : late) t.join();
  ASSERT_TRUE(never_called);
  never_called("too late");
}

TEST_F(InstanceSocket, BoundsWhatItReadsAndWhatItSends) {
  // Atomic because the handler may run on another thread than the test.
  std::atomic<int> handled = 0;
  platform::InstanceServer server(
      claim(),
      [&](std::string request, auto answer) {
        ++handled;
        answer(request == "big" ? std::string(platform::kInstanceLineLimit + 1, 'x')
                                : std::string(platform::kInstanceLineLimit, 'y'));
      },
      200ms);

  // A line of exactly the limit is a request; one byte more is closed unanswered.
  EXPECT_EQ(raw_exchange(socket, std::string(platform::kInstanceLineLimit, 'r') + "\n").size(),
            platform::kInstanceLineLimit + 1);
  EXPECT_EQ(raw_exchange(socket, std::string(platform::kInstanceLineLimit + 1, 'r') + "\n"), "");
  EXPECT_EQ(raw_exchange(socket, std::string(3 * platform::kInstanceLineLimit, 'r')), "");
  // Of the three raw requests, just the one of exactly the limit reached the handler. Its answer
  // came back as kInstanceLineLimit characters plus the newline that ends it, hence the size of
  // limit + 1 above.
  EXPECT_EQ(handled, 1);

  // An answer over the limit is not sent at all.
  auto big = platform::instance_request(socket, "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "The agent closed the connection without an answer");

  // The client refuses what the server would not take.
  for (std::string bad :
       {std::string("two\nlines"), std::string(platform::kInstanceLineLimit + 1, 'r')}) {
    auto refused = platform::instance_request(socket, bad);
    ASSERT_FALSE(refused);
    // An agent is running here, so the flag must stay false: callers can tell a bad request from a
    // missing agent.
    EXPECT_FALSE(refused.error().no_agent);
  }
}

TEST_F(InstanceSocket, IdleConnectionsTimeOutAndNeverLockOthersOut) {
  platform::InstanceServer server(claim(), [](std::string, auto answer) { answer("ok"); }, 200ms);
  // More silent clients than the server keeps open at once, holding their connections.
  std::vector<std::future<std::string>> silent;
  std::atomic<int> connected = 0;
  for (int i = 0; i < 12; ++i)
    silent.push_back(
        std::async(std::launch::async, [&] { return raw_exchange(socket, "", &connected); }));
  // The real request must come after all 12 silent clients are connected, or it could be served
  // before they take up the room.
  ASSERT_TRUE(wait_until([&] { return connected == 12; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  auto answer = platform::instance_request(socket, "hello", 3s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "ok");
  // The silent clients have 200 ms each, so a reply within 2 seconds shows that they were dropped
  // rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // raw_exchange would return "<timeout>" if the server had not closed the connection within 5
  // seconds.
  for (auto& s : silent) EXPECT_EQ(s.get(), "") << "a silent client is closed, not answered";
}

TEST_F(InstanceSocket, AnotherUsersConnectionIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> handled = 0;
  platform::InstanceServer server(claim(), [&](std::string, auto answer) {
    ++handled;
    answer("secret");
  });
  // Even with the file and folder opened up, the peer check holds.
  ::chmod(socket.c_str(), 0666);
  ::chmod(tmp.path().c_str(), 0755);

  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the process has given up root, setgid would be refused.
    // Exit code 2 means the switch failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string answer = raw_exchange(socket, "show\n");
    // A failed connection also gives a non-empty text and so exit code 1. The test passes only if
    // the other user could connect and was then closed without a byte.
    if (!answer.empty()) std::fprintf(stderr, "other user got: %s\n", answer.c_str());
    ::_exit(answer.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer or could not connect";
  // The handler must not have run at all: the connection is dropped before its request is handed
  // on.
  EXPECT_EQ(handled, 0);
}

}  // namespace

// The server's last two arguments are separate limits: 100 ms for a request to arrive and 1 second
// for its answer. The reply to "slow" takes 400 ms, past the first limit but within the second.
TEST_F(InstanceSocket, AnAnswerMayTakeLongerThanTheRequestButNotForever) {
  std::vector<std::thread> late;
  {
    platform::InstanceServer server(
        claim(),
        [&](std::string request, auto answer) {
          if (request == "slow")
            late.emplace_back([answer] {
              std::this_thread::sleep_for(400ms);
              answer("shown");
            });
        },
        100ms, 1s);
    // A window that takes longer to open than a request may take to arrive.
    EXPECT_EQ(platform::instance_request(socket, "slow", 3s).value_or("failed"), "shown");
    // One that never comes: the server gives up on it, before the client does.
    const auto start = std::chrono::steady_clock::now();
    auto never = platform::instance_request(socket, "never", 5s);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, "The agent closed the connection without an answer");
    // The client would wait 5 seconds, so ending in under 3 shows that the server's 1 second limit
    // closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Now the client's 200 ms run out before the server's limit, and the failure is marked as a
    // timeout instead of a closed connection.
    auto timed_out = platform::instance_request(socket, "never", 200ms);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().timed_out);
  }
  for (auto& t : late) t.join();
}

TEST_F(InstanceSocket, AnAnswerGivenJustBeforeTheStopIsStillSent) {
  // What quit does: it answers, and the agent's stop destroys the server at once.
  std::promise<void> answered;
  // Held in an optional so that the test can destroy the server at a chosen moment, while the
  // client is still waiting.
  std::optional<platform::InstanceServer> server;
  server.emplace(claim(), [&](std::string, auto answer) {
    // The answer is given before the promise is set, so by the time reset() runs below the reply
    // is already handed over, though perhaps not yet sent. Destroying the server must not lose it.
    answer("bye");
    answered.set_value();
  });
  auto reply =
      std::async(std::launch::async, [&] { return platform::instance_request(socket, "quit"); });
  answered.get_future().wait();
  server.reset();
  auto got = reply.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "bye");
}

TEST(ProcessEnd, WaitsForTheProcessOrTheLimit) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  // The child lives for about 300 ms, so a wait of 50 ms ends too early and a wait of 5 seconds
  // does not.
  EXPECT_FALSE(platform::wait_for_process_end(child, 50ms));
  // Until waitpid collects it, the ended child remains as a zombie whose pid still exists.
  // Checking that the pid exists would not be enough.
  EXPECT_TRUE(platform::wait_for_process_end(child, 5s));  // ended, not yet reaped
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(platform::wait_for_process_end(child, 50ms));  // gone altogether
}
