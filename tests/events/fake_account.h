// An account stand-in for the event hub's tests: records every write, can
// fail the next N writes, can hold writes at a gate, and is signed in or out
// at the test's word. Safe to use from several threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud/account.h"

namespace pelvu::test {

class FakeAccount final : public Account {
 public:
  struct Call {
    DocPath path;
    Value fields;
    bool ok = false;
    std::string id;  // the document id asked for ("" when the store chose one)
  };

  RestoreResult Restore() override { return SignedIn(); }
  Result<void> SignIn(const std::string&, const std::string&) override {
    setSignedIn(true);
    return {};
  }
  void SignOut() override { setSignedIn(false); }
  bool SignedIn() const override {
    std::lock_guard<std::mutex> lk(mu_);
    ++signedInQueries_;
    return signedIn_;
  }
  std::string UID() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return signedIn_ ? uid_ : std::string();
  }
  std::string Email() const override { return "user@example.com"; }

  Result<std::vector<Value>> ListDocuments(const DocPath&) override { return std::vector<Value>{}; }
  Result<void> CreateDocument(const DocPath& collection, const Value& fields) override {
    return write(creates_, collection, fields);
  }
  Result<void> SetDocument(const DocPath& path, const Value& fields) override {
    return write(sets_, path, fields);
  }
  // Like the store: a second create of the same id is "already there"; only
  // the first one is recorded as a document in creates().
  Result<bool> CreateDocumentWithID(const DocPath& collection, const std::string& id,
                                    const Value& fields) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.wait(lk, [this] { return gateOpen_; });
    bool fail = failures_ > 0;
    if (fail) --failures_;
    ++attempts_;
    if (fail) {
      creates_.push_back(Call{collection, fields, false, id});
      return Error{ErrorCode::Failed, "boom"};
    }
    if (!refusedBody_.empty() && str(fields, "body") == refusedBody_) {
      creates_.push_back(Call{collection, fields, false, id});
      return Error{ErrorCode::Refused, "Firestore yazma hatası 400 INVALID_ARGUMENT: bad field"};
    }
    DocPath full = collection;
    full.push_back(id);
    if (!ids_.insert(full).second) return false;
    creates_.push_back(Call{collection, fields, true, id});
    if (loseAnswers_ > 0) {
      --loseAnswers_;
      return Error{ErrorCode::Failed, "bağlantı koptu"};
    }
    return true;
  }

  // --- test controls ---
  void setSignedIn(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    signedIn_ = on;
  }
  // How often SignedIn was asked.
  int signedInQueries() const {
    std::lock_guard<std::mutex> lk(mu_);
    return signedInQueries_;
  }
  void setUID(std::string uid) {
    std::lock_guard<std::mutex> lk(mu_);
    uid_ = std::move(uid);
  }
  // The next n writes (creates and sets alike) fail with the error text "boom".
  void failNext(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    failures_ = n;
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
    if (fail) return Error{ErrorCode::Failed, "boom"};
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool signedIn_ = true;
  std::string uid_ = "uid-1";
  int failures_ = 0;
  int loseAnswers_ = 0;
  std::string refusedBody_;
  int attempts_ = 0;
  std::set<DocPath> ids_;
  bool gateOpen_ = true;
  int entered_ = 0;
  mutable int signedInQueries_ = 0;
  std::vector<Call> creates_;
  std::vector<Call> sets_;
};

}  // namespace pelvu::test
