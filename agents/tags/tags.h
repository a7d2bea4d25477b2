// Host tags kept in step with the API.
//
// The syncer collects tags from named sources (AddSource gives a queue of TagsPayload; the
// source sends its latest tags on it and closes it when it has nothing more to say) and, on
// every 60th tick of the shared ticker, sends the cleaned union of every source's tags with
// ModifyTags when it differs from the set last sent successfully. In "merge" mode the tags
// are added to the host's; in "mirror" mode (removals ["*"]) the host's set becomes exactly
// the sources' set, and nothing is sent until every registered source has delivered. A
// failed update is tried again on the next 60th tick.
//
// Cleaning: in keys and values every character outside [0-9A-Za-z.,:_#-] (one UTF-8
// character, or one byte that is not valid UTF-8) becomes "_"; a tag whose key cleans to
// empty is dropped; of tags with the same cleaned key the one with the greatest value
// (byte-wise) is kept.
//
// Thread contract: AddSource may be called from any task. One lock guards the sources and
// their tags; the API call and log lines are made without it. The syncer's loop and each
// source's reader are tasks of their own that keep the syncer alive until they end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/api_client.h"
#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/error/error.h"
#include "core/polytick/polytick.h"

namespace qn::agents::tags {

using api_client::Tag;
using api_client::TagsPayload;

// Where the syncer sends.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  [[nodiscard]] virtual Status ModifyTags(
      uint64_t host, const std::vector<Tag>& additions,
      const std::optional<std::vector<std::string>>& removals) = 0;
};

// The API client's hosts service as the syncer's client (the service must outlive it).
class HostsClient final : public ApiClient {
 public:
  explicit HostsClient(api_client::HostsService& hosts) : hosts_(hosts) {}
  [[nodiscard]] Status ModifyTags(
      uint64_t host, const std::vector<Tag>& additions,
      const std::optional<std::vector<std::string>>& removals) override {
    return hosts_.ModifyTags(host, additions, removals);
  }

 private:
  api_client::HostsService& hosts_;
};

class Syncer {
 public:
  virtual ~Syncer() = default;
  // A new source's queue (capacity 1). A name that is already known ends the process
  // (FATAL "tag source NAME already registered: true|false", status 1); a source that
  // closed its queue after an empty payload (or none) is forgotten and may be added again.
  virtual std::shared_ptr<Chan<TagsPayload>> AddSource(const std::string& name) = 0;
  // Closes when the loop has ended (its tick queue was closed) and let go of its
  // subscription.
  virtual const Signal& Finished() const = 0;
};

// Sets the subscription's period to 60 ticks (phase 0) and starts the loop. Any mode other
// than "mirror" is merge. client must outlive the loop.
std::shared_ptr<Syncer> NewSyncer(uint64_t host, std::shared_ptr<core::polytick::Subscriber> subs,
                                  ApiClient* client, const std::string& mode);

// One key or value cleaned by the character rule.
std::string CleanTagText(std::string_view s);
// Cleaned tags, one per key, in key order.
std::vector<Tag> CleanupTagNameValue(const std::vector<Tag>& tags);

namespace detail {

// The syncer; its tasks are thin loops over the steps below, which tests call directly.
class tagSyncer final : public Syncer, public std::enable_shared_from_this<tagSyncer> {
 public:
  tagSyncer(uint64_t host, std::shared_ptr<core::polytick::Subscriber> subs, ApiClient* client,
            const std::string& mode);

  std::shared_ptr<Chan<TagsPayload>> AddSource(const std::string& name) override;
  const Signal& Finished() const override { return finished_; }

  // Enters the name as an active source; false (with the known source's flag) when known.
  bool enter(const std::string& name, bool& active);
  // A payload taken from the source's queue.
  void store(const std::string& name, const TagsPayload& p);
  // The source's queue was closed.
  void sourceClosed(const std::string& name);
  // One delivered tick.
  void syncOnce();
  // The loop over the subscription's ticks.
  void loop();

 private:
  std::mutex mu_;                            // guards sources_ and tags_
  std::map<std::string, bool> sources_;      // source name -> active
  std::map<std::string, TagsPayload> tags_;  // source name -> latest payload, cleaned
  const uint64_t hostID_;
  const std::shared_ptr<core::polytick::Subscriber> subs_;
  ApiClient* const apiClient_;
  const bool mirror_;
  std::vector<Tag> lastSent_;  // the loop's own: additions of the last successful update
  Signal finished_;
};

}  // namespace detail
}  // namespace qn::agents::tags
