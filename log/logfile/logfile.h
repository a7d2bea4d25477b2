// A size-rotated log file.
//
// Writer appends to a file; before each write it checks that the path still names the open
// file (another program may have moved or removed it: the file is then reopened at the path)
// and rotates when the write would take the file past MaxSize. A rotated file is named
// path + "." + the UTC stamp yyyymmdd.hhmm, plus "." + index when the newest backup has the
// same stamp. At every opening the file's descriptor can be duplicated onto standard error
// and standard output, so whatever else writes there lands in the file too.
//
// Not thread-safe: the logger's line writer serialises all calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace qn::log::logfile {

struct Options {
  int64_t MaxSize = 0;   // bytes; 0 or less: never rotate
  int MaxBackups = 0;    // backups left after a rotation; 0 or less: keep all
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

class Writer {
 public:
  ~Writer();
  // Opens the file (create, append, mode 0640).
  [[nodiscard]] static Result<std::unique_ptr<Writer>> New(std::string path, Options opts,
                                                           Clock* clock = nullptr);
  // Appends data (after the checks of the path and the size); the count written, or the
  // error of the check or of the write. Data cut short by a failed write is ended with a
  // newline before the next data goes to the same file.
  [[nodiscard]] Result<size_t> Write(std::string_view data);
  void Close();

  struct Backup {
    std::string name;
    std::string stamp;
    int index = 0;
  };
  // The backups beside the file, newest first.
  std::vector<Backup> ListBackups() const;

 private:
  Writer(std::string path, Options opts, Clock* clock);
  Status open();
  Status check(size_t n);
  void rotate();

  std::string fileName_;
  int fd_ = -1;
  bool cut_ = false;  // the last write to the open file stopped inside its data
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options opts_;
  Clock* clock_;
  bool lastBackupKnown_ = false;
  std::string lastStamp_;
  int lastIndex_ = 0;
};

}  // namespace qn::log::logfile
