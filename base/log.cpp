/*
 * Builds each record as one line and passes it to the sink. Logger::log reads the clock and
 * formats through Line before it takes the mutex, which covers just the sink call, so threads
 * sharing a logger cannot mix their lines.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace base {

Attr::Attr(std::string_view k, double v) : key(k), value(FormatGoFloat(v, 'g')) {}

Attr::Attr(std::string_view k, Duration d) : key(k), value(FormatDuration(d)) {}

std::string said(const Error& err, std::size_t n) {
  std::string text = err.Text();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return Cut(text, n);
}

namespace {

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so that it stays visible after the equals sign.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    std::size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // Width 1 marks an undecodable byte; a real U+FFFD in the text is three bytes wide and passes.
    if (r == 0xFFFD && w == 1) return true;
    if (r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
        r == 0x202F || r == 0x205F || r == 0x3000)
      return true;
    // Quote adds two quote marks, so any other length means it escaped the character.
    if (Quote(s.substr(i, w)).size() != w + 2) return true;  // not printable
    i += w;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v))
    out += Quote(v);
  else
    out += v;
}

}  // namespace

// The clock is kept by address and must outlive the logger.
Logger::Logger(const Clock& clock, Sink sink) : clock_(&clock), sink_(std::move(sink)) {
  if (!sink_)
    sink_ = [](std::string_view line) {
      while (!line.empty()) {
        // A write may take only part of the line; the loop sends the rest.
        ssize_t n = ::write(1, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the host closed the log pipe; records are dropped
        line.remove_prefix(static_cast<std::size_t>(n));
      }
    };
}

const Logger& Logger::Discard() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static const Logger* l = [] {
    auto* lg = new Logger(SystemClock(), [](std::string_view) {});
    lg->discard_ = true;
    return lg;
  }();
  return *l;
}

std::string Logger::Line(WallTime t, std::string_view level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out = "time=" + FormatLocalMillis(t) + " level=";
  out += level;
  out += " msg=";
  appendValue(out, msg);
  for (const auto& a : attrs) {
    out += ' ';
    appendValue(out, a.key);
    out += '=';
    appendValue(out, a.value);
  }
  out += '\n';
  return out;
}

void Logger::log(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (discard_) return;
  std::string line = Line(clock_->Now(), level, msg, attrs);
  std::lock_guard l(m_);
  sink_(line);
}

}  // namespace base
