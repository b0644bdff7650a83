// File: util/rotating_writer.h
//
// A log file that is moved aside when it would grow past a size limit. The
// moved copy is named after the file with the local time of the move between
// the base name and the extension:
//
//   /var/log/kelto/kelto-admin.log
//   /var/log/kelto/kelto-admin-2025-03-01T14-07-09.123.log      (just moved)
//   /var/log/kelto/kelto-admin-2025-02-27T09-12-44.801.log.gz   (compressed)
//
// A background thread of the writer compresses copies to ".gz" and deletes the
// copies beyond the newest `max_copies` and those older than `max_age`.
//
//   RotatingWriter writer("/var/log/kelto/kelto-admin.log");
//   Status s = writer.Write("{\"msg\":\"hello\"}\n");
//
// Failures to create, write or move the file lose the line, are reported on
// standard error and come back as an error; nothing throws.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto {

inline constexpr FixedError kLineTooLong{"log line longer than the file size limit"};

struct RotatingWriterOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A line that would take the file past this size starts a new file.
  int64_t max_size_bytes = 1 << 20;
  // Rotated copies kept, newest first; older ones are deleted. Zero keeps all.
  int max_copies = 2;
  // Copies whose name time is older than this are deleted. Zero keeps all.
  std::chrono::milliseconds max_age = std::chrono::days(30);
  // Gzip copies to "<copy>.gz".
  bool compress = true;
  // Source of the current time for copy names and the age limit; the system
  // clock when empty.
  Clock clock;
};

class RotatingWriter {
 public:
  explicit RotatingWriter(std::string path, RotatingWriterOptions options = {});
  // Waits for the background work that is already due, then closes the file.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line` (the caller includes the line feed) in one piece. Opens or
  // creates the file on first use and rotates it first when the line would
  // take it past the size limit. Returns kLineTooLong for a line longer than
  // the limit, or an error with the system's reason; the line is then lost.
  Status Write(std::string_view line) LOCKS_EXCLUDED(mu_);

  // Blocks until the background thread has no copies left to compress or
  // delete from the rotations so far.
  void WaitForBackgroundWork() LOCKS_EXCLUDED(mill_mu_);

  const std::string& path() const { return path_; }

  // The name of a rotated copy of `path` made at `when` (local time), e.g.
  // "/d/kelto-admin-2025-03-01T14-07-09.123.log".
  static std::string CopyName(const std::string& path, std::chrono::system_clock::time_point when);

 private:
  std::chrono::system_clock::time_point Now() const;
  Status OpenExistingOrNew(size_t next_line_bytes) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status OpenNew() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status Rotate() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseFile() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void RequestMill() LOCKS_EXCLUDED(mill_mu_);
  void MillLoop() LOCKS_EXCLUDED(mill_mu_);
  // Compresses and deletes copies; runs on the background thread only.
  void MillOnce();

  // Fixed at construction.
  const std::string path_;
  const RotatingWriterOptions options_;

  // Serialises size checks, rotation and writes.
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool has_opened_ GUARDED_BY(mu_) = false;

  // Hand-over of work to the background thread. Taken after mu_ when both
  // are held (Write asks for a mill while it holds mu_).
  Mutex mill_mu_;
  CondVar mill_cv_;  // a mill asked for or finished, or stopping
  bool mill_requested_ GUARDED_BY(mill_mu_) = false;
  bool mill_running_ GUARDED_BY(mill_mu_) = false;
  bool stopping_ GUARDED_BY(mill_mu_) = false;
  std::thread mill_thread_;  // started by the constructor, joined by the destructor
};

}  // namespace kelto
