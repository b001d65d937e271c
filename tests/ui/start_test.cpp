// Starting the window program where it cannot show a window.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int code = -1;
  std::string err;
};

// Runs the program with only `env` as its environment and collects stderr.
Outcome RunWith(std::vector<std::string> env) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUORVEL_EXE), nullptr};
    execve(QUORVEL_EXE, argv, envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  Outcome o;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) o.err.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

TEST(Start, WithoutADisplayTheProgramSaysSoInOneLineAndExitsOne) {
  const std::string home = std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
  const struct {
    std::vector<std::string> env;
    std::string reason;
  } cases[] = {
      {{home}, "no display (DISPLAY and WAYLAND_DISPLAY are not set)"},
      {{home, "DISPLAY=:7913"}, "cannot connect to the display (DISPLAY=:7913)"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunWith(c.env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "quorvel: cannot open the window: " + c.reason +
                         " (quorvel-paint paints pictures without one)\n");
  }
}

}  // namespace
