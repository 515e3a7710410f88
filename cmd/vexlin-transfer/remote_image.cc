#include "cmd/vexlin-transfer/remote_image.h"

#include <algorithm>
#include <string_view>

#include "cmd/vexlin-transfer/extents_answer.h"
#include "internal/base/strings.h"

namespace vexlin::transfer {

base::Error ReadDownloadSize(const AgentOptions& agent, const std::string& url, int64_t* size) {
  Answer answer;
  if (base::Error err = Call(agent, "GET", url, "", {"Range: bytes=0-0"}, &answer)) return err;
  if (answer.status == 200 && answer.body.empty()) {
    *size = 0;
    return {};
  }
  const std::string request = "GET " + url + " bytes 0-0";
  if (answer.status != 206) return AnswerError(request, answer);
  const std::string& range = answer.contentRange;
  const size_t slash = range.rfind('/');
  std::optional<int64_t> total;
  if (range.starts_with("bytes ") && slash != std::string::npos) {
    total = base::ParseDecimalInt64(range.substr(slash + 1));
  }
  if (!total || *total < 1) {
    return base::Error::New(request + ": no image size in Content-Range " + base::Quote(range));
  }
  *size = *total;
  return {};
}

std::string ExtentsUrl(const std::string& url) {
  // The path ends at the first "?" or "#" after the authority.
  const size_t scheme = url.find("://");
  const size_t pathFrom = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find('?', pathFrom), url.find('#', pathFrom));
  const size_t cut = end == std::string::npos ? url.size() : end;
  const std::string_view path(url.data(), cut);
  return std::string(path) + (path.ends_with('/') ? "extents" : "/extents") + url.substr(cut);
}

base::Error ReadExtents(const AgentOptions& agent, const std::string& url,
                        std::vector<Piece>* listed) {
  const std::string extentsUrl = ExtentsUrl(url);
  Answer answer;
  if (base::Error err = Call(agent, "GET", extentsUrl, "", {}, &answer)) return err;
  if (answer.status != 200) return AnswerError("GET " + extentsUrl, answer);
  if (base::Error err = ReadExtentsAnswer(answer.body, listed)) {
    return base::Error::New("GET " + extentsUrl + ": " + err.Text());
  }
  return {};
}

base::Error PlanDownload(const AgentOptions& agent, const std::string& url, int64_t size,
                         std::vector<Piece>* pieces) {
  std::vector<Piece> listed;
  if (base::Error err = ReadExtents(agent, url, &listed)) return err;
  *pieces = SplitPieces(CoverImage(listed, size), kMaxDataPiece);
  return {};
}

}  // namespace vexlin::transfer
