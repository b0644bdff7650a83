/*
 * Appends lines to a log file. When the next line would push the file past max_size_bytes, it
 * renames the file to a copy stamped with local time and starts a new one. A background thread,
 * started in the constructor, does the slow work: gzipping copies and pruning them by count and
 * age. Writers only set mill_requested_ under mill_mu_ and signal mill_cv_. mu_ covers the open
 * descriptor and size_; mill_mu_ covers the request, running and stopping flags. The destructor
 * stops and joins the thread before it closes the file.
 */
#include "util/rotating_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelto {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Length of "2025-03-01T14-07-09.123".
constexpr size_t kStampLength = 23;

// Owns one descriptor and closes it on destruction, unless release has handed it elsewhere. -1
// means it holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Reports a failure of the log file on standard error: the log itself cannot
// carry it.
Error ReportFailure(const std::string& what, int err) {
  std::string text = what + ": " + std::error_code(err, std::generic_category()).message();
  std::fprintf(stderr, "log: %s\n", text.c_str());
  return Error(std::move(text));
}

// For "/var/log/kelto/kelto-admin.log" the parts are dir "/var/log/kelto", prefix "kelto-admin-"
// and ext ".log".
struct PathParts {
  std::string dir;     // "" for a bare file name
  std::string prefix;  // base name without extension, plus "-"
  std::string ext;     // ".log", or "" without a dot
};

PathParts SplitLogPath(const std::string& path) {
  PathParts parts;
  size_t slash = path.rfind('/');
  std::string file = path;
  if (slash != std::string::npos) {
    // A file directly under the root, such as "/x.log", keeps "/" as its directory instead of the
    // empty string.
    parts.dir = path.substr(0, slash == 0 ? 1 : slash);
    file = path.substr(slash + 1);
  }
  // The dot is searched for in the file name only, so a dot in a directory name is never taken as
  // the extension. "a.b.log" gives ext ".log" and prefix "a.b-".
  size_t dot = file.rfind('.');
  if (dot != std::string::npos) {
    parts.ext = file.substr(dot);
    file.resize(dot);
  }
  parts.prefix = file + "-";
  return parts;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string FormatStamp(TimePoint when) {
  auto ms_total =
      std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // This rounds toward minus infinity, so ms stays within 0..999 for times before the epoch. For
  // example, -1500 ms gives seconds (-2499)/1000 = -2 and ms 500.
  time_t seconds = static_cast<time_t>(ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000);
  int ms = static_cast<int>(ms_total - static_cast<int64_t>(seconds) * 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// Reads back a stamp written by FormatStamp; false for any other text.
bool ParseStamp(std::string_view text, TimePoint* when) {
  if (text.size() != kStampLength) return false;
  // Each 'd' must be a digit and every other character must match exactly, so number() below only
  // ever sees digits.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto number = [&](size_t pos, size_t len) {
    int value = 0;
    for (size_t i = pos; i < pos + len; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  struct tm local {};
  local.tm_year = number(0, 4) - 1900;
  local.tm_mon = number(5, 2) - 1;
  local.tm_mday = number(8, 2);
  local.tm_hour = number(11, 2);
  local.tm_min = number(14, 2);
  local.tm_sec = number(17, 2);
  // -1 lets mktime decide whether daylight saving applied, matching the localtime_r that wrote the
  // stamp.
  local.tm_isdst = -1;
  time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return false;
  *when = std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(number(20, 3));
  return true;
}

// lstat does not follow links, so a dangling symbolic link still counts as taken when copy names
// are chosen.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with permission 0755.
int MakeDirs(const std::string& dir) {
  // An empty directory means a bare file name in the current directory, so there is nothing to
  // create.
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents are created first by recursion. For "a/b/c" that means "a", then "a/b", then
    // "a/b/c".
    int err = MakeDirs(dir.substr(0, slash));
    if (err != 0) return err;
  }
  // EEXIST is accepted in case another creator made the directory between the stat and the mkdir.
  // The error number is returned, not -1.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Gzips `source` into `source.gz` with the source's permission, then removes
// the source.
Status CompressCopy(const std::string& source) {
  const std::string target = source + ".gz";
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(ReportFailure("open " + source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(ReportFailure("stat " + source, errno));

  // The target is created 0600 and only then widened to the source's permission, so it is never
  // more open than the source in between.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(ReportFailure("create " + target, errno));
  ::fchmod(out.get(), st.st_mode & 07777);
  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    ::unlink(target.c_str());
    return Fail(ReportFailure("gzip " + target, ENOMEM));
  }
  // Once gzdopen succeeds, the gzFile owns the descriptor; releasing it here stops UniqueFd from
  // closing it a second time.
  out.release();  // gzclose closes it now

  std::vector<char> buffer(64 * 1024);
  int failure = 0;
  std::string failed_step;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      failed_step = "read " + source;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes it took and 0 on error, so any shortfall is
    // treated as a failed write.
    if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failure = errno != 0 ? errno : EIO;
      failed_step = "write " + target;
      break;
    }
  }
  // gzclose flushes the last compressed data, so its failure also counts as a write failure. It is
  // recorded only when nothing failed earlier, so the first cause is the one reported.
  if (gzclose(gz) != Z_OK && failure == 0) {
    failure = errno != 0 ? errno : EIO;
    failed_step = "write " + target;
  }
  // The partial target is removed and the source is kept, so a later mill run finds the plain copy
  // again and retries.
  if (failure != 0) {
    ::unlink(target.c_str());
    return Fail(ReportFailure(failed_step, failure));
  }
  if (::unlink(source.c_str()) != 0) return Fail(ReportFailure("remove " + source, errno));
  return Ok();
}

void RemoveIfPresent(const std::string& path) {
  // A file that is already gone is not reported as a failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ReportFailure("remove " + path, errno);
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, RotatingWriterOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  // The thread starts in the body, after every member is initialised, because MillLoop reads path_
  // and options_.
  mill_thread_ = std::thread([this] { MillLoop(); });
}

// stopping_ is set under mill_mu_ before the signal, so the loop cannot miss it between checking
// and waiting. A request still pending is served before the loop returns, and only after the join
// is the file closed under mu_.
RotatingWriter::~RotatingWriter() {
  {
    MutexLock lock(&mill_mu_);
    stopping_ = true;
  }
  mill_cv_.SignalAll();
  mill_thread_.join();
  MutexLock lock(&mu_);
  CloseFile();
}

// For "/var/log/kelto/kelto-admin.log" this gives "/var/log/kelto/kelto-admin-<stamp>.log", which
// MillOnce later recognises by its prefix, stamp and extension.
std::string RotatingWriter::CopyName(const std::string& path, TimePoint when) {
  PathParts parts = SplitLogPath(path);
  return JoinDir(parts.dir, parts.prefix + FormatStamp(when) + parts.ext);
}

TimePoint RotatingWriter::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

Status RotatingWriter::Write(std::string_view line) {
  const auto length = static_cast<int64_t>(line.size());
  // A line longer than the whole limit would not fit even in an empty file, so it is refused
  // before any locking or rotation.
  if (length > options_.max_size_bytes) {
    std::fprintf(stderr, "log: %s: line of %lld bytes is longer than the limit of %lld\n",
                 path_.c_str(), static_cast<long long>(length),
                 static_cast<long long>(options_.max_size_bytes));
    return Fail(kLineTooLong);
  }

  MutexLock lock(&mu_);
  // The file is opened lazily on the first write. It is also reopened here after a rotation or
  // open that failed and left fd_ at -1.
  if (fd_ < 0) {
    Status opened = OpenExistingOrNew(line.size());
    if (!opened) return opened;
  }
  // The file rotates before the write, so no file grows past the limit. With a limit of 100, size_
  // 90 and a 20-byte line, the line starts a new file.
  if (size_ + length > options_.max_size_bytes) {
    Status rotated = Rotate();
    if (!rotated) return rotated;
  }

  const char* data = line.data();
  size_t left = line.size();
  // write may accept fewer bytes than asked; the loop resumes after them, and size_ counts only
  // bytes actually written.
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ReportFailure("write " + path_, errno));
    }
    data += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return Ok();
}

Status RotatingWriter::OpenExistingOrNew(size_t next_line_bytes) {
  if (!has_opened_) {
    // Copies left over by an earlier run are compressed and pruned as well.
    has_opened_ = true;
    RequestMill();
  }

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(ReportFailure("stat " + path_, errno));
  }
  // An existing file with no room for the next line is rotated at once rather than appended to.
  if (st.st_size + static_cast<int64_t>(next_line_bytes) > options_.max_size_bytes) {
    return Rotate();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(ReportFailure("open " + path_, errno));
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingWriter::OpenNew() {
  PathParts parts = SplitLogPath(path_);
  if (int err = MakeDirs(parts.dir); err != 0) {
    return Fail(ReportFailure("create directory " + parts.dir, err));
  }

  mode_t mode = 0600;
  struct stat st {};
  // If a file already sits at path_, it is renamed to a stamped copy before the new file is
  // created.
  if (::stat(path_.c_str(), &st) == 0) {
    // The new file keeps the permission the old one was given.
    mode = st.st_mode & 07777;
    TimePoint when = Now();
    std::string copy = CopyName(path_, when);
    // Two rotations within one millisecond would otherwise overwrite a copy.
    for (int i = 1; i < 1000 && (PathExists(copy) || PathExists(copy + ".gz")); ++i) {
      copy = CopyName(path_, when + std::chrono::milliseconds(i));
    }
    if (::rename(path_.c_str(), copy.c_str()) != 0) {
      return Fail(ReportFailure("move " + path_ + " to " + copy, errno));
    }
  }

  // O_EXCL detects a file that appeared at path_ after the rename. In that case it is opened for
  // appending instead, below.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    // The process umask must not change the permission of the log.
    ::fchmod(fd, mode);
  } else if (errno == EEXIST) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Fail(ReportFailure("create " + path_, errno));
  struct stat opened {};
  fd_ = fd;
  // The size comes from fstat because a file opened after EEXIST may already hold data.
  size_ = ::fstat(fd, &opened) == 0 ? opened.st_size : 0;
  return Ok();
}

Status RotatingWriter::Rotate() {
  CloseFile();
  Status opened = OpenNew();
  // The mill is requested even when OpenNew failed, since a copy renamed before the failure still
  // needs compressing and pruning.
  RequestMill();
  return opened;
}

void RotatingWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void RotatingWriter::RequestMill() {
  {
    MutexLock lock(&mill_mu_);
    mill_requested_ = true;
  }
  mill_cv_.SignalAll();
}

// Returns only once no request is pending and no run is in progress. MillLoop signals after each
// run, which wakes this wait.
void RotatingWriter::WaitForBackgroundWork() {
  MutexLock lock(&mill_mu_);
  while (mill_requested_ || mill_running_) mill_cv_.Wait(&mill_mu_);
}

// mill_mu_ is held except during MillOnce, which runs under MutexUnlock so that writers can post
// new requests meanwhile. Requests collapse into one flag, so several rotations may be served by
// one run. A pending request is always served before a stop ends the loop.
void RotatingWriter::MillLoop() {
  MutexLock lock(&mill_mu_);
  for (;;) {
    while (!mill_requested_ && !stopping_) mill_cv_.Wait(&mill_mu_);
    if (mill_requested_) {
      mill_requested_ = false;
      mill_running_ = true;
      {
        MutexUnlock unlocked(&mill_mu_);
        MillOnce();
      }
      mill_running_ = false;
      mill_cv_.SignalAll();
      continue;
    }
    return;  // stopping, nothing left to do
  }
}

// Lists the log's directory, groups each stamped copy's plain and ".gz" forms into one entry,
// sorts the entries newest first, removes those past the count or age limit, and compresses the
// plain copies that remain.
void RotatingWriter::MillOnce() {
  PathParts parts = SplitLogPath(path_);
  const std::string dir = parts.dir.empty() ? "." : parts.dir;
  Dir handle(::opendir(dir.c_str()));
  if (!handle) {
    if (errno != ENOENT) ReportFailure("list " + dir, errno);
    return;
  }

  struct Copy {
    std::string path;  // without ".gz"
    TimePoint when;
    bool has_plain = false;
    bool has_gz = false;
  };
  std::vector<Copy> copies;
  const std::string gz_ext = parts.ext + ".gz";
  while (struct dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    // The live file, such as "kelto-admin.log", lacks the "-" of the prefix and is skipped. So is
    // any name whose middle is not a valid stamp.
    if (!name.starts_with(parts.prefix)) continue;
    bool is_gz = name.ends_with(gz_ext);
    if (!is_gz && !name.ends_with(parts.ext)) continue;
    size_t ext_length = is_gz ? gz_ext.size() : parts.ext.size();
    // Guards the substr below for names that contain the prefix and the extension but nothing
    // between them.
    if (name.size() < parts.prefix.size() + ext_length) continue;
    std::string_view stamp =
        name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - ext_length);
    TimePoint when;
    if (!ParseStamp(stamp, &when)) continue;

    // Stripping ".gz" lets both forms of one copy share a single entry in `copies`.
    std::string plain_name(name.substr(0, name.size() - (is_gz ? 3 : 0)));
    std::string path = JoinDir(parts.dir, plain_name);
    auto it = std::find_if(copies.begin(), copies.end(),
                           [&](const Copy& c) { return c.path == path; });
    if (it == copies.end()) {
      copies.push_back(Copy{path, when});
      it = copies.end() - 1;
    }
    (is_gz ? it->has_gz : it->has_plain) = true;
  }
  handle.reset();

  // Newest first, so the index in the loop below is the copy's rank. Equal stamps are ordered by
  // path to keep the order fixed.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.path > b.path;
  });

  const TimePoint cutoff = Now() - options_.max_age;
  for (size_t i = 0; i < copies.size(); ++i) {
    const Copy& copy = copies[i];
    // A max_copies of 0 sets no count limit. With 3, indexes 0 to 2 are kept and the rest are
    // removed.
    bool too_many = options_.max_copies > 0 && i >= static_cast<size_t>(options_.max_copies);
    // A max_age of zero or less sets no age limit.
    bool too_old = options_.max_age.count() > 0 && copy.when < cutoff;
    if (too_many || too_old) {
      if (copy.has_plain) RemoveIfPresent(copy.path);
      if (copy.has_gz) RemoveIfPresent(copy.path + ".gz");
      continue;
    }
    // A plain copy beside a ".gz" is a compression that was cut short: redo it.
    if (options_.compress && copy.has_plain) (void)CompressCopy(copy.path);
  }
}

}  // namespace kelto
