// The account as tests see it, in the two parts the program is given: a
// session signed in or out at the test's word, and a document store that
// records every request and fails, refuses, loses answers or holds writes at
// the test's word. Both are safe to use from several threads; scripts and
// hooks are called without the fake's lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/documents.h"
#include "cloud/session.h"

namespace pelvu::test {

class FakeSession final : public AccountSession {
 public:
  // Signed in as "uid-1" unless told otherwise.
  FakeSession() = default;
  explicit FakeSession(bool signedIn, std::string uid = "uid-1")
      : signedIn_(signedIn), uid_(std::move(uid)) {}

  RestoreResult Restore() override {
    std::function<RestoreResult()> script;
    RestoreResult answer;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++restores_;
      script = restoreScript_;
      answer = restoreAnswer_;
    }
    return script ? script() : answer;
  }
  // Signs in as the account set by setUID, keeping the address given.
  Result<void> SignIn(const std::string& email, const std::string&) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (signInRefusal_) return *signInRefusal_;
    signedIn_ = true;
    email_ = email;
    return {};
  }
  void SignOut() override {
    std::lock_guard<std::mutex> lk(mu_);
    signedIn_ = false;
    email_.clear();
  }
  bool SignedIn() const override {
    std::lock_guard<std::mutex> lk(mu_);
    ++signedInQueries_;
    return signedIn_;
  }
  std::string Uid() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return signedIn_ ? uid_ : std::string();
  }
  std::string Email() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return email_;
  }
  // "token-<uid>" while signed in, "-<n>" appended after n refusals.
  Result<std::string> token() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!signedIn_) return Error{ErrorCode::SignInRequired, "oturum yok"};
    return currentTokenLocked();
  }
  void tokenRefused(const std::string& idToken) override {
    std::lock_guard<std::mutex> lk(mu_);
    refusedTokens_.push_back(idToken);
  }

  // --- test controls ---
  void setSignedIn(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    signedIn_ = on;
  }
  // The account signed in now, or by the next sign-in.
  void setUID(std::string uid) {
    std::lock_guard<std::mutex> lk(mu_);
    uid_ = std::move(uid);
  }
  void setEmail(std::string email) {
    std::lock_guard<std::mutex> lk(mu_);
    email_ = std::move(email);
  }
  // Sign-ins fail with this account answer; nothing lets them succeed again.
  void refuseSignIn(std::optional<Error> refusal) {
    std::lock_guard<std::mutex> lk(mu_);
    signInRefusal_ = std::move(refusal);
  }
  // What Restore answers (at first: no stored session).
  void answerRestore(RestoreResult r) {
    std::lock_guard<std::mutex> lk(mu_);
    restoreAnswer_ = std::move(r);
  }
  // When set, answers Restore instead.
  void scriptRestore(std::function<RestoreResult()> script) {
    std::lock_guard<std::mutex> lk(mu_);
    restoreScript_ = std::move(script);
  }
  // How often SignedIn and Restore were asked.
  int signedInQueries() const {
    std::lock_guard<std::mutex> lk(mu_);
    return signedInQueries_;
  }
  int restores() const {
    std::lock_guard<std::mutex> lk(mu_);
    return restores_;
  }
  // The tokens the document store said were refused, in order.
  std::vector<std::string> refusedTokens() const {
    std::lock_guard<std::mutex> lk(mu_);
    return refusedTokens_;
  }

 private:
  std::string currentTokenLocked() const {
    std::string t = "token-" + uid_;
    if (!refusedTokens_.empty()) t += "-" + std::to_string(refusedTokens_.size());
    return t;
  }

  mutable std::mutex mu_;
  bool signedIn_ = true;
  std::string uid_ = "uid-1";
  std::string email_;
  std::optional<Error> signInRefusal_;
  RestoreResult restoreAnswer_;
  std::function<RestoreResult()> restoreScript_;
  int restores_ = 0;
  mutable int signedInQueries_ = 0;
  std::vector<std::string> refusedTokens_;
};

class FakeDocuments final : public DocumentStore {
 public:
  struct Call {
    DocPath path;
    Value fields;
    bool ok = false;
    std::string id;  // the document id asked for ("" when the store chose one)
  };
  using CreateScript =
      std::function<Result<Creation>(const DocPath&, const std::string&, const Value&)>;

  // The documents set for the collection's last segment ("printers"), after
  // the hook of that collection ran.
  Result<std::vector<Value>> ListDocuments(const DocPath& collection) override {
    const std::string name = collection.empty() ? std::string() : collection.back();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto it = beforeListing_.find(name); it != beforeListing_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lk(mu_);
    listed_.push_back(collection);
    if (auto it = listingFailures_.find(name); it != listingFailures_.end()) {
      return Error{ErrorCode::Failed, it->second};
    }
    return listings_[name];
  }
  Result<void> CreateDocument(const DocPath& collection, const Value& fields) override {
    return write(creates_, collection, fields);
  }
  Result<void> SetDocument(const DocPath& path, const Value& fields) override {
    return write(sets_, path, fields);
  }
  // Like the store: a second create of the same id is "already there"; only
  // the first one is recorded as a document in creates().
  Result<Creation> CreateDocumentWithId(const DocPath& collection, const std::string& id,
                                        const Value& fields) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (createScript_) {
      CreateScript script = createScript_;
      ++attempts_;
      lk.unlock();
      return script(collection, id, fields);
    }
    ++entered_;
    cv_.wait(lk, [this] { return gateOpen_; });
    bool fail = failures_ > 0;
    if (fail) --failures_;
    ++attempts_;
    if (fail) {
      creates_.push_back(Call{collection, fields, false, id});
      return Error{ErrorCode::Failed, failureText_};
    }
    if (!refusedBody_.empty() && str(fields, "body") == refusedBody_) {
      creates_.push_back(Call{collection, fields, false, id});
      return Error{ErrorCode::Refused, "Firestore yazma hatası 400 INVALID_ARGUMENT: bad field"};
    }
    DocPath full = collection;
    full.push_back(id);
    if (!ids_.insert(full).second) return Creation::AlreadyThere;
    creates_.push_back(Call{collection, fields, true, id});
    if (loseAnswers_ > 0) {
      --loseAnswers_;
      return Error{ErrorCode::Failed, "bağlantı koptu"};
    }
    return Creation::Created;
  }

  // --- test controls: listings ---
  void setListing(const std::string& collection, std::vector<Value> docs) {
    std::lock_guard<std::mutex> lk(mu_);
    listings_[collection] = std::move(docs);
  }
  // Listings of the collection fail with this text ("" lets them succeed).
  void failListing(const std::string& collection, std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    if (text.empty()) {
      listingFailures_.erase(collection);
    } else {
      listingFailures_[collection] = std::move(text);
    }
  }
  // Runs before each listing of the collection (a test holds it there); an
  // empty function removes the hook.
  void beforeListing(const std::string& collection, std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    if (hook) {
      beforeListing_[collection] = std::move(hook);
    } else {
      beforeListing_.erase(collection);
    }
  }
  // The collections listed so far, in order.
  std::vector<DocPath> listed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return listed_;
  }
  void clearListed() {
    std::lock_guard<std::mutex> lk(mu_);
    listed_.clear();
  }

  // --- test controls: writes ---
  // The next n writes (creates and sets alike) fail with this text.
  void failNext(int n, std::string text = "boom") {
    std::lock_guard<std::mutex> lk(mu_);
    failures_ = n;
    failureText_ = std::move(text);
  }
  // While closed, writes wait at the gate (they are counted as entered first).
  void closeGate() {
    std::lock_guard<std::mutex> lk(mu_);
    gateOpen_ = false;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  // Creates of events with this body are refused for good ("" for none).
  void refuseBody(std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    refusedBody_ = std::move(body);
  }
  // The next n creates are stored, then answered with an error.
  void loseAnswers(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    loseAnswers_ = n;
  }
  // When set, answers every create with an id instead of the store above
  // (a test's own store); still counted in attempts().
  void scriptCreateWithID(CreateScript script) {
    std::lock_guard<std::mutex> lk(mu_);
    createScript_ = std::move(script);
  }
  // Create attempts so far, failed ones included.
  int attempts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return attempts_;
  }
  int entered() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entered_;
  }
  std::vector<Call> creates() const {
    std::lock_guard<std::mutex> lk(mu_);
    return creates_;
  }
  // The documents stored by creates, in order (failed attempts left out).
  std::vector<Call> documents() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Call> out;
    for (const auto& c : creates_) {
      if (c.ok) out.push_back(c);
    }
    return out;
  }
  std::vector<Call> sets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sets_;
  }

 private:
  Result<void> write(std::vector<Call>& log, const DocPath& path, const Value& fields) {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.wait(lk, [this] { return gateOpen_; });
    bool fail = failures_ > 0;
    if (fail) --failures_;
    log.push_back(Call{path, fields, !fail, {}});
    if (fail) return Error{ErrorCode::Failed, failureText_};
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Value>> listings_;
  std::map<std::string, std::string> listingFailures_;
  std::map<std::string, std::function<void()>> beforeListing_;
  std::vector<DocPath> listed_;
  int failures_ = 0;
  std::string failureText_ = "boom";
  int loseAnswers_ = 0;
  std::string refusedBody_;
  CreateScript createScript_;
  int attempts_ = 0;
  std::set<DocPath> ids_;
  bool gateOpen_ = true;
  int entered_ = 0;
  std::vector<Call> creates_;
  std::vector<Call> sets_;
};

}  // namespace pelvu::test
