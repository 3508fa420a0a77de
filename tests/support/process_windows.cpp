/*
 * Runs a child through CreateProcessW with its output and error on pipes, and finds a free
 * loopback port. The constructor builds the command line and the environment block, starts the
 * process and gives each pipe a thread that appends to result_. win_ stays null when a pipe or the
 * process cannot be created, and the other methods then do nothing. The threads write without a
 * lock, so wait joins both before it hands out result_; done_ keeps later calls from joining or
 * terminating again.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cwchar>
#include <thread>

#include "support/process.h"

namespace pelvu::test {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call measures the length in wide characters and the second converts; with the size
  // given, no terminator is counted.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted the way the C runtime splits a command line again.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Before an inner quote the backslashes are doubled and one more escapes the quote: \"
      // becomes \\\".
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      // Before other characters backslashes are literal, so C:\my dir keeps its single one.
      cmd.append(slashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

// The parent's environment with the changes applied, as a block for
// CreateProcessW.
std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      const std::wstring entry = p;
      // The search starts at 1 because Windows keeps entries such as =C:=C:\dir, whose names begin
      // with an equals sign.
      const std::size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[widen(k)] = widen(*v);
    } else {
      vars.erase(widen(k));
    }
  }
  std::wstring out;
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  // Each entry ends with a null and one more closes the block: A=1, null, B=2, null, null.
  out += L'\0';
  return out;
}

}  // namespace

struct Process::Win {
  PROCESS_INFORMATION pi{};
  std::thread outReader, errReader;
};

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) return;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &sa, 0)) return;
  if (!CreatePipe(&errRead, &errWrite, &sa, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return;
  }
  // Only the write ends are handed to the child.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  std::wstring block = environmentBlock(env);

  // Exactly these three handles are inherited.
  HANDLE handles[3] = {nul, outWrite, errWrite};
  SIZE_T size = 0;
  // This call is expected to fail; it reports how many bytes a list with one attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  // The size is that of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT and
  // makes the handle list count.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = outWrite;
  si.StartupInfo.hStdError = errWrite;
  si.lpAttributeList = attrs;
  auto w = std::make_unique<Win>();
  const BOOL ok =
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                     block.data(), nullptr, &si.StartupInfo, &w->pi);
  DeleteProcThreadAttributeList(attrs);
  // The parent's write ends must go, or the readers would not see the pipes end when the child
  // does.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return;
  }
  // The process handle is kept for wait and kill, and the destructor closes it.
  CloseHandle(w->pi.hThread);
  auto reader = [](HANDLE h, std::string* into) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
    CloseHandle(h);
  };
  // One thread per pipe, so a child that fills one pipe does not block while the parent reads the
  // other.
  w->outReader = std::thread(reader, outRead, &result_.out);
  w->errReader = std::thread(reader, errRead, &result_.err);
  win_ = std::move(w);
}

Process::~Process() {
  if (win_ && !done_) {
    kill();
    wait(std::chrono::seconds(5));
  }
  if (win_) {
    if (win_->outReader.joinable()) win_->outReader.join();
    if (win_->errReader.joinable()) win_->errReader.join();
    CloseHandle(win_->pi.hProcess);
  }
}

void Process::kill() {
  if (win_ && !done_) TerminateProcess(win_->pi.hProcess, 1);
}

ProcessResult Process::wait(std::chrono::milliseconds limit) {
  if (!win_ || done_) return result_;
  bool killed = false;
  if (WaitForSingleObject(win_->pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(win_->pi.hProcess, 1);
    // TerminateProcess returns before the process is gone, so its end is awaited for up to five
    // seconds.
    WaitForSingleObject(win_->pi.hProcess, 5000);
    killed = true;
  }
  // The pipes end with the child (and any child of its own that holds them).
  win_->outReader.join();
  win_->errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(win_->pi.hProcess, &code);
  done_ = true;
  // The -1 marks a child stopped at the limit here; one ended earlier through kill reports the
  // code 1 given there.
  result_.exitCode = killed ? -1 : static_cast<int>(code);
  return result_;
}

int freeLoopbackPort() {
  WSADATA wsa;
  // Sockets work only after WSAStartup, and each successful start is paired with the WSACleanup
  // below.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int port = 0;
  if (s != INVALID_SOCKET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the system picks a free one; a failed bind
    // leaves the result at 0.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int len = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    closesocket(s);
  }
  WSACleanup();
  return port;
}

}  // namespace pelvu::test
