/*
 * Runs a child through fork and exec with its output and error on pipes, and finds a free loopback
 * port. When a pipe or the fork fails, pid_ stays at -1 and the other methods do nothing. Both
 * wait and ended can reap the child; whichever does so first drains the pipes, stores the result
 * and sets done_. After that no signal is sent, since the system may have given the pid to another
 * process.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pelvu::test {

namespace {

// Reads what is left in the pipes of a child that has ended.
void drainPipes(int outFd, int errFd, ProcessResult& result) {
  char buf[4096];
  for (int fd : {outFd, errFd}) {
    // A grandchild may still hold a write end, so a blocking read could wait long after the
    // child's end.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      (fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env) {
  int out[2], err[2];
  if (pipe(out) != 0) return;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    close(out[0]);
    close(err[0]);
    // Nothing else of this process is handed on: an inherited listening
    // socket would keep its address taken after the parent closed it, and
    // another child's pipe would stay open past that child's end.
    close_range(3, ~0U, 0);
    // The child leads a group of its own, so kill can reach its descendants too through the
    // negative pid.
    setpgid(0, 0);
    for (const auto& [k, v] : env) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when exec fails; _exit skips the exit handlers and buffered output that fork copied
    // from the parent.
    _exit(127);
  }
  // While the parent held the write ends, the pipes could not report their end.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0 && !done_) {
    kill();
    wait(std::chrono::seconds(5));
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Process::kill() {
  if (pid_ > 0 && !done_) ::kill(-pid_, SIGKILL);
}

void Process::signal(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || done_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (int round = 0; round < 1'000'000; ++round) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // Reading during the wait keeps a talkative child from blocking on a full pipe; the 20 ms
    // limit lets the checks below run when it is silent.
    poll(fds, 2, 20);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
      }
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      drainPipes(outFd_, errFd_, result_);
      done_ = true;
      // A child ended by a signal gives -1 as well, whoever sent it.
      result_.exitCode = (WIFEXITED(status) && !killed) ? WEXITSTATUS(status) : -1;
      return result_;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      killed = true;
    }
  }
  return result_;
}

bool Process::ended() {
  if (pid_ <= 0 || done_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  drainPipes(outFd_, errFd_, result_);
  done_ = true;
  result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then tells which port it took.
  a.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace pelvu::test
