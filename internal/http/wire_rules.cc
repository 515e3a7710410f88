/*
 * Small, independent rules about the form of messages. The only state kept between calls is
 * HttpDate's cache, one per thread and so without a lock; the rest test their arguments or set one
 * header on the caller's writer.
 */
#include "internal/http/wire_rules.h"

#include <chrono>
#include <ctime>
#include <string>

#include "internal/base/strings.h"

namespace vexlin::http {

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every answer carries one: each thread formats it once a second, not once an answer.
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Inequality rather than "later than", so a clock set back reformats too.
  if (now != formattedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // tm_wday and tm_mon count from 0 and index the tables directly; tm_year counts from 1900, so
    // 94 prints as 1994.
    formatted =
        base::Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    formattedAt = now;
  }
  return formatted;
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  // Signs and blanks are refused here: "+5" and " 5" give nullopt.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return base::ParseDecimalInt64(value);
}

bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool IsOptionsAsterisk(const Request& req) { return req.method == "OPTIONS" && req.target == "*"; }

void AnswerOptionsAsterisk(ResponseWriter& w) { w.Header().Set("Content-Length", "0"); }

}  // namespace vexlin::http
