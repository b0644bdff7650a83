/*
 * Reads files with plain open and read calls, retrying reads that a signal interrupts. The tail
 * view is built on top of that: ReadLinesFromBottom loads the whole file, walks it with
 * ForEachLine while keeping a window of the newest lines, then copies that window out in reverse.
 */
#include "util/read_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "util/cleanup.h"

namespace kelto {
namespace {

Error ReadError(const std::string& path, std::string_view what, int error_number) {
  return Error(std::string(what) + " " + path + ": " +
               std::generic_category().message(error_number));
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ReadError(path, "open", errno));
  // Closes fd on every return below, the read-error path included.
  auto close_fd = Cleanup([fd] { ::close(fd); });
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ReadError(path, "read", errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

Result<LinesFromBottom> ReadLinesFromBottom(const std::string& path, int64_t count) {
  const std::string content = TRY(ReadWholeFile(path));
  const size_t wanted = count <= 0 ? 0 : static_cast<size_t>(count);
  // Only the newest `wanted` lines are kept while the file is walked.
  std::deque<std::string_view> newest;
  LinesFromBottom result;
  Status walked = ForEachLine(content, [&](std::string_view line) {
    ++result.total;
    // With a count of 0 the walk still runs to completion, so `total` and the line-length check
    // are still computed.
    if (wanted == 0) return;
    if (newest.size() == wanted) newest.pop_front();
    newest.push_back(line);
  });
  if (!walked.has_value()) return Fail(walked.error().With(path));
  result.lines.reserve(newest.size());
  // Walking the window back to front puts the file's last line at index 0. For lines a, b, c and
  // count 2, the window is b, c, the result is c, b, and total is 3.
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) result.lines.emplace_back(*it);
  return result;
}

}  // namespace kelto
