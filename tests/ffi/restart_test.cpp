// A handle over sealed file stores, stopped and closed, then a new process
// on the same roots and key: everything durable comes back.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the helper in its own process and returns its report.
std::map<std::string, std::string> run_helper(const char* phase, const fs::path& root) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string mls = (root / "mls").string(), state = (root / "state").string();
  pid_t child = fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(KESTRANE_RESTART_HELPER, KESTRANE_RESTART_HELPER, phase, mls.c_str(), state.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << phase << " exited with " << status;
  std::map<std::string, std::string> report;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  return report;
}

TEST(Restart, ANewProcessComesBackWithEverythingDurable) {
  const kestrane::testing::ScratchDir scratch("kestrane-restart-test");
  const fs::path& root = scratch.path();
  const auto first = run_helper("first", root);
  const auto again = run_helper("again", root);
  for (const char* family : {"address", "key_packages", "sessions", "blocked", "outbox", "pending", "telemetry_batches"}) {
    SCOPED_TRACE(family);
    ASSERT_TRUE(first.contains(family));
    EXPECT_FALSE(first.at(family).empty());
    EXPECT_EQ(again.contains(family) ? again.at(family) : "<missing>", first.at(family));
  }
  EXPECT_EQ(first.at("address").size(), 44u);
  // Seen live in the first launch and written when it stopped; the second
  // launch knows it only from the restore.
  EXPECT_EQ(first.at("seen"), "yes");
  EXPECT_EQ(again.contains("seen") ? again.at("seen") : "<missing>", "yes");
  // The clock never goes back: the second launch resumes at least where the first stopped.
  ASSERT_TRUE(first.contains("lamport") && again.contains("lamport"));
  EXPECT_GE(std::stoull(first.at("lamport")), 100u);
  EXPECT_GE(std::stoull(again.at("lamport")), std::stoull(first.at("lamport")));
}

}  // namespace
