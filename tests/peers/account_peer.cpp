/*
 * Plays the account and document services over plain HTTP for tests: it signs users in, renews
 * their tokens and keeps documents in memory. One background thread accepts connections and runs
 * each one's read, decide, answer loop. Every request is logged first, then either met by a
 * planned fault or routed to the sign-in, token or document handlers. Tokens handed out by the
 * first two are what the document handlers check. The test's own thread seeds, inspects and
 * disturbs the same state through the public methods, with one mutex between the two sides.
 */
#include "peers/account_peer.h"
#include "cloud/firestore_value.h"

#include <openssl/evp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/build_config.h"
#include "core/docvalue.h"

namespace pelvu::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// 8 shifted left by 20 is 8388608 bytes, or 8 MiB.
constexpr std::uint64_t kBodyLimit = 8u << 20;
constexpr std::chrono::seconds kIoDeadline{10};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which bytes above 127 are
           // where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base64(std::string_view bytes, bool urlSafe) {
  // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a zero
  // byte, hence the extra one. Five bytes need 4 * 2 + 1 = 9, and the resize below cuts the result
  // back to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (urlSafe) {
    // The URL form replaces the two characters that have a meaning in URLs and drops the padding,
    // as the parts of a JWT require.
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string rfc3339(Clock::time_point t) { return formatRFC3339UTC(t); }

// {"error": {"code": N, "message": M, "status": S}} as both services write it.
std::string errorBody(int code, std::string_view message, std::string_view status) {
  json j = {{"error", {{"code", code}, {"message", message}}}};
  // Sign-in errors pass an empty status, and their answers then have no such member.
  if (!status.empty()) j["error"]["status"] = status;
  return dumpJson(j);
}

// Declared ahead because maps and arrays hold values themselves: this function and validFields
// call each other.
bool validTypedValue(const json& v, int depth = 0);

bool validFields(const json& fields, int depth) {
  if (!fields.is_object()) return false;
  for (const auto& [k, v] : fields.items()) {
    if (k.empty() || !validTypedValue(v, depth + 1)) return false;
  }
  return true;
}

// The REST interface's Value: exactly one known member of the right type.
bool validTypedValue(const json& v, int depth) {
  // The depth limit bounds the recursion on hostile or broken nesting. A document's own fields
  // start at depth 1 and each map or array adds one, so a value at depth 20 passes and one at 21
  // is refused. Requiring exactly one member also makes begin() below valid.
  if (depth > 20 || !v.is_object() || v.size() != 1) return false;
  const auto it = v.begin();
  const std::string& name = it.key();
  const json& x = it.value();
  if (name == "nullValue") return x.is_null() || x == "NULL_VALUE";
  if (name == "booleanValue") return x.is_boolean();
  if (name == "integerValue") {
    if (x.is_number_integer()) return true;
    if (!x.is_string()) return false;
    const std::string s = x.get<std::string>();
    // Skips one leading minus. A lone "-" then fails because nothing follows it, and "+5" fails
    // because a plus is not a digit. The size of the number is not checked.
    const std::size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
    return s.size() > start && std::all_of(s.begin() + static_cast<long>(start), s.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  }
  if (name == "doubleValue") return x.is_number();
  if (name == "timestampValue") {
    SysTime t;
    return x.is_string() && parseRFC3339(x.get<std::string>(), t);
  }
  if (name == "stringValue" || name == "referenceValue" || name == "bytesValue") {
    return x.is_string();
  }
  if (name == "geoPointValue") return x.is_object();
  if (name == "mapValue") {
    if (!x.is_object()) return false;
    auto f = x.find("fields");
    // A map without "fields" is an empty map, just as an array without "values" is an empty array.
    return f == x.end() || validFields(*f, depth);
  }
  if (name == "arrayValue") {
    if (!x.is_object()) return false;
    auto vals = x.find("values");
    if (vals == x.end()) return true;
    if (!vals->is_array()) return false;
    return std::all_of(vals->begin(), vals->end(),
                       [&](const json& e) { return validTypedValue(e, depth + 1); });
  }
  return false;
}

// Paths alternate between collection and document names, so a collection has an odd number of
// segments: users/u1/printers has three, the document users/u1 two.
bool validCollection(const DocPath& p) {
  return !p.empty() && p.size() % 2 == 1 &&
         std::none_of(p.begin(), p.end(), [](const std::string& s) { return s.empty(); });
}

// Keeps empty segments instead of merging slashes: "a//b" gives "a", "" and "b", and an empty
// string gives one empty segment. validCollection counts on this to refuse such paths.
DocPath splitPath(const std::string& s) {
  DocPath out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

struct Fault {
  bool drop = false;
  bool storeFirst = false;  // with drop: the request is carried out, then the answer lost
  int status = 0;
  std::string body;
  std::string contentType;
  // Requests this fault still applies to. At zero it stays in the list and is passed over until
  // clearFaults removes it.
  int remaining = 0;
  // Looked for anywhere in the raw request target, query included; empty matches every request.
  std::string pathContains;
};

struct IdToken {
  std::string uid;
  Clock::time_point expiry;
};

struct StoredDoc {
  json fields = json::object();
  Clock::time_point created;
  Clock::time_point updated;
};

// Where a listing stopped. The collection is kept so that a token cannot be used to page through
// another one.
struct PageCursor {
  DocPath collection;
  std::string lastId;
};

// What the server does with one request.
struct Action {
  bool drop = false;
  std::chrono::milliseconds delay{0};
  http::response<http::string_body> res;
};

}  // namespace

// Everything the server thread and the test's thread share. The options and the bound port are
// read without the mutex, so they are set before the thread starts and left alone while it runs.
struct AccountPeer::Impl {
  AccountPeerOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t boundPort = 0;
  bool running = false;

  mutable std::mutex mu;  // guards everything below
  std::vector<PeerUser> users;
  std::map<std::string, std::string> refreshTokens;  // token -> uid
  std::map<std::string, IdToken> idTokens;
  std::chrono::seconds lifetime{3600};
  // Replaces the lifetime reported to clients, not the real one. With no override the true number
  // of seconds is sent; an override of JSON null leaves the member out of the answer.
  std::optional<json> expiresInOverride;
  int signIns = 0;
  int refreshes = 0;
  int connections = 0;  // accepted TCP connections
  std::vector<Fault> faults;
  std::chrono::milliseconds delay{0};
  // The inner map is sorted by document id, and list relies on that order to continue after the
  // last id of a page.
  std::map<DocPath, std::map<std::string, StoredDoc>> docs;
  // Entries stay after use, so the same page token can be sent again and gives the page after the
  // same id.
  std::map<std::string, PageCursor> cursors;
  std::vector<RecordedRequest> log;
  std::mt19937_64 rng{std::random_device{}()};
  // Goes into refresh tokens, ID tokens and page tokens, so no two of a kind are equal even if the
  // random parts were.
  std::uint64_t counter = 0;

  // ---- helpers (called with mu held)

  std::string randomText(std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The array holds 62 characters and a closing zero, so its size is 63 and the last usable
    // index is 61. The distribution includes both ends.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kAlphabet[pick(rng)];
    return s;
  }

  std::string newRefreshToken(const std::string& uid) {
    std::string t = "AMf-" + randomText(6) + "-" + std::to_string(++counter) + randomText(40);
    refreshTokens[t] = uid;
    return t;
  }

  // An unsigned JWT like the emulator's.
  std::string newIdToken(const std::string& uid, const std::string& email) {
    const auto now = Clock::now();
    // JWT times are whole seconds since 1970. The exact expiry is kept apart in idTokens, and the
    // server goes by that one.
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    json payload = {{"iss", "https://securetoken.google.com/" + projectID()},
                    {"aud", projectID()},
                    {"auth_time", iat.count()},
                    {"user_id", uid},
                    {"sub", uid},
                    {"iat", iat.count()},
                    {"exp", (iat + lifetime).count()},
                    {"jti", std::to_string(++counter)}};
    if (!email.empty()) payload["email"] = email;
    // The closing dot stands before an empty signature, so the token still has the three parts a
    // JWT parser expects.
    const std::string tok =
        base64(R"({"alg":"none","typ":"JWT"})", true) + "." + base64(dumpJson(payload), true) + ".";
    // The stored entry is what makes a token valid: documentsRequest looks up the whole string and
    // never decodes the payload.
    idTokens[tok] = IdToken{uid, now + lifetime};
    return tok;
  }

  std::string projectID() const {
    return opts.projectId.empty() ? std::string(build::kProjectID) : opts.projectId;
  }

  std::string docName(const DocPath& collection, const std::string& id) const {
    std::string name = "projects/" + projectID() + "/databases/(default)/documents";
    for (const auto& s : collection) name += "/" + s;
    return name + "/" + id;
  }

  json docJson(const DocPath& collection, const std::string& id, const StoredDoc& d) const {
    return {{"name", docName(collection, id)},
            {"fields", d.fields},
            {"createTime", rfc3339(d.created)},
            {"updateTime", rfc3339(d.updated)}};
  }

  std::string newDocId(const DocPath& collection) {
    // Creates the collection's entry if there was none, so a collection may exist here with no
    // documents in it.
    auto& coll = docs[collection];
    for (;;) {
      std::string id = randomText(20);
      if (!coll.count(id)) return id;
    }
  }

  // Replaces all fields of the document, creating it if needed. The creation time survives later
  // writes, while the update time moves with each one.
  void store(const DocPath& collection, const std::string& id, json fields) {
    auto& d = docs[collection][id];
    const auto now = Clock::now();
    // A fresh entry has the clock's zero time, which marks it as new.
    if (d.created == Clock::time_point{}) d.created = now;
    d.updated = now;
    d.fields = std::move(fields);
  }

  json expiresMember(json normal) const { return expiresInOverride ? *expiresInOverride : normal; }

  // ---- request handling

  Action decide(const http::request<http::string_body>& req) {
    // Held for the whole decision, so a request sees and changes the state as one step. The
    // handlers and helpers called from here must not lock mu again, as it is not recursive.
    std::lock_guard lock(mu);
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
    rec.body = req.body();
    // Logged before any fault is applied, so a test can also count the requests that were dropped
    // or failed.
    log.push_back(rec);

    Action a;
    a.delay = delay;
    // The first fault that matches and has requests left takes this one, and only that fault is
    // used up. With a count of 2, the next two matching requests are hit and the third is served
    // unless a later fault matches it.
    for (auto& f : faults) {
      if (f.remaining <= 0) continue;
      if (!f.pathContains.empty() && rec.target.find(f.pathContains) == std::string::npos) {
        continue;
      }
      --f.remaining;
      if (f.drop) {
        // The route does its work and its answer is then thrown away. The client sees a lost
        // connection although the document was stored, which is how a retry after a lost answer is
        // tested.
        if (f.storeFirst) route(req, a.res);
        a.drop = true;
        return a;
      }
      a.res.result(static_cast<unsigned>(f.status));
      a.res.set(http::field::content_type, f.contentType);
      a.res.body() = f.body;
      return a;
    }
    route(req, a.res);
    return a;
  }

  static void answer(http::response<http::string_body>& res, int status, std::string body) {
    res.result(static_cast<unsigned>(status));
    res.set(http::field::content_type, "application/json; charset=UTF-8");
    res.body() = std::move(body);
  }

  void route(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
    // Accepts only a target that begins with a slash, such as "/v1/x?y=z". The segments below come
    // out decoded, so an escaped slash stays inside its segment instead of splitting it.
    auto u = boost::urls::parse_origin_form(req.target());
    if (!u) return answer(res, 400, errorBody(400, "bad request target", "INVALID_ARGUMENT"));
    std::vector<std::string> segs;
    for (auto s : u->segments()) segs.push_back(std::string(s));
    std::map<std::string, std::string> query;
    // The first of several parameters with the same name wins, since emplace does not overwrite.
    for (auto p : u->params()) query.emplace(std::string(p.key), std::string(p.value));

    // Both services share one port, so the service's host name comes as the first path segment,
    // the way the Firebase emulator's URLs have it.
    if (segs.size() == 3 && segs[0] == "identitytoolkit.googleapis.com" && segs[1] == "v1" &&
        segs[2] == "accounts:signInWithPassword") {
      if (req.method() != http::verb::post) return answer(res, 404, errorBody(404, "", ""));
      return signIn(req, res);
    }
    if (segs.size() == 3 && segs[0] == "securetoken.googleapis.com" && segs[1] == "v1" &&
        segs[2] == "token") {
      if (req.method() != http::verb::post) return answer(res, 404, errorBody(404, "", ""));
      return refresh(req, res);
    }
    if (segs.size() >= 6 && segs[0] == "v1" && segs[1] == "projects" && segs[3] == "databases" &&
        segs[4] == "(default)" && segs[5] == "documents") {
      if (segs[2] != projectID()) {
        return answer(res, 404, errorBody(404, "unknown project", "NOT_FOUND"));
      }
      // The six fixed segments are cut off and the rest is the path within the database:
      // /v1/projects/P/databases/(default)/documents/users/u1 leaves users/u1.
      return documentsRequest(req, DocPath(segs.begin() + 6, segs.end()), query, res);
    }
    answer(res, 404, errorBody(404, "not found", "NOT_FOUND"));
  }

  // Clients tell these failures apart by the text in "message"; the HTTP status is 400 for each of
  // them.
  void authError(http::response<http::string_body>& res, std::string_view code) {
    answer(res, 400, errorBody(400, code, ""));
  }

  void signIn(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
    json body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return authError(res, "INVALID_JSON");
    const std::string email = str(body, "email");
    const std::string password = str(body, "password");
    if (email.empty()) return authError(res, "INVALID_EMAIL");
    if (password.empty()) return authError(res, "MISSING_PASSWORD");
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const PeerUser& u) { return iequals(u.email, email); });
    if (it == users.end()) return authError(res, "EMAIL_NOT_FOUND");
    if (it->password != password) return authError(res, "INVALID_PASSWORD");
    // Comes after the password check, so a disabled account is only reported to someone who knows
    // its password.
    if (it->disabled) return authError(res, "USER_DISABLED");
    // Only successful sign-ins are counted; refused ones show up in the request log alone.
    ++signIns;
    json out = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                {"localId", it->uid},
                {"email", it->email},
                {"displayName", ""},
                {"idToken", newIdToken(it->uid, it->email)},
                {"registered", true},
                {"refreshToken", newRefreshToken(it->uid)}};
    // The service writes this number as a string, so "3600" and not 3600; an override may put in
    // any other JSON value.
    json exp = expiresMember(std::to_string(lifetime.count()));
    if (!exp.is_null()) out["expiresIn"] = exp;
    answer(res, 200, dumpJson(out));
  }

  void refresh(const http::request<http::string_body>& req,
               http::response<http::string_body>& res) {
    const std::string ct = lower(std::string(req[http::field::content_type]));
    // Compares just the beginning, so that a charset after the media type is accepted.
    if (ct.rfind("application/x-www-form-urlencoded", 0) != 0) {
      return authError(res, "MISSING_GRANT_TYPE");
    }
    std::map<std::string, std::string> form;
    // A body that cannot be parsed leaves the form empty, and the check of the grant type below
    // then refuses it.
    if (auto q = boost::urls::parse_query(req.body())) {
      for (auto p : *q) {
        // The true asks for a plus sign to be read as a space, as form encoding has it.
        form.emplace(p.key.decode({true}), p.has_value ? p.value.decode({true}) : std::string());
      }
    }
    if (form["grant_type"] != "refresh_token") return authError(res, "INVALID_GRANT_TYPE");
    const std::string rt = form["refresh_token"];
    if (rt.empty()) return authError(res, "MISSING_REFRESH_TOKEN");
    auto it = refreshTokens.find(rt);
    if (it == refreshTokens.end()) return authError(res, "INVALID_REFRESH_TOKEN");
    // Copied because the handler goes on to add a token to the same map. The token used here is
    // not removed, so it keeps working beside the new one until refuseRefreshToken takes it out.
    const std::string uid = it->second;
    auto user =
        std::find_if(users.begin(), users.end(), [&](const PeerUser& u) { return u.uid == uid; });
    if (user != users.end() && user->disabled) return authError(res, "USER_DISABLED");
    ++refreshes;
    // A refresh token may belong to a uid that no user entry has, as issueRefreshToken takes any
    // uid. It is still honoured, and the ID token then has no email.
    const std::string idToken = newIdToken(uid, user != users.end() ? user->email : "");
    json out = {{"access_token", idToken},
                {"token_type", "Bearer"},
                {"refresh_token", newRefreshToken(uid)},
                {"id_token", idToken},
                {"user_id", uid},
                {"project_id", projectID()}};
    json exp = expiresMember(std::to_string(lifetime.count()));
    if (!exp.is_null()) out["expires_in"] = exp;
    answer(res, 200, dumpJson(out));
  }

  // Checks a document request in a fixed order: the path's form, then the token, then whose tree
  // it is. Only after that is it handed on by method and path length, so no handler below needs to
  // check access again.
  void documentsRequest(const http::request<http::string_body>& req, const DocPath& path,
                        const std::map<std::string, std::string>& query,
                        http::response<http::string_body>& res) {
    if (path.empty() ||
        std::any_of(path.begin(), path.end(), [](const std::string& s) { return s.empty(); })) {
      return answer(res, 400, errorBody(400, "invalid document path", "INVALID_ARGUMENT"));
    }
    // Authorization: a valid, unexpired ID token of the user whose tree it is.
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme's case does not matter. "Bearer " is seven characters, and a header no longer
    // than that has no token in it, so the later substr has something to take.
    if (auth.size() <= kBearer.size() || !iequals(auth.substr(0, kBearer.size()), kBearer)) {
      return answer(res, 401, errorBody(401, "missing credentials", "UNAUTHENTICATED"));
    }
    auto tok = idTokens.find(std::string(auth.substr(kBearer.size())));
    // A token is already refused at the exact moment of its expiry, which is why expireIdTokens
    // can simply set that moment to now.
    if (tok == idTokens.end() || Clock::now() >= tok->second.expiry) {
      return answer(res, 401, errorBody(401, "invalid or expired token", "UNAUTHENTICATED"));
    }
    // Each user reaches only users/<own uid> and what lies below it. The bare collection "users"
    // is refused too, having just one segment.
    if (path.size() < 2 || path[0] != "users" || path[1] != tok->second.uid) {
      return answer(res, 403,
                    errorBody(403, "Missing or insufficient permissions.", "PERMISSION_DENIED"));
    }

    const bool isCollection = path.size() % 2 == 1;
    const auto method = req.method();
    if (method == http::verb::get && isCollection) return list(path, query, res);
    if (method == http::verb::get) return get(path, res);
    if (method == http::verb::post && isCollection) return create(req, path, query, res);
    if (method == http::verb::patch && !isCollection) return patch(req, path, res);
    answer(res, 400, errorBody(400, "unsupported request", "INVALID_ARGUMENT"));
  }

  void list(const DocPath& coll, const std::map<std::string, std::string>& query,
            http::response<http::string_body>& res) {
    std::size_t pageSize = 20;
    if (auto it = query.find("pageSize"); it != query.end()) {
      try {
        const long n = std::stol(it->second);
        // Zero and negative sizes fall back to 20, and large ones are cut to 300: a pageSize of
        // 1000 gives pages of 300.
        if (n > 0) pageSize = static_cast<std::size_t>(std::min(n, 300L));
      } catch (...) {
        return answer(res, 400, errorBody(400, "invalid pageSize", "INVALID_ARGUMENT"));
      }
    }
    std::string after;
    if (auto it = query.find("pageToken"); it != query.end() && !it->second.empty()) {
      auto c = cursors.find(it->second);
      if (c == cursors.end() || c->second.collection != coll) {
        return answer(res, 400, errorBody(400, "invalid page token", "INVALID_ARGUMENT"));
      }
      after = c->second.lastId;
    }
    json out = json::object();
    auto cit = docs.find(coll);
    if (cit != docs.end()) {
      auto& m = cit->second;
      // Starts at the first id greater than the last one sent. Since it searches by value, paging
      // goes on correctly even if that last document was deleted in between.
      auto it = after.empty() ? m.begin() : m.upper_bound(after);
      json arr = json::array();
      std::string last;
      for (; it != m.end() && arr.size() < pageSize; ++it) {
        arr.push_back(docJson(coll, it->first, it->second));
        last = it->first;
      }
      // An empty or unknown collection answers with an empty object, without a "documents" member,
      // so clients have to cope with its absence.
      if (!arr.empty()) out["documents"] = std::move(arr);
      // A token is given only if something is left. Three documents with a pageSize of 2 give two
      // and a token, then one and no token; exactly two documents give no token at all.
      if (it != m.end()) {
        // Standard base64 whose first bytes encode to "+/+/": clients must
        // escape the token as a query component.
        std::string token = base64(
            std::string("\xfb\xff\xbf", 3) + std::to_string(++counter) + randomText(8), false);
        cursors[token] = PageCursor{coll, last};
        out["nextPageToken"] = token;
      }
    }
    answer(res, 200, dumpJson(out));
  }

  void get(const DocPath& path, http::response<http::string_body>& res) {
    DocPath coll(path.begin(), path.end() - 1);
    auto cit = docs.find(coll);
    if (cit == docs.end() || !cit->second.count(path.back())) {
      return answer(res, 404, errorBody(404, "document not found", "NOT_FOUND"));
    }
    answer(res, 200, dumpJson(docJson(coll, path.back(), cit->second.at(path.back()))));
  }

  static bool readFields(const std::string& text, json& fields) {
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return false;
    fields = json::object();
    // A body without "fields" is accepted and makes an empty document. With "fields", one bad
    // value anywhere refuses the whole body before anything is stored.
    if (auto f = body.find("fields"); f != body.end()) {
      if (!validFields(*f, 0)) return false;
      fields = *f;
    }
    return true;
  }

  void create(const http::request<http::string_body>& req, const DocPath& coll,
              const std::map<std::string, std::string>& query,
              http::response<http::string_body>& res) {
    json fields;
    if (!readFields(req.body(), fields)) {
      return answer(res, 400, errorBody(400, "invalid document", "INVALID_ARGUMENT"));
    }
    std::string id;
    if (auto it = query.find("documentId"); it != query.end() && !it->second.empty()) {
      id = it->second;
      // The store's rules for ids: at most 1500 bytes, no "/", not "." or
      // "..", not "__…__".
      if (id.size() > 1500 || id == "." || id == ".." || id.find('/') != std::string::npos ||
          (id.size() >= 4 && id.rfind("__", 0) == 0 && id.compare(id.size() - 2, 2, "__") == 0)) {
        return answer(res, 400, errorBody(400, "invalid document id", "INVALID_ARGUMENT"));
      }
      // An id chosen by the client must be new. The 409 leaves the stored document as it was, so a
      // client that retries a create whose answer was lost learns that it had worked.
      if (docs[coll].count(id)) {
        return answer(res, 409, errorBody(409, "Document already exists", "ALREADY_EXISTS"));
      }
    } else {
      id = newDocId(coll);
    }
    store(coll, id, std::move(fields));
    answer(res, 200, dumpJson(docJson(coll, id, docs[coll][id])));
  }

  // Writes the whole document: fields the request does not name are gone afterwards, and a
  // document that did not exist is created. Unlike create, it never answers with a conflict.
  void patch(const http::request<http::string_body>& req, const DocPath& path,
             http::response<http::string_body>& res) {
    json fields;
    if (!readFields(req.body(), fields)) {
      return answer(res, 400, errorBody(400, "invalid document", "INVALID_ARGUMENT"));
    }
    DocPath coll(path.begin(), path.end() - 1);
    store(coll, path.back(), std::move(fields));
    answer(res, 200, dumpJson(docJson(coll, path.back(), docs[coll][path.back()])));
  }

  // ---- plain-value documents

  std::string seed(const DocPath& coll, json plain, std::string id) {
    if (!plain.is_object()) plain = json::object();
    // The id comes from the argument, else from "_id", else from "id", else it is random. "_id" is
    // then removed from the fields, while "id" stays as an ordinary field.
    if (id.empty()) id = str(plain, "_id");
    if (id.empty()) id = str(plain, "id");
    if (id.empty()) id = newDocId(coll);
    plain.erase("_id");
    // Seeds are written as plain JSON; encodeFields turns them into the typed form that docJson
    // later sends out.
    store(coll, id, encodeFields(plain));
    return id;
  }
};

// ---- one connection -----------------------------------------------------------

namespace {

// One client connection, handling one request at a time: read, onRead, act, and back to read while
// the connection is kept alive. Each pending handler holds a shared pointer to the session, so it
// lives as long as an operation is outstanding and goes away once none is started.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The peer outlives every session: its io_context is stopped and joined
  // before it goes away.
  Session(tcp::socket socket, AccountPeer::Impl* peer)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), peer_(peer) {}

  void start() { read(); }

 private:
  void read() {
    // A Beast parser reads one message only, so each request gets a new one. The buffer is kept,
    // as it may already hold the start of the next request. The limits below must be set before
    // reading starts.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIoDeadline);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // A client that hung up, a time-out and a request over the limits all end here: the connection
    // is closed without an answer, and the request does not appear in the log.
    if (ec) return close();
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    action_ = peer_->decide(req);
    // The read deadline must not run on during a planned delay, which may be longer than it. act
    // sets a new one for the write.
    stream_.expires_never();
    if (action_.delay.count() > 0) {
      timer_.expires_after(action_.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->act(); });
    } else {
      act();
    }
  }

  void act() {
    // The client sees the connection end without a single byte of an answer.
    if (action_.drop) return close();
    auto& res = action_.res;
    res.version(11);
    res.set(http::field::server, "pelvu-account-peer");
    res.keep_alive(keepAlive_);
    // Works out Content-Length from the final body, so it follows everything that sets the body or
    // the version.
    res.prepare_payload();
    stream_.expires_after(kIoDeadline);
    // The write refers to the answer inside action_, so that member must stay untouched until the
    // handler runs. The next read, which leads to a new action_, is therefore started only from
    // there.
    http::async_write(stream_, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    // Errors are ignored, since the peer may have closed its side already and nothing is left to
    // do about it.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  AccountPeer::Impl* peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Action action_;
  bool keepAlive_ = false;
};

// Accepts one connection and then calls itself again from the handler, so there is always one
// accept pending. It ends when the acceptor is closed; any other error costs that one connection
// only.
void doAccept(AccountPeer::Impl* impl) {
  impl->acceptor.async_accept([impl](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) return;
    if (!ec) {
      {
        // The handler runs on the server's thread, while connections() is called from the test's.
        std::lock_guard lock(impl->mu);
        ++impl->connections;
      }
      std::make_shared<Session>(std::move(socket), impl)->start();
    }
    doAccept(impl);
  });
}

}  // namespace

// ---- AccountPeer ----------------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  // Names match without regard to case. The first header of that name wins, and an absent one
  // gives an empty string, the same as an empty value.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

AccountPeer::AccountPeer(AccountPeerOptions opts) : impl_(std::make_unique<Impl>()) {
  // No lock is needed here, as the server's thread does not exist yet. The options are moved last
  // because their users are still read above.
  impl_->users = opts.users;
  for (const auto& u : opts.users) {
    if (!u.refreshToken.empty()) impl_->refreshTokens[u.refreshToken] = u.uid;
  }
  impl_->opts = std::move(opts);
}

AccountPeer::~AccountPeer() { Stop(); }

Result<void> AccountPeer::Start() {
  if (impl_->running) return {};
  beast::error_code ec;
  const auto addr = asio::ip::make_address(impl_->opts.address, ec);
  if (ec) return Error{ErrorCode::Failed, "invalid address " + impl_->opts.address};
  tcp::endpoint ep(addr, impl_->opts.port);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  // Each step runs only if the ones before it worked, so ec keeps the first failure for the
  // message.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing gets an error code of its own, or it would overwrite the reason reported below.
    beast::error_code ignored;
    acc.close(ignored);
    return Error{ErrorCode::Failed, "cannot listen on " + impl_->opts.address + ":" +
                                        std::to_string(impl_->opts.port) + ": " + ec.message()};
  }
  // With port 0 in the options the system has picked one, and this is where it becomes known.
  impl_->boundPort = acc.local_endpoint().port();
  // The first accept has to be pending before the thread starts: run() returns as soon as it has
  // no work, and the thread would end at once.
  doAccept(impl_.get());
  impl_->running = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

void AccountPeer::Stop() {
  if (!impl_->running) return;
  impl_->running = false;
  // The acceptor belongs to the server's thread, so it is closed there and not from the caller.
  // The join then makes sure that no handler is still using Impl when the destructor goes on. It
  // follows that Stop must not be called from that thread.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t AccountPeer::port() const { return impl_->boundPort; }

std::string AccountPeer::hostPort() const {
  const bool v6 = impl_->opts.address.find(':') != std::string::npos;
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port 9099
  // becomes [::1]:9099.
  const std::string host = v6 ? "[" + impl_->opts.address + "]" : impl_->opts.address;
  return host + ":" + std::to_string(port());
}

std::string AccountPeer::projectID() const { return impl_->projectID(); }

Endpoints AccountPeer::endpoints(const std::string& apiKey) const {
  EndpointSettings s;
  s.projectId = impl_->projectID();
  s.apiKey = apiKey;
  // Both services are pointed at this one server, which tells them apart by path.
  s.authEmulatorHost = hostPort();
  s.firestoreEmulatorHost = hostPort();
  return makeEndpoints(s);
}

void AccountPeer::addUser(PeerUser u) {
  std::lock_guard lock(impl_->mu);
  if (!u.refreshToken.empty()) impl_->refreshTokens[u.refreshToken] = u.uid;
  impl_->users.push_back(std::move(u));
}

std::string AccountPeer::issueRefreshToken(const std::string& uid) {
  std::lock_guard lock(impl_->mu);
  return impl_->newRefreshToken(uid);
}

void AccountPeer::refuseRefreshToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  // Only later refreshes fail; ID tokens already given out stay valid until they expire.
  impl_->refreshTokens.erase(token);
}

void AccountPeer::setTokenLifetime(std::chrono::seconds s) {
  std::lock_guard lock(impl_->mu);
  // Counts for tokens issued from now on, as each ID token stores its own expiry. It also changes
  // the lifetime reported to clients.
  impl_->lifetime = s;
}

void AccountPeer::expireIdTokens() {
  std::lock_guard lock(impl_->mu);
  const auto now = Clock::now();
  // Taking the earlier of the two keeps a token that had already expired from being moved forward
  // to now.
  for (auto& [tok, t] : impl_->idTokens) t.expiry = std::min(t.expiry, now);
}

void AccountPeer::setExpiresInOverride(std::optional<json> v) {
  std::lock_guard lock(impl_->mu);
  impl_->expiresInOverride = std::move(v);
}

int AccountPeer::signIns() const {
  std::lock_guard lock(impl_->mu);
  return impl_->signIns;
}

int AccountPeer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int AccountPeer::refreshes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refreshes;
}

// Adds a planned answer behind those already waiting, and the earliest matching one is used first.
// The request is not carried out, so nothing is stored and no count of sign-ins changes.
void AccountPeer::failNext(int status, std::string body, int count, std::string pathContains,
                           std::string contentType) {
  std::lock_guard lock(impl_->mu);
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  f.remaining = count;
  f.pathContains = std::move(pathContains);
  impl_->faults.push_back(std::move(f));
}

void AccountPeer::dropNext(int count, std::string pathContains) {
  std::lock_guard lock(impl_->mu);
  Fault f;
  f.drop = true;
  f.remaining = count;
  f.pathContains = std::move(pathContains);
  impl_->faults.push_back(std::move(f));
}

// Differs from dropNext only in storeFirst: here the request takes effect, there it does not. A
// client cannot tell the two apart, as in both cases the connection just ends.
void AccountPeer::storeThenDropNext(int count, std::string pathContains) {
  std::lock_guard lock(impl_->mu);
  Fault f;
  f.drop = true;
  f.storeFirst = true;
  f.remaining = count;
  f.pathContains = std::move(pathContains);
  impl_->faults.push_back(std::move(f));
}

void AccountPeer::setDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}

void AccountPeer::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  // The delay counts as a disturbance as well, so it is reset together with the faults.
  impl_->delay = std::chrono::milliseconds{0};
}

std::string AccountPeer::seedDocument(const DocPath& collection, const json& plainFields,
                                      std::string id) {
  std::lock_guard lock(impl_->mu);
  return impl_->seed(collection, plainFields, std::move(id));
}

Result<void> AccountPeer::seedJson(const json& seed) {
  if (!seed.is_object())
    return Error{ErrorCode::Failed, "seed: a JSON object of collections is expected"};
  // All of the seed is checked before any of it is stored, so a mistake in the last collection
  // does not leave the first ones half loaded. This part reads only the argument and needs no
  // lock.
  for (const auto& [path, list] : seed.items()) {
    const DocPath coll = splitPath(path);
    if (!validCollection(coll))
      return Error{ErrorCode::Failed, "seed: not a collection path: " + path};
    if (!list.is_array()) return Error{ErrorCode::Failed, "seed: " + path + " is not a list"};
    for (const auto& doc : list) {
      if (!doc.is_object())
        return Error{ErrorCode::Failed, "seed: a document of " + path + " is not an object"};
    }
  }
  // One lock covers all the documents, so a request sees either none or all of the seed.
  std::lock_guard lock(impl_->mu);
  for (const auto& [path, list] : seed.items()) {
    for (const auto& doc : list) impl_->seed(splitPath(path), doc, {});
  }
  return {};
}

Result<void> AccountPeer::seedFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{ErrorCode::Failed, "cannot read " + file.string()};
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing without exceptions lets a damaged file come back as an error result like the others.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return Error{ErrorCode::Failed, file.string() + ": not JSON"};
  return seedJson(j);
}

std::vector<json> AccountPeer::documents(const DocPath& collection) const {
  std::lock_guard lock(impl_->mu);
  std::vector<json> out;
  auto it = impl_->docs.find(collection);
  if (it == impl_->docs.end()) return out;
  // Gives copies in order of id, in the typed form that clients receive over HTTP.
  for (const auto& [id, d] : it->second) out.push_back(impl_->docJson(collection, id, d));
  return out;
}

std::optional<json> AccountPeer::document(const DocPath& path) const {
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  // The last segment is the document's id and the rest its collection, which is why an empty path
  // is turned away first.
  DocPath coll(path.begin(), path.end() - 1);
  auto it = impl_->docs.find(coll);
  if (it == impl_->docs.end()) return std::nullopt;
  auto d = it->second.find(path.back());
  if (d == it->second.end()) return std::nullopt;
  return impl_->docJson(coll, d->first, d->second);
}

bool AccountPeer::deleteDocument(const DocPath& path) {
  if (path.empty()) return false;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->docs.find(DocPath(path.begin(), path.end() - 1));
  // True only if something was removed; a missing collection or document gives false.
  return it != impl_->docs.end() && it->second.erase(path.back()) > 0;
}

std::vector<RecordedRequest> AccountPeer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, because the server's thread may add to the log as soon as the lock is
  // released.
  return impl_->log;
}

void AccountPeer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

Result<std::vector<PeerUser>> loadPeerUsers(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{ErrorCode::Failed, "cannot read " + file.string()};
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return Error{ErrorCode::Failed, file.string() + ": a JSON list of users is expected"};
  }
  std::vector<PeerUser> users;
  for (const auto& u : j) {
    PeerUser p{str(u, "email"), str(u, "password"), str(u, "uid"), boolv(u, "disabled"),
               str(u, "refreshToken")};
    // One incomplete entry fails the whole file, so no test starts with part of its users.
    // "disabled" and "refreshToken" may be left out.
    if (p.email.empty() || p.password.empty() || p.uid.empty()) {
      return Error{ErrorCode::Failed, file.string() + ": every user needs email, password and uid"};
    }
    users.push_back(std::move(p));
  }
  return users;
}

}  // namespace pelvu::peers
