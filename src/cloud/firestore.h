// The document-store client: list, create and replace documents over the
// store's REST interface, each request authorised by the session's ID token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/documents.h"
#include "cloud/http_client.h"
#include "cloud/session.h"

namespace pelvu {

// fsBase + "/" + every segment escaped as one path segment. Refuses empty and
// dot segments.
Result<std::string> docURL(const std::string& fsBase, const DocPath& path);

// Whether the document store takes this text as a document id: 1 to 1500
// bytes, no "/", not "." or "..", not "__…__"; we also keep to printable ASCII.
bool validDocumentID(std::string_view id);

class FirestoreClient : public DocumentStore {
 public:
  // fsBase: the base URL of every document path (Endpoints::fsBase). The
  // session hands out the token of each request and hears of a refused one.
  FirestoreClient(HttpClient& http, std::string fsBase, AccountSession& session);
  FirestoreClient(const FirestoreClient&) = delete;
  FirestoreClient& operator=(const FirestoreClient&) = delete;

  Result<std::vector<Value>> ListDocuments(const DocPath& collection) override;
  Result<void> CreateDocument(const DocPath& collection, const Value& fields) override;
  Result<void> SetDocument(const DocPath& path, const Value& fields) override;
  Result<Creation> CreateDocumentWithId(const DocPath& collection, const std::string& id,
                                        const Value& fields) override;

 private:
  // The one place document requests are made: token, headers, send. Status
  // codes are judged by the callers.
  Result<HttpResponse> doRequest(const std::string& method, const std::string& url,
                                 const std::optional<std::string>& body);

  HttpClient& http_;
  const std::string fsBase_;
  AccountSession& session_;
};

}  // namespace pelvu
