// A stand-in for the identity and document services: a small HTTP/1.1 server
// on a loopback address that answers password sign-in, token refresh and the
// document list, create and patch requests in the local emulators' URL shapes,
// with faults that tests switch on at any time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/documents.h"
#include "cloud/endpoints.h"
#include "core/result.h"

namespace pelvu::peers {

struct PeerUser {
  std::string email;
  std::string password;
  std::string uid;
  bool disabled = false;
  // A refresh token that is valid from the start (for a demo that begins
  // signed in); empty for none.
  std::string refreshToken;
};

struct AccountPeerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::vector<PeerUser> users;
  std::string projectId;  // empty: the build's project id
};

// One request as received.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

class AccountPeer {
 public:
  explicit AccountPeer(AccountPeerOptions opts = {});
  ~AccountPeer();  // stops
  AccountPeer(const AccountPeer&) = delete;
  AccountPeer& operator=(const AccountPeer&) = delete;

  // Binds and starts serving on a thread of its own. Once per peer.
  Result<void> Start();
  void Stop();

  std::uint16_t port() const;
  std::string hostPort() const;  // "127.0.0.1:PORT" ("[::1]:PORT" for IPv6)
  std::string projectID() const;
  // The program's endpoints pointed at this stand-in (emulator shapes).
  Endpoints endpoints(const std::string& apiKey = "test-api-key") const;

  // ---- accounts and tokens
  void addUser(PeerUser u);
  // A refresh token for uid, as if the user had signed in before.
  std::string issueRefreshToken(const std::string& uid);
  // Refuses this refresh token from now on (INVALID_REFRESH_TOKEN).
  void refuseRefreshToken(const std::string& token);
  // Lifetime of ID tokens issued from now on, also sent as "expiresIn".
  void setTokenLifetime(std::chrono::seconds s);
  // Every ID token issued so far counts as expired.
  void expireIdTokens();
  // Replaces "expiresIn" / "expires_in" in answers with this JSON value; a
  // JSON null leaves the member out; nullopt restores the normal value.
  void setExpiresInOverride(std::optional<nlohmann::json> v);
  // Counts of answered sign-in and token-refresh requests (after faults).
  int signIns() const;
  int refreshes() const;
  // TCP connections accepted so far.
  int connections() const;

  // ---- faults (each applies to requests that arrive after the call)
  // The next `count` requests whose target contains `pathContains` (all when
  // empty) are answered with this status and body instead.
  void failNext(int status, std::string body, int count = 1, std::string pathContains = {},
                std::string contentType = "text/html; charset=utf-8");
  // The next `count` matching requests get no answer: the connection is closed.
  void dropNext(int count = 1, std::string pathContains = {});
  // The next `count` matching requests are carried out (a create stores its
  // document) and then get no answer: the connection is closed.
  void storeThenDropNext(int count = 1, std::string pathContains = {});
  // Every answer waits this long first.
  void setDelay(std::chrono::milliseconds d);
  void clearFaults();

  // ---- documents (stored in the REST interface's typed form)
  // Stores a document of plain values (encoded like the program's writes);
  // the id is `id`, else generated. Returns the id.
  std::string seedDocument(const DocPath& collection, const nlohmann::json& plainFields,
                           std::string id = {});
  // {"users/<uid>/printers": [{...plain fields...}, ...], ...}; a document's id
  // comes from its "_id" (removed) or "id" member, else it is generated.
  Result<void> seedJson(const nlohmann::json& seed);
  Result<void> seedFile(const std::filesystem::path& file);
  // Stored documents of one collection, ordered by id, each
  // {"name": "projects/P/databases/(default)/documents/...", "fields": {...}}.
  std::vector<nlohmann::json> documents(const DocPath& collection) const;
  std::optional<nlohmann::json> document(const DocPath& path) const;
  // Removes one document; false when there was none.
  bool deleteDocument(const DocPath& path);

  // ---- what arrived
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a users file: [{"email": ..., "password": ..., "uid": ...}, ...].
Result<std::vector<PeerUser>> loadPeerUsers(const std::filesystem::path& file);

}  // namespace pelvu::peers
