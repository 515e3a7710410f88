#include "cmd/vexlin-transfer/verify.h"

#include <vector>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/digest.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/pipeline.h"
#include "cmd/vexlin-transfer/remote_image.h"
#include "internal/base/strings.h"

namespace vexlin::transfer {

base::Error DigestLocalImage(LocalImage& image, std::string* hex) {
  std::vector<Piece> extents;
  if (base::Error err = image.Extents(&extents)) return err;
  ImageDigest digest;
  std::vector<char> buffer;
  for (const Piece& p : SplitPieces(extents, kMaxDataPiece)) {
    if (Interrupted() != 0) return InterruptedError();
    if (p.zero) {
      digest.AddZeros(p.offset, p.length);
      continue;
    }
    buffer.resize(static_cast<size_t>(p.length));
    if (base::Error err = image.Read(p.offset, p.length, buffer.data())) return err;
    digest.AddData(p.offset, buffer.data(), buffer.size());
  }
  *hex = digest.Hex();
  return {};
}

base::Error DigestAgentImage(const client::AgentOptions& agent, int64_t connections,
                             const std::string& url, int64_t size, std::string* hex) {
  std::unique_ptr<client::ImageConnection> image;
  if (client::Failure f = client::ImageConnection::Open(url, agent, &image)) return LineOf(f);
  std::vector<Piece> pieces;
  if (client::Failure f = PlanDownload(*image, size, &pieces)) return LineOf(f);
  ImageDigest digest;
  Pipeline pipeline(agent, connections, nullptr);
  base::Error err = pipeline.Download(
      url, pieces,
      [&](int64_t offset, const char* data, size_t length) {
        digest.AddData(offset, data, length);
        return base::Error();
      },
      [&](const Piece& hole) { digest.AddZeros(hole.offset, hole.length); });
  if (err) return err;
  *hex = digest.Hex();
  return {};
}

base::Error Verify(const std::string& localName, LocalImage& local,
                   const client::AgentOptions& agent, int64_t connections, const std::string& url,
                   std::string* hex) {
  std::unique_ptr<client::ImageConnection> image;
  if (client::Failure f = client::ImageConnection::Open(url, agent, &image)) return LineOf(f);
  int64_t agentSize = 0;
  if (client::Failure f = image->ReadSize(&agentSize)) return LineOf(f);
  if (agentSize != local.Size()) {
    return base::Error::New(base::Format("verify: %s holds %lld bytes, %s %lld", url.c_str(),
                                         static_cast<long long>(agentSize), localName.c_str(),
                                         static_cast<long long>(local.Size())));
  }
  std::string localHex, agentHex;
  if (base::Error err = DigestLocalImage(local, &localHex)) return err;
  if (base::Error err = DigestAgentImage(agent, connections, url, local.Size(), &agentHex)) {
    return err;
  }
  if (localHex != agentHex) {
    return base::Error::New(base::Format("verify: %s has SHA-256 %s, the agent's image %s",
                                         localName.c_str(), localHex.c_str(), agentHex.c_str()));
  }
  *hex = localHex;
  return {};
}

}  // namespace vexlin::transfer
