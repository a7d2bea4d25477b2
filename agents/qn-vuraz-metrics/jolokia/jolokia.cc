// The Jolokia handle: requests over the process-wide HTTP transport.
#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <utility>

#include "agents/sys/ps/ps.h"
#include "base/task/task.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {
namespace {

using proto::vuraz::URL;

// Standard base64 with padding, by OpenSSL's encoder.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  if (in.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Joins the node's network namespace for the rest of the scope (a no-op without one).
class NamespaceScope {
 public:
  [[nodiscard]] Status Enter() {
    auto r = sys::ps::SetDefaultNetNamespace();
    if (!r) return Err(r.error());
    restore_ = std::move(*r);
    return Ok();
  }
  ~NamespaceScope() {
    if (restore_) restore_();
  }

 private:
  std::function<void()> restore_;
};

class intCassaDb final : public cassaDB {
 public:
  intCassaDb(URL uri, std::shared_ptr<xnet::HttpClient> client)
      : uri_(std::move(uri)), client_(std::move(client)) {
    if (uri_.user) {
      std::string cred = uri_.user->username + ":" + uri_.user->password.value_or("");
      auth_ = "Basic " + base64(cred);
    }
    URL post = uri_;
    post.path = "/jolokia/";
    bulk_url_ = wireURL(post);
    bulk_masked_ = proto::vuraz::UrlMaskPassword(post);
  }

  using cassaDB::BulkReadRequest;

  Status BulkReadRequest(std::span<singleRequest> rows, std::string_view body) override {
    for (auto& r : rows) {
      r.err.reset();
      r.value.Value = 0;
    }
    if (empty()) throw Crash("Request(): access to closed/uninitialized intCassaDb");
    if (rows.empty()) return Err("EOF");
    NamespaceScope ns;
    QN_TRY(ns.Enter());
    bulkScratch& sc = scratch();
    prepareBulk(sc.req, body);
    giveBackLarge give_back;
    auto st = client_->DoInto(sc.req, sc.resp);
    // A reply far beyond the usual size (tens of kilobytes) is not kept for the next call;
    // its buffer and the parse's go back to the system (give_back runs after this).
    struct dropBig {
      std::string& body;
      giveBackLarge& give_back;
      ~dropBig() {
        if (body.capacity() <= kLargeReplyBytes) return;
        give_back.Note(body.capacity());
        std::string().swap(body);
      }
    } drop_big{sc.resp.body, give_back};
    if (!st) return Err(transportError("Post", bulk_url_, bulk_masked_, st.error()));
    if (isRedirect(sc.resp.status))
      return Errf("Post {}: HTTP redirects attempted", text::Quote(bulk_masked_));
    // The bridge answers 200 to every request it handled; anything else (a refused login, a
    // proxy's error page) says more than the body would.
    if (sc.resp.status != 200)
      return Errf("Post {}: HTTP {}", text::Quote(bulk_masked_), sc.resp.status);
    return ParseBulkReply(sc.resp.body, rows, sc.resp.body.capacity());
  }

  void Close() override {
    uri_ = URL{};
    client_.reset();
    auth_.clear();
  }

  Result<requestReply> Request(std::string_view operation, std::string_view argument) override {
    if (empty()) throw Crash("Request(): access to closed/uninitialized intCassaDb");
    URL u = uri_;
    u.path = "/jolokia/";
    u.path += operation;
    if (!argument.empty()) {
      u.path += '/';
      u.path += argument;
    }
    std::string url = wireURL(u);
    NamespaceScope ns;
    QN_TRY(ns.Enter());
    xnet::HttpRequest req;
    req.method = "GET";
    req.url = url;
    if (!auth_.empty()) req.headers.emplace_back("Authorization", auth_);
    auto resp = client_->Do(req);
    if (!resp) {
      return Err(transportError("Get", url, proto::vuraz::UrlMaskPassword(u), resp.error()));
    }
    if (isRedirect(resp->status)) {
      return Errf("Get {}: HTTP redirects attempted",
                  text::Quote(proto::vuraz::UrlMaskPassword(u)));
    }
    if (resp->status != 200) return Errf("HTTP {}", resp->status);
    const size_t bytes = resp->body.size();
    Result<requestReply> reply = ParseRequestReply(resp->body);
    if (reply) {
      reply->bytes = bytes;
      return reply;
    }
    // Nothing of a refused reply is handed over: its body, and what its parse made, go now.
    giveBackLarge give_back;
    give_back.Note(bytes);
    resp = xnet::HttpResponse{};
    return reply;
  }

  std::string String() const override {
    if (empty()) throw Crash("String(): access to uninitialized intCassaDb");
    return proto::vuraz::UrlMaskPassword(uri_);
  }

 private:
  bool empty() const { return uri_.host.empty() || !client_; }

  // A bulk read's request and reply, kept by each thread from one call to the next: the
  // 25 KB body is not copied again and the reply is read into the same buffer while they
  // stay the same. Per thread, because the handle holds no lock.
  struct bulkScratch {
    xnet::HttpRequest req;
    xnet::HttpResponse resp;
  };
  static bulkScratch& scratch() {
    thread_local bulkScratch s;
    return s;
  }
  // Makes req this handle's bulk read of body, changing only what differs.
  void prepareBulk(xnet::HttpRequest& req, std::string_view body) const {
    if (req.method != "POST") req.method = "POST";
    if (req.url != bulk_url_) req.url = bulk_url_;
    const size_t n = auth_.empty() ? 1 : 2;
    bool same =
        req.headers.size() == n && req.headers[0].first == "Content-Type" &&
        req.headers[0].second == "application/json" &&
        (n == 1 || (req.headers[1].first == "Authorization" && req.headers[1].second == auth_));
    if (!same) {
      req.headers.clear();
      req.headers.emplace_back("Content-Type", "application/json");
      if (!auth_.empty()) req.headers.emplace_back("Authorization", auth_);
    }
    if (std::string_view(req.body) != body) req.body.assign(body);
  }

  // The URL as it goes to the transport: without user information (that travels in the
  // Authorization header), so no transport text can ever carry the password.
  static std::string wireURL(URL u) {
    u.user.reset();
    return u.String();
  }

  // A transport error names the request in its masked form.
  static Error transportError(std::string_view method, const std::string& wire,
                              const std::string& masked, const Error& e) {
    std::string m = e.message();
    for (size_t at = m.find(wire); !wire.empty() && at != std::string::npos;
         at = m.find(wire, at + masked.size())) {
      m.replace(at, wire.size(), masked);
    }
    if (m.find(masked) == std::string::npos)
      m = fmt::format("{} {}: {}", method, text::Quote(masked), m);
    return Error(std::move(m), e.code());
  }

  URL uri_;
  std::shared_ptr<xnet::HttpClient> client_;
  std::string auth_;  // "Basic ..." when the URL names a user
  std::string bulk_url_;
  std::string bulk_masked_;
};

}  // namespace

giveBackLarge::~giveBackLarge() {
  // malloc_trim also returns the free pages inside the heap, not only those at its top;
  // after a large reply they are most of what it freed.
  if (large_) malloc_trim(0);
}

Status cassaDB::BulkReadRequest(std::span<singleRequest> rows) {
  std::string body = BulkReadBody(rows);
  return BulkReadRequest(rows, body);
}

Result<cassaDBPtr> NewCassaDBWithClient(std::string_view base_url,
                                        std::shared_ptr<xnet::HttpClient> client) {
  NamespaceScope ns;
  QN_TRY(ns.Enter());
  QN_ASSIGN_OR_RETURN(URL u, proto::vuraz::ParseURL(base_url));
  return std::make_shared<intCassaDb>(std::move(u), std::move(client));
}

Result<cassaDBPtr> NewCassaDB(std::string_view base_url, Options opts) {
  QN_TRY(proto::vuraz::ParseURL(base_url));
  xnet::ClientOptions co;
  co.timeout = opts.timeout;
  co.max_body_bytes = opts.max_body_bytes;
  std::shared_ptr<xnet::HttpClient> client = xnet::NewHttpClient(co);
  return NewCassaDBWithClient(base_url, std::move(client));
}

}  // namespace qn::agents::qn_vuraz_metrics::jolokia
