#pragma once
// The one logger: each record is one line of key=value pairs on the sink (standard output in the
// program): time (local RFC 3339 with milliseconds), level, msg, then the record's attributes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/error.h"

namespace base {

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  Attr(std::string_view k, Duration d);
  std::string key;
  std::string value;
};

// How much of an error's text a log record gives.
inline constexpr std::size_t kSaidInLog = 300;
// said is an error's whole text on one line, trimmed and cut to n characters (code points), a cut
// marked by "…": what a log record gives as why.
std::string said(const Error& err, std::size_t n = kSaidInLog);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // The default sink writes each line with one write(2) to standard output.
  explicit Logger(const Clock& clock = SystemClock(), Sink sink = {});

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log("INFO", msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log("WARN", msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log("ERROR", msg, attrs); }

  // A logger that writes nothing.
  static const Logger& Discard();

  // Line renders one record as the sink receives it (with the final line feed).
  static std::string Line(WallTime t, std::string_view level, std::string_view msg,
                          std::initializer_list<Attr> attrs);

 private:
  void log(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  const Clock* clock_;
  Sink sink_;
  bool discard_ = false;
  mutable std::mutex m_;
};

}  // namespace base
