#include "cloud/firestore.h"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <utility>

#include "cloud/endpoints.h"
#include "cloud/firestore_value.h"
#include "core/log.h"
#include "core/text.h"

namespace pelvu {
namespace {

using json = nlohmann::json;

constexpr int kPageSize = 300;
// A listing ends after this many pages even when the store hands out yet
// another page token (300,000 documents, far beyond any account's printers).
constexpr int kMaxPages = 1000;

// A float that is not finite cannot be written as JSON.
bool allFinite(const json& j) {
  switch (j.type()) {
    case json::value_t::number_float:
      return std::isfinite(j.get<double>());
    case json::value_t::object:
    case json::value_t::array:
      for (const auto& el : j) {
        if (!allFinite(el)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The body of a write: {"fields": {...}} with every value in its typed form.
Result<std::string> writeBody(const Value& fields) {
  json body = {{"fields", encodeFields(fields)}};
  // A local refusal: the same fields would never encode.
  if (!allFinite(body))
    return Error{ErrorCode::Refused, "json: desteklenmeyen değer: sonlu olmayan sayı"};
  return dumpJson(body);
}

// One listing page. False when the body is not the listing answer.
bool decodePage(std::string_view body, std::vector<Value>& out, std::string& next) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  next.clear();
  if (auto it = j.find("nextPageToken"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    next = it->get<std::string>();
  }
  std::vector<Value> page;
  if (auto it = j.find("documents"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& d : *it) {
      if (!d.is_object()) return false;
      std::string name;
      if (auto n = d.find("name"); n != d.end() && !n->is_null()) {
        if (!n->is_string()) return false;
        name = n->get<std::string>();
      }
      Value doc = Value::object();
      if (auto f = d.find("fields"); f != d.end() && !f->is_null()) {
        if (!f->is_object()) return false;
        doc = decodeFields(*f);
      }
      const auto slash = name.rfind('/');
      doc["_id"] = slash == std::string::npos ? name : name.substr(slash + 1);
      page.push_back(std::move(doc));
    }
  }
  for (auto& d : page) out.push_back(std::move(d));
  return true;
}

// An answer of the document store to a write: refused for good (400 invalid
// or failed precondition, 403 refused by the account's rules, 404, 413 too
// large) or worth another try (408, 429, 5xx, a second 401, anything else).
Error writeFailure(const HttpResponse& res) {
  std::string text = fmt::format("Firestore yazma hatası {}", res.status);
  const int s = res.status;
  if (s != 400 && s != 403 && s != 404 && s != 413)
    return Error{ErrorCode::Failed, std::move(text)};
  const json j = json::parse(res.body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_object()) {
      const std::string status = str(*it, "status");
      const std::string message = str(*it, "message");
      if (!status.empty()) text += " " + status;
      if (!message.empty()) text += ": " + message;
    }
  }
  return Error{ErrorCode::Refused, toValidUtf8(text.substr(0, 1000))};
}

}  // namespace

Result<std::string> docURL(const std::string& fsBase, const DocPath& path) {
  if (path.empty()) return Error{ErrorCode::InvalidInput, "boş belge yolu"};
  std::string url = fsBase;
  for (const auto& seg : path) {
    auto esc = escapePathSegment(seg);
    if (!esc) return esc.error();
    url += '/';
    url += esc.value();
  }
  return url;
}

bool validDocumentID(std::string_view id) {
  if (id.empty() || id.size() > 1500) return false;
  if (id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos) return false;
  if (id.size() >= 4 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__") return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c >= 0x80) return false;  // plain printable ASCII only
  }
  return true;
}

FirestoreClient::FirestoreClient(HttpClient& http, std::string fsBase, AccountSession& session)
    : http_(http), fsBase_(std::move(fsBase)), session_(session) {}

Result<HttpResponse> FirestoreClient::doRequest(const std::string& method, const std::string& url,
                                                const std::optional<std::string>& body) {
  for (int attempt = 0;; ++attempt) {
    auto tok = session_.token();
    if (!tok) return tok.error();
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + tok.value()},
                   {"Content-Type", "application/json"}};
    if (body) req.body = *body;
    auto res = http_.Do(req);
    // 401: the token was refused before its time (revoked, clock skew). The
    // session is renewed once and the request made again; a second 401 goes
    // back to the caller as an ordinary failure.
    if (!res || res.value().status != 401 || attempt > 0) return res;
    session_.tokenRefused(tok.value());
  }
}

Result<std::vector<Value>> FirestoreClient::ListDocuments(const DocPath& collection) {
  auto base = docURL(fsBase_, collection);
  if (!base) return base.error();
  std::vector<Value> out;
  std::string pageToken;
  // Every page token already sent: an answer that leads back to one of them
  // would go round for ever.
  std::set<std::string> sent;
  for (int page = 0;; ++page) {
    if (page == kMaxPages) {
      logf("Firestore listesi {} sayfada kesildi ({} belge okundu)", kMaxPages, out.size());
      return out;
    }
    std::string url = base.value() + "?pageSize=" + std::to_string(kPageSize);
    if (!pageToken.empty()) url += "&pageToken=" + escapeQueryComponent(pageToken);
    auto res = doRequest("GET", url, std::nullopt);
    if (!res) return res.error();
    if (res.value().status != 200) {
      return Error{ErrorCode::Failed, fmt::format("Firestore okuma hatası {}", res.value().status)};
    }
    std::string next;
    if (!decodePage(res.value().body, out, next)) return out;
    if (next.empty()) return out;
    sent.insert(pageToken);
    if (sent.count(next) != 0) {
      logf("Firestore listesi kesildi: sayfa belirteci tekrarlandı ({} belge okundu)", out.size());
      return out;
    }
    pageToken = std::move(next);
  }
}

Result<void> FirestoreClient::CreateDocument(const DocPath& collection, const Value& fields) {
  auto url = docURL(fsBase_, collection);
  if (!url) return url.error();
  auto body = writeBody(fields);
  if (!body) return body.error();
  auto res = doRequest("POST", url.value(), body.value());
  if (!res) return res.error();
  const int status = res.value().status;
  if (status != 200 && status != 201) {
    return Error{ErrorCode::Failed, fmt::format("Firestore yazma hatası {}", status)};
  }
  return {};
}

Result<DocumentStore::Creation> FirestoreClient::CreateDocumentWithId(const DocPath& collection,
                                                                      const std::string& id,
                                                                      const Value& fields) {
  if (!validDocumentID(id)) return Error{ErrorCode::Refused, "geçersiz belge kimliği"};
  auto url = docURL(fsBase_, collection);
  if (!url) return url.error();
  auto body = writeBody(fields);
  if (!body) return body.error();
  auto res =
      doRequest("POST", url.value() + "?documentId=" + escapeQueryComponent(id), body.value());
  if (!res) return res.error();
  const int status = res.value().status;
  if (status == 200 || status == 201) return Creation::Created;
  // ALREADY_EXISTS: an earlier request with this id was stored, its answer lost.
  if (status == 409) return Creation::AlreadyThere;
  return writeFailure(res.value());
}

Result<void> FirestoreClient::SetDocument(const DocPath& path, const Value& fields) {
  auto url = docURL(fsBase_, path);
  if (!url) return url.error();
  auto body = writeBody(fields);
  if (!body) return body.error();
  auto res = doRequest("PATCH", url.value(), body.value());
  if (!res) return res.error();
  if (res.value().status != 200) return writeFailure(res.value());
  return {};
}

}  // namespace pelvu
