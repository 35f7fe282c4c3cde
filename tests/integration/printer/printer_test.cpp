// Printer access against fake lp/lpstat scripts first on PATH.
#include "printer/printer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/process.hpp"
#include "fake_cups.hpp"
#include "log_capture.hpp"
#include "wait_until.hpp"

namespace {

using printer::PrinterInfo;

// Points TMPDIR at a private directory for the length of a test, so files the printer code stages
// land in tmp_ and leftovers can be detected. TearDown runs before the members are destroyed, so
// the variable is restored while tmp_ still exists.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, because the pointer from getenv may not survive a change
    // to the same variable.
    old_tmpdir_ =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // Unset and empty are kept apart: nullopt leads to unsetenv, while a value that was set, even
    // to "", is put back as it was.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Counts any entry, including files a test wrote itself, so a test has to remove its own files
  // before using this as proof that nothing staged was left.
  bool tmp_is_empty() const { return std::filesystem::is_empty(tmp_.path()); }

  FakeCups cups_;
  TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
};

// One row pairs the replies of both lpstat runs with the resulting list. A default-constructed
// reply stands for a run that succeeds and prints nothing.
struct ListingCase {
  const char* what;
  ToolReply listing;  // lpstat -e
  ToolReply def;      // lpstat -d
  std::vector<PrinterInfo> expected;
};

TEST_F(PrinterTest, ListsDestinationsAndMarksTheDefault) {
  // The default is the trimmed text after the first colon of the -d output, compared byte for byte
  // with each listed name. "Standardziel des Systems: HP:LaserJet" therefore gives "HP:LaserJet",
  // whatever the language of the label. A failed or killed -d costs only the default mark, not the
  // list.
  const ListingCase cases[] = {
      {"no printers", {}, {.out = "system default destination: Office\n"}, {}},
      {"no default (no colon)",
       {.out = "Office\nZebra\n"},
       {.out = "no system default destination\n"},
       {{"Office", false}, {"Zebra", false}}},
      {"lpstat -d fails",
       {.out = "Office\nZebra\n"},
       {.out = "system default destination: Office\n", .exit_code = 1},
       {{"Office", false}, {"Zebra", false}}},
      {"lpstat -d killed",
       {.out = "Office\n"},
       {.out = "x: Office\n", .signal = SIGKILL},
       {{"Office", false}}},
      {"colon with nothing after it",
       {.out = "Office\n"},
       {.out = "default:  \n"},
       {{"Office", false}}},
      {"CRLF, blanks and blank lines",
       {.out = "  Office \r\n\r\n \t \nZebra\r\nLast"},
       {.out = "system default destination: Zebra\n"},
       {{"Office", false}, {"Zebra", true}, {"Last", false}}},
      {"default differs in case",
       {.out = "office\nOffice\n"},
       {.out = "system default destination: OFFICE\n"},
       {{"office", false}, {"Office", false}}},
      {"first colon only, duplicates both marked",
       {.out = "HP:LaserJet\nA\nHP:LaserJet\n"},
       {.out = "Standardziel des Systems: HP:LaserJet\n"},
       {{"HP:LaserJet", true}, {"A", false}, {"HP:LaserJet", true}}},
      {"invalid UTF-8 becomes U+FFFD",
       {.out = "Caf\xE9\n"},
       {.out = "d: Caf\xE9\n"},
       {{"Caf\xEF\xBF\xBD", true}}},
  };
  for (const auto& c : cases) {
    cups_.reply("lpstat", "-e", c.listing);
    cups_.reply("lpstat", "-d", c.def);
    auto printers = printer::list_printers();
    // Has to be an ASSERT: the next line dereferences the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(printers) << c.what << ": " << printers.error().message;
    EXPECT_EQ(*printers, c.expected) << c.what;
  }
  // One -e then one -d per listing, each with exactly one argument and empty input.
  const auto calls = cups_.calls();
  // Nine cases give 18 calls. The -d run takes place even when -e listed no printers.
  ASSERT_EQ(calls.size(), 2 * std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].argv, (std::vector<std::string>{"lpstat", i % 2 == 0 ? "-e" : "-d"}));
    EXPECT_EQ(calls[i].input, "");
  }
}

TEST_F(PrinterTest, ListingFailures) {
  // The output names a printer, yet a non-zero exit discards it. Unlike the lp errors, the message
  // leaves out what the tool wrote to standard error.
  cups_.reply("lpstat", "-e", {.out = "Office\n", .err = "lpstat: some detail\n", .exit_code = 1});
  auto failed = printer::list_printers();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "lpstat -e failed");
  EXPECT_EQ(cups_.calls().size(), 1u);  // no -d after a failed -e

  cups_.remove("lpstat");
  // With only the script removed, a real lpstat further along PATH could still be started.
  cups_.isolate_path();
  auto missing = printer::list_printers();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(PrinterTest, PrintPdfPassesEveryArgumentUnchanged) {
  // Holds characters a shell would expand, split on or treat as operators. The name arrives intact
  // only if it is handed over as one argument with no shell in between.
  const std::string name = "Office $HOME `id` 'q' \"d\" ; a&b";
  const auto file = tmp_ / "my doc.pdf";
  write_file(file, "%PDF-1.4");
  ASSERT_TRUE(printer::print_pdf(name, file));
  const auto calls = cups_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"lp", "-d", name, file.string()}));
  EXPECT_EQ(calls[0].input, "");
  EXPECT_TRUE(std::filesystem::exists(file));  // the caller owns the file
}

TEST_F(PrinterTest, PrintFailuresCarryTheToolsStandardErrorVerbatim) {
  // Registered without a first argument, so the same reply serves both the PDF and the raw run
  // below. Its standard output must not show up in either message.
  cups_.reply("lp", {.out = "request id is x-1\n",
                     .err = "lp: The printer or class does not exist.\n",
                     .exit_code = 1});
  const auto file = tmp_ / "a.pdf";
  write_file(file, "x");
  auto pdf = printer::print_pdf("Nope", file);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message, "lp failed: lp: The printer or class does not exist.\n");
  // Removed so that the emptiness check below sees only what print_raw leaves behind.
  std::filesystem::remove(file);
  auto raw = printer::print_raw("Nope", "^XA^XZ");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message, "lp (raw) failed: lp: The printer or class does not exist.\n");
  EXPECT_TRUE(tmp_is_empty());

  // Killed by a signal is a failed run even with nothing on standard error.
  cups_.reply("lp", {.signal = SIGTERM});
  auto killed = printer::print_raw("Zebra", "x");
  ASSERT_FALSE(killed);
  // The prefix is followed by the captured standard error, which is empty here, so the message
  // ends right after the colon and space.
  EXPECT_EQ(killed.error().message, "lp (raw) failed: ");
}

TEST_F(PrinterTest, PrintRawStagesOwnerOnlyAndAlwaysRemovesTheFile) {
  // The explicit length is needed because construction from a plain C string would stop at the
  // embedded zero byte. That byte and the 0xFF, which is not valid UTF-8, show that raw data is
  // passed on as bytes, not text.
  const std::string zpl = std::string("^XA^FO50,50^FDHello\0\xFF^FS^XZ", 24);
  ASSERT_TRUE(printer::print_raw("Zebra ZD 420", zpl));
  auto calls = cups_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(calls[0].argv.begin(), calls[0].argv.begin() + 5)),
            (std::vector<std::string>{"lp", "-d", "Zebra ZD 420", "-o", "raw"}));
  const std::filesystem::path staged = calls[0].argv[5];
  EXPECT_EQ(staged.parent_path(), tmp_.path());
  const std::string file_name = staged.filename().string();
  EXPECT_TRUE(file_name.starts_with("raw_print_") && file_name.ends_with(".tmp")) << file_name;
  // 36 is the length of a UUID in text form with its four dashes, making 14 + 36 = 50 characters.
  EXPECT_EQ(file_name.size(), std::string("raw_print_.tmp").size() + 36);
  // 10 skips "raw_print_". Within the UUID, 8 digits, a dash, 4 digits and a dash come before the
  // version digit, which puts it at offset 14.
  EXPECT_EQ(file_name.substr(10 + 14, 1), "4");  // UUID version 4
  // The content and mode were recorded while lp ran; the staged file itself no longer exists once
  // print_raw has returned.
  EXPECT_EQ(calls[0].file, zpl);
  EXPECT_EQ(calls[0].file_mode, "600");
  EXPECT_TRUE(tmp_is_empty());

  // Zero bytes: an empty file is submitted like any other.
  ASSERT_TRUE(printer::print_raw("Zebra", ""));
  EXPECT_EQ(cups_.calls().back().file, "");
  EXPECT_TRUE(tmp_is_empty());

  // Failed run and failure to start: the staged file is gone too.
  cups_.reply("lp", {.exit_code = 2});
  EXPECT_FALSE(printer::print_raw("Zebra", "x"));
  EXPECT_TRUE(tmp_is_empty());
  cups_.remove("lp");
  cups_.isolate_path();
  auto missing = printer::print_raw("Zebra", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(tmp_is_empty());
  auto missing_pdf = printer::print_pdf("Zebra", tmp_ / "a.pdf");
  ASSERT_FALSE(missing_pdf);
  EXPECT_EQ(missing_pdf.error().message, "No such file or directory (os error 2)");
}

TEST_F(PrinterTest, PrintRawFailsWithoutRunningLpWhenStagingFails) {
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  auto result = printer::print_raw("Zebra", "x");
  ASSERT_FALSE(result);
  // The fake lp is still in place, so this error comes from creating the file in a directory that
  // does not exist, not from starting the tool.
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(cups_.calls().empty());
}

TEST(RunProcess, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  FakeCups cups;
  // Far beyond a pipe's buffer on both streams, standard error written after standard output.
  const std::string out(3 << 20, 'o');
  // A parent that read standard output to its end before touching standard error would hang: the
  // child blocks on the full error pipe and never closes its output. Both streams have to be
  // drained together.
  const std::string err(2 << 20, 'e');
  cups.reply("lp", {.out = out, .err = err, .exit_code = 3});
  auto run = base::run_process({"lp", "x"});
  // A non-zero exit is still a completed run with a value; the error side is for processes that
  // could not be started.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, out);
  EXPECT_EQ(run->err, err);
  EXPECT_FALSE(run->success());
  EXPECT_TRUE(WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 3);
}

TEST(RunProcess, StartFailuresAreOperatingSystemErrors) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  // The path contains a slash, so PATH is not searched and the missing execute bit is what makes
  // the start fail.
  auto denied = base::run_process({(dir / "not-executable").string()});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
  // Arguments reach a process as zero-terminated strings, so this one would arrive as "a". It is
  // refused instead of being cut short.
  auto nul = base::run_process({"lp", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "Invalid argument (os error 22)");
}

}  // namespace

// A CUPS server that stops answering: every tool run ends at its deadline with its own text,
// its whole process group gone, and nothing staged left behind.
TEST_F(PrinterTest, ToolsPastTheirDeadlineAreEndedWithTheirText) {
  using namespace std::chrono_literals;
  const printer::Limits limits{.lp = 1s, .lpstat = 1s, .kill_grace = 300ms};
  struct Case {
    const char* tool;
    const char* first_arg;
    std::function<Result<void>()> run;
    const char* text;
  };
  // Drops the printer list so that listing and printing fit the same std::function type; only
  // success or the error matters here.
  const auto outcome = [](const auto& result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Serves two cases: which of the two lpstat runs hangs is decided by the reply set in the loop.
  const auto listing = [&] { return outcome(printer::list_printers(limits)); };
  write_file(tmp_ / "a.pdf", "%PDF");
  const Case cases[] = {
      {"lp", "-d", [&] { return outcome(printer::print_pdf("Zebra", tmp_ / "a.pdf", limits)); },
       "lp timed out after 1 s"},
      {"lp", "-d", [&] { return outcome(printer::print_raw("Zebra", "^XA^XZ", limits)); },
       "lp (raw) timed out after 1 s"},
      {"lpstat", "-e", listing, "lpstat -e timed out after 1 s"},
      {"lpstat", "-d", listing, "lpstat -d timed out after 1 s"},
  };
  for (const auto& c : cases) {
    // Only the hung tool sleeps; SIGTERM leaves it running, so SIGKILL has to end it.
    FakeCups cups;
    // Set before the hanging reply so that the "-e" case overrides it, while the "-d" case still
    // gets a successful -e and goes on to the second run.
    cups.reply("lpstat", "-e", {.out = "Zebra\n"});
    cups.reply(c.tool, c.first_arg, {.delay = 30s, .ignore_term = true});
    ::setenv("TMPDIR", (tmp_ / "raw").c_str(), 1);
    std::filesystem::create_directories(tmp_ / "raw");

    const auto started = std::chrono::steady_clock::now();
    auto result = c.run();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.text);
    // 1 s deadline plus 300 ms grace. A shorter time would mean SIGKILL was sent without waiting
    // for SIGTERM to take effect.
    EXPECT_GE(took, 1300ms) << c.text;  // the deadline, then the kill grace
    EXPECT_LT(took, 5s) << c.text;
    const auto calls = cups.calls();
    ASSERT_FALSE(calls.empty()) << c.text;
    // The hung tool is the last one started, since nothing runs after a timeout, so the last call
    // holds the process group to check.
    EXPECT_FALSE(process_group_alive(calls.back().pid)) << c.text;
    for (const auto& left : std::filesystem::directory_iterator(tmp_ / "raw")) {
      EXPECT_FALSE(left.path().filename().string().starts_with("raw_print_"))
          << c.text << ": " << left.path();
    }
  }
}

TEST_F(PrinterTest, AStopEndsAHungLpSoonAndASlowOneIsSaidOnce) {
  using namespace std::chrono_literals;
  LogCapture log("queue");
  write_file(tmp_ / "a.pdf", "%PDF");

  // Slow, then done: one WARN with the printer, and the job succeeds.
  cups_.reply("lp", {.delay = 600ms});
  // The 600 ms run passes the 200 ms slow mark once. Comparing the whole list of lines proves the
  // warning is not repeated during the remaining wait.
  EXPECT_TRUE(printer::print_pdf("Zebra ZD420", tmp_ / "a.pdf", {.lp_slow = 200ms}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN lp на принтер 'Zebra ZD420' не завершён "
                                                   "за 200 ms: очередь ждёт ответа CUPS"}));

  // Hung, and the agent stops: ended after the stop's grace, not at the deadline.
  cups_.reply("lp", {.delay = 30s});
  std::stop_source stopping;
  const std::size_t calls_before = cups_.calls().size();
  // Waits until lp has recorded its call, so the stop meets a running tool and not one yet to
  // start. If that never happens, the stop is still requested after 20 s. The thread is declared
  // after the objects it refers to, so it is joined before they go away.
  std::jthread stopper([&] {
    (void)wait_until([&] { return cups_.calls().size() > calls_before; }, 20s);
    stopping.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = printer::print_raw("Zebra", "x", {.stop = stopping.get_token()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "lp (raw) interrupted: the agent is stopping");
  // Far below the 30 s delay, so the tool was ended early and not waited for.
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(process_group_alive(cups_.calls().back().pid));
  std::filesystem::remove(tmp_ / "a.pdf");
  EXPECT_TRUE(tmp_is_empty());
}

// Nothing of the caller's reaches a child but its standard streams: not a listening socket, not
// a pipe, not a file, whether or not they were opened close-on-exec.
TEST_F(PrinterTest, ChildrenInheritOnlyTheirStandardStreams) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without the flag
  // Plain pipe() sets no close-on-exec flag, nor does the open() below, so exec alone would leave
  // these descriptors open in the child.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int file = ::open((tmp_ / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(listener, 0);
  ASSERT_GE(file, 0);

  write_file(tmp_ / "a.pdf", "%PDF");
  ASSERT_TRUE(printer::list_printers());
  ASSERT_TRUE(printer::print_pdf("P", tmp_ / "a.pdf"));
  ASSERT_TRUE(printer::print_raw("P", "x"));
  const auto calls = cups_.calls();
  // Listing makes two calls, -e and -d, and each print makes one.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    for (const auto& [fd, target] : call.fds) {
      if (fd <= 2) continue;
      // The shell's own copy of its script is all it may hold besides.
      EXPECT_EQ(target, (cups_.bin() / call.argv[0]).string()) << call.argv[0] << " fd " << fd;
    }
    // Guards the other direction: the standard streams must be open in the child, not closed along
    // with the rest.
    EXPECT_TRUE(call.fds.contains(0) && call.fds.contains(1) && call.fds.contains(2));
  }
  ::close(listener);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(file);
}
