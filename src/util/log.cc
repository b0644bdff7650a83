#include "util/log.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "util/mutex.h"
#include "util/paths.h"
#include "util/rotating_writer.h"
#include "util/strings.h"
#include "util/thread_annotations.h"

namespace kelto {

namespace {

// The process-wide output. Never destroyed, so that code running during
// process exit (static destructors, late threads) can still log.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one whole line to the file, or to standard error before InitLog.
  void Write(std::string_view line) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    if (writer_ == nullptr) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
    // The writer reports its own failures on standard error.
    (void)writer_->Write(line);
  }

  // Installs `writer` and returns the one it replaces (null for none).
  std::unique_ptr<RotatingWriter> Swap(std::unique_ptr<RotatingWriter> writer)
      LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    std::swap(writer_, writer);
    return writer;
  }

 private:
  Mutex mu_;
  std::unique_ptr<RotatingWriter> writer_ GUARDED_BY(mu_);
};

Logger& TheLogger() {
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  static Logger* const logger = ::new (storage) Logger();
  return *logger;
}

// Lets the compression thread of a replaced writer finish, then closes it.
// Called without the logger lock so that other threads keep logging.
void Retire(std::unique_ptr<RotatingWriter> writer) {
  if (writer == nullptr) return;
  writer->WaitForBackgroundWork();
  writer.reset();
}

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

constexpr LogLevel kMinimumLevel = LogLevel::kInfo;

}  // namespace

LogField ErrorField(const Error& err) { return LogField{"error", err.message()}; }

void InitLog() { InitLogAt(LogPath()); }

void InitLogAt(const std::string& path) {
  Retire(TheLogger().Swap(std::make_unique<RotatingWriter>(path)));
}

void ShutdownLog() { Retire(TheLogger().Swap(nullptr)); }

void LogWith(LogLevel level, std::string_view msg, std::vector<LogField> fields) {
  if (level < kMinimumLevel) return;
  try {
    nlohmann::json entry = nlohmann::json::object();
    for (LogField& field : fields) {
      // A field must not hide the fixed keys of the line.
      if (field.key == "level" || field.key == "msg" || field.key == "time") {
        entry["fields." + field.key] = std::move(field.value);
      } else {
        entry[field.key] = std::move(field.value);
      }
    }
    entry["level"] = LevelWord(level);
    entry["msg"] = std::string(msg);
    entry["time"] = LocalTimestamp();
    std::string line = EncodeJsonHtmlSafe(entry);
    line.push_back('\n');
    TheLogger().Write(line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log: entry lost: %s\n", e.what());
  }
}

namespace {

// The text of a dump (valid UTF-8) with <, >, &, U+2028 and U+2029 escaped.
std::string EscapeHtmlInDump(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    // The characters below only occur inside strings of the dumped text, so
    // every occurrence is escaped without tracking where strings start.
    switch (ch) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the dump is valid UTF-8,
    // so E2 always starts a sequence.
    if (static_cast<unsigned char>(ch) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(ch);
  }
  return out;
}

}  // namespace

// Invalid UTF-8 becomes U+FFFD instead of an exception.
std::string EncodeJsonHtmlSafe(const nlohmann::json& value, int indent) {
  return EscapeHtmlInDump(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJsonHtmlSafe(const nlohmann::ordered_json& value, int indent) {
  return EscapeHtmlInDump(
      value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kelto
