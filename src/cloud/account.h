// What the rest of the program needs of the signed-in account: the session and
// the three document-store operations. The Firebase session implements it;
// tests use fakes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/docvalue.h"
#include "core/result.h"

namespace pelvu {

// A document-store path as its raw segments, e.g. {"users", uid, "printers"}.
// Each segment is escaped as one path segment when the request is built, so a
// segment can never add or climb a level.
using DocPath = std::vector<std::string>;

// What restoring the stored session came to.
struct RestoreResult {
  enum class Outcome {
    Restored,     // signed in from the stored refresh token
    NoSession,    // nothing stored, or the user signed in or out meanwhile
    Refused,      // the service refused the token (deleted when it is dead for good)
    Unreachable,  // no answer fit to judge the token: no route, refused, time-out, 408, 429, 5xx
  };
  Outcome outcome = Outcome::NoSession;
  std::string reason;  // why, for Refused and Unreachable

  RestoreResult() = default;
  RestoreResult(bool restored)  // NOLINT: plain fakes answer yes or no
      : outcome(restored ? Outcome::Restored : Outcome::NoSession) {}
  RestoreResult(Outcome o, std::string why) : outcome(o), reason(std::move(why)) {}
  explicit operator bool() const { return outcome == Outcome::Restored; }
  bool unreachable() const { return outcome == Outcome::Unreachable; }
};

class Account {
 public:
  virtual ~Account() = default;

  // Signs in from the stored refresh token. An unreachable service leaves the
  // token in place for a later try.
  virtual RestoreResult Restore() = 0;
  // Password sign-in. The account's refusals are account codes
  // (isAccountRefusal); no answer is Unreachable.
  virtual Result<void> SignIn(const std::string& email, const std::string& password) = 0;
  virtual void SignOut() = 0;
  virtual bool SignedIn() const = 0;
  virtual std::string UID() const = 0;
  virtual std::string Email() const = 0;

  // Every document of a collection, each a map with the id under "_id".
  virtual Result<std::vector<Value>> ListDocuments(const DocPath& collection) = 0;
  // Creates a document with a store-assigned id; fields is a map of plain values.
  virtual Result<void> CreateDocument(const DocPath& collection, const Value& fields) = 0;
  // Replaces the whole document at path with exactly these fields.
  virtual Result<void> SetDocument(const DocPath& path, const Value& fields) = 0;
  // Creates the document `id` in a collection. A document that already has
  // that id counts as created (the store keeps the first one): true when this
  // request made it, false when it was there already. So a request repeated
  // after a lost answer never makes a second document.
  virtual Result<bool> CreateDocumentWithID(const DocPath& collection, const std::string& id,
                                            const Value& fields) {
    (void)collection;
    (void)id;
    (void)fields;
    return Error{ErrorCode::Failed, "belge kimliğiyle oluşturma desteklenmiyor"};
  }
};

}  // namespace pelvu
