// The fault-file tracker: how sibling agents on one host tell each other about faults.
//
// Two tasks driven by the shared ticker:
// - the writer (recordFaults) turns each new fault event of the fault pipeline into a fault
//   file in NotifyDir at once: FaultFileName with the event's UUID, holding the event as one
//   JSON line. The file is written under the final name plus ".tmp" and renamed when it is
//   complete and synced, so no reader ever sees a partial one; on any failure (a full disk
//   included) the temporary file is removed and nothing is left.
// - the reader (detectFaults) lists NotifyDir every tick (or, on a local file system, sees
//   from the folder's own times that it has not changed since a listing that found nothing
//   to act on); each fault file of another agent
//   (a name ending in ".fault" that does not contain AgentName) is read once when it is
//   fresh (modified no longer than Interlude before the tick) and its event offered to the
//   notification queue; the file is deleted at the first tick more than 5 s after it was
//   first seen. The folder is shared with other programs and is treated as hostile: only
//   regular files of at most 64 KiB are read, never through a link, and a bad entry costs one
//   warning.
//
// Thread contract: Start runs once; afterwards the writer and the reader share only the
// read-only fields. FaultsSeen belongs to the reader. The Tracker must outlive both tasks
// (the program keeps it for the whole run).
#pragma once

#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "core/polytick/polytick.h"

namespace qn::agents::faultwatch::tracker {

using api_client::Event;

// The largest fault file the reader takes.
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;
// How long after first seeing another agent's file the reader deletes it.
inline constexpr Duration kDeleteAfter = std::chrono::seconds(5);

struct Tracker {
  // The folder of every agent's fault files.
  std::string NotifyDir;
  // Events older than this (writer) and files older than this (reader) are ignored.
  Duration Interlude = std::chrono::seconds(120);
  // The name of this agent's fault files; "%s" stands for the event's UUID.
  std::string FaultFileName;
  uint64_t Host = 0;
  // Files whose name contains it are this agent's own.
  std::string AgentName;
  // When the reader first saw each fault file of another agent.
  std::map<std::string, Time> FaultsSeen;
  // The reader's subscription, for Stop.
  std::shared_ptr<core::polytick::Subscriber> subs;
  // The folder (device, inode, modification and change times) as it was when the reader
  // last listed it and found no fault file of another agent there: while it stays the same
  // and on a local file system, a listing would find the same, so none is made. Any entry
  // made, removed or renamed in it, and any change of its mode or owner, changes it.
  struct FolderStamp {
    uint64_t dev = 0, ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
  };
  std::optional<FolderStamp> quiet;
  // The wall clock the folder's times are held against.
  Clock* Wall = &RealClock();

  // Starts the writer (check-in "tracker.recordFaults") and the reader (check-in
  // "tracker.detectFaults"), each under the crash-restart runner with its default limits.
  // When either returns it closes the other's tick queue and lets go of its own
  // subscription.
  void Start(std::shared_ptr<core::polytick::Subscriber> writer,
             std::shared_ptr<core::polytick::Subscriber> reader, Chan<Event>& faults,
             Chan<Event>& notifications);
  // Closes the reader's tick queue (and so ends both tasks).
  void Stop();

  // The writer: until the tick queue or the event queue is closed.
  void recordFaults(Chan<Time>& ticks, Chan<Event>& faults, checkin::State& state);
  // Writes one event's fault file unless it began more than Interlude before last_tick.
  void recordFault(const Event& e, Time last_tick);

  // The reader: one scan per tick until the tick queue is closed.
  void detectFaults(Chan<Time>& ticks, Chan<Event>& notifications, checkin::State& state);
  // One scan of NotifyDir at tick time t.
  void scan(Time t, Chan<Event>& notifications, checkin::State& state);

  // FaultFileName filled with uuid.
  std::string fileName(const std::string& uuid) const;
  // NotifyDir joined with name.
  std::string path(const std::string& name) const;
};

// The time in ts in nanoseconds since the epoch; a time past what int64_t holds (before 1678
// or after 2262, as a file's times may be set) is held at its least or greatest value.
[[nodiscard]] int64_t timespecNanos(const timespec& ts);
// How long after its last change a folder's times are trusted to show the next one.
inline constexpr int64_t kFolderSettleNs = 2'000'000'000;
// True when a folder whose times are mtime_ns and ctime_ns (since the epoch) would show a
// change of its entries made from now_ns on: both at least kFolderSettleNs before now_ns. A
// file system keeps these times in steps (of a tick of the kernel's coarse clock, or of
// whole seconds on ext4 with small inodes), and a change in the same step as the last one
// leaves them as they are; a time after now_ns (the clock stepped back) never settles.
[[nodiscard]] bool folderTimesSettled(int64_t mtime_ns, int64_t ctime_ns, int64_t now_ns);

// The contents of a regular file of at most limit bytes at path, read without following a
// link and without waiting on a FIFO or device.
[[nodiscard]] Result<std::string> readSmallFile(const std::string& path, std::size_t limit);

// The event in a literal notation with its type and field names (for debug lines).
std::string eventLiteral(const Event& e);

}  // namespace qn::agents::faultwatch::tracker
