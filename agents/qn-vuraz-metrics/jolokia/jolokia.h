// The agent's client of the node's Jolokia bridge (JMX over HTTP and JSON).
//
// A handle (cassaDB, made by NewCassaDB from the bridge's base URL) offers a single GET
// operation with a strict check of its reply (Request: "version", a read of one attribute, a
// read of an object-name pattern) and the bulk read of many attributes in one POST
// (BulkReadRequest), which fills the caller's rows in place.
//
// Every request joins the node's network namespace on the calling thread for its duration,
// goes through the process-wide HTTP transport with a client of the handle's own (60 s per
// request, redirects refused), and carries the URL's user name and password as HTTP Basic
// authentication. The password never appears in an error: a URL is only ever written in the
// form UrlMaskPassword gives, which String() returns too.
//
// Thread contract: the handle holds no lock. Request and BulkReadRequest may run at the same
// time from any number of tasks (each call keeps its own copy of the URL, and a bulk read
// writes only into the rows its caller passed). Close is called only before a handle is
// shared; using a closed handle is a programming error and crashes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/proto/vuraz/vuraz.h"
#include "base/error/error.h"
#include "base/text/text.h"
#include "core/telemetry/telemetry.h"
#include "xnet/http.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {

// Errors of a bulk read's rows and of the call as a whole.
inline constexpr std::string_view kMissingValueAttr = "missing value attr";
inline constexpr std::string_view kInvalidValueType = "invalid value type";
inline constexpr std::string_view kAllRequestsFailed = "all requests failed";

// One row of a bulk read, owned by the caller and filled in place. value.Name and
// value.Type belong to the caller; value.Value is the number read (0 when none was) and err
// says why there was none.
struct singleRequest {
  std::string mbean;
  std::string attr;
  std::optional<Error> err;
  core::telemetry::Specimen value;
};

// The checked reply of Request: its "request" object and its value object (a text value
// comes back as an object whose only member "value" holds the text).
struct requestReply {
  text::Json request;
  text::Json value;
  size_t bytes = 0;  // the length of the reply body it was read from
};

// A reply body past this size, and what its parse made, are not kept once it has been
// read. The usual replies are tens of kilobytes; a pattern read of every table is about
// 120 bytes a table, and its parse takes several times the body, so that one reply of
// megabytes (tens of thousands of tables) would otherwise leave the process that much
// larger for the rest of the run.
inline constexpr size_t kLargeReplyBytes = 256 << 10;

// Hands the heap's free memory back to the system when it leaves its scope, once a reply
// past kLargeReplyBytes has been noted: the allocator keeps what a large reply and its
// parse freed (the reply's many small pieces most of all) unless told to return it.
// Declared before what holds a reply, so that it runs after all of that is freed. One per
// scope, on the stack of the thread that reads.
class giveBackLarge {
 public:
  giveBackLarge() = default;
  giveBackLarge(const giveBackLarge&) = delete;
  giveBackLarge& operator=(const giveBackLarge&) = delete;
  ~giveBackLarge();
  // A reply of `bytes` was read in this scope.
  void Note(size_t bytes) { large_ = large_ || bytes > kLargeReplyBytes; }

 private:
  bool large_ = false;
};

class cassaDB {
 public:
  virtual ~cassaDB() = default;
  // Reads every row in one POST with a body made by BulkReadBody(rows) beforehand (the
  // status poller builds it once). Fails as a whole on a transport error, an unreadable or
  // mismatched reply, or when no row was read; rows with err set are the caller's to report.
  [[nodiscard]] virtual Status BulkReadRequest(std::span<singleRequest> rows,
                                               std::string_view body) = 0;
  // The same, building the body on the spot.
  [[nodiscard]] Status BulkReadRequest(std::span<singleRequest> rows);
  // Empties the handle; nothing is sent.
  virtual void Close() = 0;
  // GET of "/jolokia/" + operation (+ "/" + argument when there is one). A failed call gives
  // back what a large reply left; a reply handed over is the caller's to give back once
  // dropped (giveBackLarge, noting its bytes). A bulk read gives back its own.
  [[nodiscard]] virtual Result<requestReply> Request(std::string_view operation,
                                                     std::string_view argument) = 0;
  // The base URL with its password masked.
  virtual std::string String() const = 0;
};

using cassaDBPtr = std::shared_ptr<cassaDB>;

// Settings of a handle; tests shorten the time-out.
struct Options {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // A reply body longer than this fails the call instead of growing without bound.
  size_t max_body_bytes = 32 << 20;
};

// Makes a handle for the base URL (ParseURL's rules); the error of ParseURL otherwise.
[[nodiscard]] Result<cassaDBPtr> NewCassaDB(std::string_view base_url, Options opts = {});
// The same over a given HTTP client (tests record what goes on the wire through it).
[[nodiscard]] Result<cassaDBPtr> NewCassaDBWithClient(std::string_view base_url,
                                                      std::shared_ptr<xnet::HttpClient> client);

// The POST body of a bulk read: a JSON array of {"type":"read","mbean":..,"attribute":..}
// in row order, no white space.
std::string BulkReadBody(std::span<const singleRequest> rows);

// Reads a bulk reply into the rows (reset first). The bridge's reply is hostile input: any
// shape is answered with an error or row errors, never a crash. readable is how many bytes
// from body.data() may be read: with room for the parser's padding past the body, the body
// is parsed where it is instead of in a copy.
[[nodiscard]] Status ParseBulkReply(std::string_view body, std::span<singleRequest> rows,
                                    size_t readable = 0);

// The document capacity, in bytes, that the calling thread's bulk-reply parser keeps from one
// read to the next (tests check that a large reply never leaves its buffers there).
size_t ThreadParserCapacity();

// Reads and checks the body of a GET reply.
[[nodiscard]] Result<requestReply> ParseRequestReply(std::string_view body);

}  // namespace qn::agents::qn_vuraz_metrics::jolokia
