/*
 * Runs the system's vsftpd on port 990 of a loopback address, with a login "bblp" that exists only
 * inside the server's mount namespace. The constructor makes the served folder, so putFile works
 * before Start. Start writes the certificate, account files and configuration, then has a shell
 * lay the account files over /etc and become vsftpd. Everything is kept in one temporary folder,
 * which outlives Stop, so log() can still be read after a failure.
 */
#include "peers/vsftpd_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "peers/test_cert.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu::peers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr int kPort = 990;
constexpr int kBblpId = 4990;

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode is set. The mode replaces whatever the umask gave.
void writeText(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// Unlike a probe with SO_REUSEADDR, this also takes an address for busy while old connections
// linger on it. Text that is no IPv4 address gives false without a bind.
bool canBind(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  const bool ok = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Completes only a TCP connect, so true means that vsftpd listens, not that TLS or the login
// works.
bool accepts(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A loopback address whose port 990 is free, away from the fixed ones other
// stand-ins use; the start point depends on the process so that parallel
// runs rarely probe the same addresses.
std::optional<std::string> freeAddress() {
  const int start = static_cast<int>(::getpid() % 200);
  for (int i = 0; i < 200; ++i) {
    const std::string a = "127.0.99." + std::to_string(20 + (start + i) % 200);
    if (canBind(a)) return a;
  }
  return std::nullopt;
}

// Inside single quotes the shell treats everything as plain text except the quote itself, which
// must be closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// proc is declared after dir and so is destroyed first: the folder is not removed under a running
// server.
struct VsftpdPeer::Impl {
  VsftpdPeerOptions opts;
  test::TempDir dir;
  fs::path root;
  std::unique_ptr<test::Process> proc;
};

VsftpdPeer::VsftpdPeer(VsftpdPeerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->root = impl_->dir.path() / "root";
  fs::create_directories(impl_->root / "cache");
  // The server reads as bblp, not as the user who made these folders, so every level down to cache
  // must be open to others.
  fs::permissions(impl_->dir.path(), fs::perms(0755));
  fs::permissions(impl_->root, fs::perms(0755));
  fs::permissions(impl_->root / "cache", fs::perms(0755));
}

VsftpdPeer::~VsftpdPeer() { Stop(); }

// Checks for root first, as neither the port nor the mounts work without it. An empty result means
// Start may go ahead.
std::string VsftpdPeer::unavailableReason() {
  if (::geteuid() != 0) return "vsftpd needs root (port 990 and a private mount namespace)";
  if (::access(kVsftpd, X_OK) != 0) return "vsftpd is not installed (scripts/deps installs it)";
  if (::access(kUnshare, X_OK) != 0) return "unshare is not installed";
  return "";
}

Result<void> VsftpdPeer::Start() {
  if (std::string why = unavailableReason(); !why.empty()) return Error{ErrorCode::Failed, why};
  Impl& m = *impl_;
  if (m.opts.address.empty()) {
    auto a = freeAddress();
    if (!a) return Error{ErrorCode::Failed, "no free loopback address with port 990"};
    // Kept in the options, so address() reports it and a later Start goes back to the same
    // address.
    m.opts.address = *a;
  }
  const fs::path d = m.dir.path();
  // RSA in both cases, since the configuration below offers the certificate through vsftpd's RSA
  // settings. A serial gives the same certificate as that printer's other services in this
  // process.
  const TestCert cert = m.opts.serial.empty() ? makeSelfSignedCert("printer", true)
                                              : printerCert(m.opts.serial, true);
  if (cert.certPem.empty()) return Error{ErrorCode::Failed, "certificate"};
  writeText(d / "cert.pem", cert.certPem, fs::perms(0600));
  writeText(d / "key.pem", cert.keyPem, fs::perms(0600));
  fs::create_directories(d / "empty");
  fs::permissions(d / "empty", fs::perms(0755));

  // The system's own users plus bblp, seen only inside the server's namespace.
  test::Process hasher(
      {"sh", "-c", "printf '%s' " + shQuote(m.opts.accessCode) + " | openssl passwd -6 -stdin"});
  // printf '%s' adds no newline to the code. The pipeline's exit status is that of openssl, its
  // last command.
  const test::ProcessResult h = hasher.wait(std::chrono::seconds(20));
  std::string pwHash = h.out;
  while (!pwHash.empty() && (pwHash.back() == '\n' || pwHash.back() == '\r')) pwHash.pop_back();
  // An empty hash counts as a failure too: an empty password field in shadow would mean an account
  // without a password.
  if (h.exitCode != 0 || pwHash.empty())
    return Error{ErrorCode::Failed, "openssl passwd failed: " + h.err};
  // The "x" sends the password lookup to the shadow copy below, so both files must name bblp.
  // Keeping the system's own entries leaves the accounts that vsftpd itself uses in place.
  writeText(d / "passwd",
            test::readFile("/etc/passwd") + "bblp:x:" + std::to_string(kBblpId) + ":" +
                std::to_string(kBblpId) + "::" + m.root.string() + ":/bin/sh\n",
            fs::perms(0644));
  writeText(d / "shadow",
            test::readFile("/etc/shadow") + "bblp:" + pwHash + ":19000:0:99999:7:::\n",
            fs::perms(0600));

  writeText(d / "openssl.cnf",
            "openssl_conf = openssl_init\n"
            "[openssl_init]\nssl_conf = ssl_sect\n"
            "[ssl_sect]\nsystem_default = system_default_sect\n"
            "[system_default_sect]\nMaxProtocol = TLSv1.2\n",
            fs::perms(0644));

  std::ostringstream conf;
  // background=NO keeps vsftpd in the foreground, so the process started below is the server
  // itself. The chroot makes a client's "/cache/a" mean root/cache/a, the file putFile wrote.
  // require_ssl_reuse turns away data connections that do not resume the control connection's TLS
  // session, and log_ftp_protocol puts the commands in the log.
  conf << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
       << "listen_address=" << m.opts.address << "\nlisten_port=" << kPort << "\n"
       << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
       << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
       << "local_root=" << m.root.string() << "\n"
       << "secure_chroot_dir=" << (d / "empty").string() << "\n"
       << "pam_service_name=vsftpd\nseccomp_sandbox=NO\n"
       << "pasv_enable=YES\nport_enable=NO\n"
       << "ssl_enable=YES\nimplicit_ssl=YES\n"
       << "rsa_cert_file=" << (d / "cert.pem").string() << "\n"
       << "rsa_private_key_file=" << (d / "key.pem").string() << "\n"
       << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
       << "require_ssl_reuse=YES\nssl_ciphers=HIGH\n"
       << "xferlog_enable=YES\nvsftpd_log_file=" << (d / "vsftpd.log").string() << "\n"
       << "log_ftp_protocol=YES\n";
  writeText(d / "vsftpd.conf", conf.str(), fs::perms(0600));

  // vsftpd writes its start-up errors to file descriptor 0.
  const std::string script = "mount --bind " + shQuote((d / "passwd").string()) +
                             " /etc/passwd && mount --bind " + shQuote((d / "shadow").string()) +
                             " /etc/shadow && exec " + kVsftpd + " " +
                             shQuote((d / "vsftpd.conf").string()) + " 0<>" +
                             shQuote((d / "stderr.log").string()) + " 2>&0";
  // Private propagation keeps the bind mounts from reaching the host's /etc, and they vanish with
  // the namespace. The commands are joined with &&, so a failed mount means no server starts. exec
  // replaces the shell, so killing this process kills vsftpd. 0<> opens the file for writing as
  // well as reading, which descriptor 0 needs here.
  m.proc = std::make_unique<test::Process>(
      std::vector<std::string>{kUnshare, "-m", "--propagation", "private", "sh", "-c", script},
      std::map<std::string, std::optional<std::string>>{
          {"OPENSSL_CONF", (d / "openssl.cnf").string()}});
  if (!m.proc->started()) return Error{ErrorCode::Failed, "vsftpd did not start"};
  const std::string address = m.opts.address;
  // Stop runs before log() is read, so the error holds all that the server wrote. The same call
  // lets a later Start begin without an old process.
  if (!test::waitUntil([&address] { return accepts(address); }, std::chrono::seconds(10))) {
    Stop();
    return Error{ErrorCode::Failed, "vsftpd does not listen: " + log()};
  }
  return {};
}

// Dropping proc makes a second call harmless, such as the destructor's after an explicit Stop.
// Files in root stay and are served again after another Start.
void VsftpdPeer::Stop() {
  if (impl_->proc) {
    impl_->proc->kill();
    (void)impl_->proc->wait(std::chrono::seconds(5));
    impl_->proc.reset();
  }
}

const std::string& VsftpdPeer::address() const { return impl_->opts.address; }
const fs::path& VsftpdPeer::root() const { return impl_->root; }

void VsftpdPeer::putFile(const std::string& path, const std::string& content) {
  // Joining an absolute path would discard root and write to the real "/cache/a"; relative_path
  // drops the leading slash, giving root/cache/a.
  const fs::path p = impl_->root / fs::path(path).relative_path();
  fs::create_directories(p.parent_path());
  // Writes straight into the served folder, so a running server sees the file without a restart.
  // Mode 0644 lets bblp read it.
  writeText(p, content, fs::perms(0644));
}

// Start-up errors come first, then vsftpd's own log of commands and transfers.
std::string VsftpdPeer::log() const {
  return test::readFile(impl_->dir.path() / "stderr.log") +
         test::readFile(impl_->dir.path() / "vsftpd.log");
}

}  // namespace pelvu::peers
