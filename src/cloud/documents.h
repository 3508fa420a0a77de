// The account's document store as the rest of the program sees it: list,
// create and replace documents. FirestoreClient implements it over the
// session's ID token; tests use the fake in tests/support.
#pragma once

#include <string>
#include <vector>

#include "core/docvalue.h"
#include "core/result.h"

namespace pelvu {

// A document-store path as its raw segments, e.g. {"users", uid, "printers"}.
// Each segment is escaped as one path segment when the request is built, so a
// segment can never add or climb a level.
using DocPath = std::vector<std::string>;

class DocumentStore {
 public:
  virtual ~DocumentStore() = default;

  // Every document of a collection, each a map with the id under "_id".
  virtual Result<std::vector<Value>> ListDocuments(const DocPath& collection) = 0;
  // Creates a document with a store-assigned id; fields is a map of plain values.
  virtual Result<void> CreateDocument(const DocPath& collection, const Value& fields) = 0;
  // Replaces the whole document at path with exactly these fields.
  virtual Result<void> SetDocument(const DocPath& path, const Value& fields) = 0;
  // What a create with a chosen id came to.
  enum class Creation {
    Created,       // this request made it
    AlreadyThere,  // an earlier request with the id did (the store keeps the first)
  };
  // Creates the document `id` in a collection. A document that already has
  // that id counts as created, so a request repeated after a lost answer
  // never makes a second document.
  virtual Result<Creation> CreateDocumentWithId(const DocPath& collection, const std::string& id,
                                                const Value& fields) = 0;
};

}  // namespace pelvu
