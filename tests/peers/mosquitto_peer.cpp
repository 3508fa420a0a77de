/*
 * Runs a real mosquitto broker as a child process, set up from files in a temporary folder. Start
 * goes through prepare, which chooses the address and writes certificate, password file and
 * configuration once, and then launch, which starts the process and waits for its port. Stop ends
 * only the process, so Restart can launch again with the same address, key and password. The
 * counting methods keep no state of their own: they read the broker's log afresh on each call.
 */
#include "peers/mosquitto_peer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "peers/test_cert.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu::peers {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Binds without listening and lets go on return, so a true result reserves nothing. reuse_address
// keeps old connections in TIME_WAIT from making the port look taken.
bool canBind(const std::string& addr, std::uint16_t port) {
  boost::asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (ec) return false;
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(tcp::endpoint(boost::asio::ip::make_address(addr, ec), port), ec);
  return !ec;
}

// A bare TCP connect, closed at once with no TLS or MQTT, so it shows that the listener is up and
// nothing about the certificate or login.
bool accepts(const std::string& addr, std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::make_address(addr, ec), port), ec);
  return !ec;
}

// The list ends with nullptr and the first executable entry wins. The result points into the
// caller's static array and stays valid; nullptr means none was found.
const char* findProgram(const char* const* candidates) {
  for (const char* const* c = candidates; *c; ++c) {
    if (::access(*c, X_OK) == 0) return *c;
  }
  return nullptr;
}

const char* mosquittoBin() {
  static const char* const c[] = {"/usr/sbin/mosquitto", "/usr/bin/mosquitto",
                                  "/usr/local/sbin/mosquitto", nullptr};
  return findProgram(c);
}
const char* passwdBin() {
  static const char* const c[] = {"/usr/bin/mosquitto_passwd", "/usr/local/bin/mosquitto_passwd",
                                  nullptr};
  return findProgram(c);
}
const char* opensslBin() {
  static const char* const c[] = {"/usr/bin/openssl", "/usr/local/bin/openssl", nullptr};
  return findProgram(c);
}

}  // namespace

// Each line names the section that holds the next one, down to system_default, which OpenSSL
// applies to every TLS context the process creates.
std::string tls12OpensslConf() {
  return "openssl_conf = default_conf\n"
         "[default_conf]\nssl_conf = ssl_sect\n"
         "[ssl_sect]\nsystem_default = system_default_sect\n"
         "[system_default_sect]\nMaxProtocol = TLSv1.2\n";
}

std::string freeLoopbackAddress(std::uint16_t port) {
  static std::atomic<unsigned> counter{0};
  const unsigned pid = static_cast<unsigned>(::getpid());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const unsigned n = pid * 7 + counter++;
    const std::string addr =
        "127.0." + std::to_string(40 + n % 200) + "." + std::to_string(2 + (n / 200) % 250);
    if (canBind(addr, port)) return addr;
  }
  // Reached after 64 taken addresses and returned without a probe, so the broker's start decides
  // whether it works.
  return "127.0.0.5";
}

MosquittoPeer::MosquittoPeer(MosquittoOptions o) : o_(std::move(o)) {}

MosquittoPeer::~MosquittoPeer() { Stop(); }

std::string MosquittoPeer::unavailable() {
  if (!mosquittoBin()) return "mosquitto is not installed (scripts/deps installs it)";
  if (!passwdBin()) return "mosquitto_passwd is not installed";
  if (!opensslBin()) return "openssl is not installed";
  return "";
}

// Empty until prepare has made the folder. Stop keeps the folder, so the log can still be read
// afterwards.
fs::path MosquittoPeer::logFile() const {
  return dir_ ? dir_->path() / "mosquitto.log" : fs::path();
}

int MosquittoPeer::publishesTo(const std::string& topic, const std::string& clientPrefix) const {
  const std::string log = dir_ ? test::readFile(dir_->path() / "mosquitto.log") : "";
  // Only the front of the identifier is fixed: "app1" also matches "app12". The topic is searched
  // with its quotes, so 'a/b' does not match 'a/b/c'.
  const std::string from = "Received PUBLISH from " + clientPrefix;
  const std::string to = "'" + topic + "'";
  int n = 0;
  std::size_t at = 0;
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const auto line = log.find(from, at);
    if (line == std::string::npos) break;
    const auto end = log.find('\n', line);
    // Both parts must be on the same log line, and the search goes on from that line's end, so a
    // line counts at most once. A last line without its newline still counts if the topic is
    // already there.
    if (log.substr(line, end - line).find(to) != std::string::npos) ++n;
    if (end == std::string::npos) break;
    at = end;
  }
  return n;
}

// A total of all connects in the log, not of clients connected now; it does not fall when one
// leaves.
int MosquittoPeer::clientsConnected() const {
  const std::string log = dir_ ? test::readFile(dir_->path() / "mosquitto.log") : "";
  int n = 0;
  for (auto at = log.find("New client connected"); at != std::string::npos;
       at = log.find("New client connected", at + 1)) {
    ++n;
  }
  return n;
}

Result<void> MosquittoPeer::prepare() {
  if (prepared_) return {};
  if (auto why = unavailable(); !why.empty()) return Error{ErrorCode::Failed, why};
  // Stored in the options, so address() and uri() report the choice and every later launch uses it
  // again.
  if (o_.address.empty()) o_.address = freeLoopbackAddress(o_.port);
  dir_ = std::make_unique<test::TempDir>();
  const fs::path d = dir_->path();

  const std::string cn = o_.certName.empty() ? o_.serial : o_.certName;
  const TestCert cert = o_.freshKey ? makeSelfSignedCert(cn, o_.rsa) : printerCert(cn, o_.rsa);
  if (cert.certPem.empty()) return Error{ErrorCode::Failed, "openssl: no certificate"};
  test::writeFile(d / "cert.pem", cert.certPem);
  test::writeFile(d / "key.pem", cert.keyPem);

  // Without -c, mosquitto_passwd updates a file that must already exist, hence the empty one. -b
  // takes the password from the command line instead of prompting.
  test::writeFile(d / "passwd", "");
  auto pw = test::runProcess({passwdBin(), "-b", (d / "passwd").string(), "bblp", o_.accessCode},
                             {}, std::chrono::seconds(20));
  if (pw.exitCode != 0) return Error{ErrorCode::Failed, "mosquitto_passwd: " + pw.err + pw.out};

  test::writeFile(d / "openssl.cnf", tls12OpensslConf());
  std::string conf;
  if (::geteuid() == 0) conf += "user root\n";  // keep access to the private folder
  // Order matters: certfile, keyfile and max_connections belong to the listener line above them.
  // log_type all is what puts the connect and PUBLISH lines in the log that clientsConnected and
  // publishesTo search.
  conf +=
      "per_listener_settings false\n"
      "allow_anonymous false\n"
      "persistence false\n"
      "password_file " +
      (d / "passwd").string() +
      "\n"
      "log_dest file " +
      (d / "mosquitto.log").string() +
      "\n"
      "log_type all\n"
      "listener " +
      std::to_string(o_.port) + " " + o_.address +
      "\n"
      "certfile " +
      (d / "cert.pem").string() +
      "\n"
      "keyfile " +
      (d / "key.pem").string() +
      "\n"
      "max_connections -1\n";
  test::writeFile(d / "mosquitto.conf", conf);
  // Set only after every file is written, so a Start that failed part-way makes the whole folder
  // anew next time.
  prepared_ = true;
  return {};
}

Result<void> MosquittoPeer::launch() {
  const fs::path d = dir_->path();
  proc_ = std::make_unique<test::Process>(
      std::vector<std::string>{mosquittoBin(), "-c", (d / "mosquitto.conf").string()},
      std::map<std::string, std::optional<std::string>>{
          {"OPENSSL_CONF", (d / "openssl.cnf").string()}});
  if (!proc_->started()) return Error{ErrorCode::Failed, "mosquitto did not start"};
  const bool up =
      test::waitUntil([&] { return accepts(o_.address, o_.port); }, std::chrono::seconds(10));
  // The broker's own log holds the reason, such as a refused certificate, so it becomes part of
  // the error.
  if (!up) {
    proc_->kill();
    return Error{ErrorCode::Failed, "mosquitto does not listen on " + o_.address + ":" +
                                        std::to_string(o_.port) + ": " +
                                        test::readFile(d / "mosquitto.log")};
  }
  return {};
}

Result<void> MosquittoPeer::Start() {
  if (auto st = prepare(); !st) return st;
  return launch();
}

// Waits up to 5 seconds for the killed process before dropping it. Without a running broker it
// does nothing.
void MosquittoPeer::Stop() {
  if (proc_) {
    proc_->kill();
    (void)proc_->wait(std::chrono::seconds(5));
    proc_.reset();
  }
}

Result<void> MosquittoPeer::Restart() {
  Stop();
  if (!prepared_) return Start();
  // The address is free again once the old listener is gone.
  test::waitUntil([&] { return canBind(o_.address, o_.port); }, std::chrono::seconds(10));
  // The wait's result is not checked: if the port is still taken after 10 seconds, the launch goes
  // ahead and its own error reports it.
  return launch();
}

}  // namespace pelvu::peers
