#pragma once
// The library's own reports go to a Logger that its user hands in; it never writes to standard
// output, which carries the program's log. The Logger is the open platform's own logging interface
// (four levels, each a context and operands printed and joined its way), not base::Logger: what a
// report becomes in the program's log is the user's adapter's to say, and the bridge's writes each
// warning and error as one record "feishu" with the attribute report.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"

namespace openplatform {

// One operand of a report: its text in default form, and whether it was a text to begin with (the
// concatenation puts a blank only between two operands that are not texts).
struct LogValue {
  LogValue(std::string_view s) : text(s), isText(true) {}
  LogValue(const char* s) : text(s), isText(true) {}
  LogValue(const std::string& s) : text(s), isText(true) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogValue(I v) : text(std::to_string(v)), isText(false) {}
  LogValue(bool v) : text(v ? "true" : "false"), isText(false) {}
  LogValue(const base::Error& e) : text(e.Text()), isText(false) {}
  std::string text;
  bool isText;
};

using LogValues = std::initializer_list<LogValue>;

// Join writes the operands one after the other, with a blank between two operands when neither is
// a text.
std::string Join(LogValues values);

enum class LogLevel { Debug, Info, Warn, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const base::Context& ctx, LogValues values) = 0;
  virtual void Error(const base::Context& ctx, LogValues values) = 0;
  virtual void Info(const base::Context& ctx, LogValues values) = 0;
  virtual void Warn(const base::Context& ctx, LogValues values) = 0;
};

// Reporter is the library's side: it drops what lies below the level, and what has no logger.
class Reporter {
 public:
  Reporter() = default;
  Reporter(std::shared_ptr<Logger> l, LogLevel level) : l_(std::move(l)), level_(level) {}
  void Debug(const base::Context& ctx, LogValues v) const {
    if (l_ && level_ <= LogLevel::Debug) l_->Debug(ctx, v);
  }
  void Info(const base::Context& ctx, LogValues v) const {
    if (l_ && level_ <= LogLevel::Info) l_->Info(ctx, v);
  }
  void Warn(const base::Context& ctx, LogValues v) const {
    if (l_ && level_ <= LogLevel::Warn) l_->Warn(ctx, v);
  }
  void Error(const base::Context& ctx, LogValues v) const {
    if (l_) l_->Error(ctx, v);
  }

 private:
  std::shared_ptr<Logger> l_;
  LogLevel level_ = LogLevel::Warn;
};

}  // namespace openplatform
