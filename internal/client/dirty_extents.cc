/*
 * Fetches the agent's list of changed runs and accepts it only if it tiles the whole image.
 * ReadDirtyExtents sends the request and passes the body to ReadDirtyAnswer, which checks each run
 * against the end of the one before. TotalsOf then adds up accepted runs by kind and checks
 * nothing itself.
 */
#include "internal/client/dirty_extents.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "internal/base/strings.h"
#include "internal/client/image.h"

namespace vexlin::client {
namespace {

// Takes only numbers parsed as int64: Boost.JSON reads 4096.0 or 1e3 as a double, which is refused
// here although the plain extents reader accepts it.
std::optional<int64_t> Count(const boost::json::object& run, const char* key) {
  const boost::json::value* v = run.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
  return std::nullopt;
}

// A missing flag is kept apart from false, so a run without "dirty" is refused instead of passing
// as unchanged.
std::optional<bool> Flag(const boost::json::object& run, const char* key) {
  const boost::json::value* v = run.if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace

// On an error *runs may hold old content or the runs before the faulty one, so use it only on
// success.
base::Error ReadDirtyAnswer(std::string_view body, int64_t size, std::vector<DirtyExtent>* runs) {
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec);
  if (ec) return base::Error::New("dirty extents answer is not JSON: " + ec.message());
  if (!answer.is_array()) return base::Error::New("dirty extents answer is not a JSON array");
  runs->clear();
  int64_t at = 0;
  for (const boost::json::value& element : answer.get_array()) {
    const size_t n = runs->size();
    // Null for an element that is no object; all four fields then stay empty and the check below
    // refuses it.
    const boost::json::object* run = element.if_object();
    std::optional<int64_t> start = run ? Count(*run, "start") : std::nullopt;
    std::optional<int64_t> length = run ? Count(*run, "length") : std::nullopt;
    std::optional<bool> dirty = run ? Flag(*run, "dirty") : std::nullopt;
    std::optional<bool> zero = run ? Flag(*run, "zero") : std::nullopt;
    if (!start || !length || !dirty || !zero || *length == 0) {
      return base::Error::New(
          base::Format("dirty extents answer: run %zu is not {\"dirty\":B,\"length\":L,\"start\":S,"
                       "\"zero\":B}",
                       n));
    }
    // Comparing with size - at avoids a sum that could overflow. With size 15 and a first run of
    // 10 bytes, a second run at 5 fails because 5 is not 10.
    if (*start != at || *length > size - at) {
      return base::Error::New(base::Format(
          "dirty extents answer: run %zu at %lld, length %lld, does not follow on at %lld "
          "inside %lld bytes",
          n, static_cast<long long>(*start), static_cast<long long>(*length),
          static_cast<long long>(at), static_cast<long long>(size)));
    }
    runs->push_back(DirtyExtent{*start, *length, *dirty, *zero});
    at += *length;
  }
  if (at != size) {
    return base::Error::New(base::Format("dirty extents answer ends at %lld, the image at %lld",
                                         static_cast<long long>(at), static_cast<long long>(size)));
  }
  return {};
}

DirtyTotals TotalsOf(const std::vector<DirtyExtent>& runs) {
  DirtyTotals t;
  // Zeros count as zero only in dirty runs: a clean run of 10 zero bytes adds 10 to clean.
  for (const DirtyExtent& r : runs) (!r.dirty ? t.clean : r.zero ? t.zero : t.data) += r.length;
  return t;
}

Failure ImageConnection::ReadDirtyExtents(int64_t size, std::vector<DirtyExtent>* runs) {
  const std::string url = ImageRouteUrl(url_, "extents", "context=dirty");
  Answer answer;
  if (Failure f = Exchange(easy_, options_, Request{.method = "GET", .url = url}, 200, &answer)) {
    return f;
  }
  if (base::Error err = ReadDirtyAnswer(answer.body, size, runs)) {
    return Failure::Of(base::Error::New("GET " + url + ": " + err.Text()), answer.status);
  }
  return {};
}

}  // namespace vexlin::client
