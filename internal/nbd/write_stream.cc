#include "internal/nbd/write_stream.h"

#include "internal/nbd/client.h"
#include "internal/nbd/session_impl.h"
#include "internal/nbd/stats.h"

namespace vexlin::nbd {

struct WriteStream::Lane {
  explicit Lane(Session::Impl::ConnectionRef conn) : use(std::move(conn)) {}
  Session::Impl::Use use;
};

WriteStream::WriteStream(Session& session, int64_t offset) : session_(session), pipeline_(offset) {}

WriteStream::~WriteStream() {
  if (!pipeline_.Idle()) Finish();
}

base::Error WriteStream::Write(const HeldBytes& piece) {
  return Run([&](Client& client) {
    // A write that has failed meanwhile stops the stream before more is sent.
    if (base::Error err = pipeline_.RetireFinished(client)) return err;
    return pipeline_.Add(client, piece);
  });
}

std::pair<int64_t, base::Error> WriteStream::Finish() {
  if (!pipeline_.Idle()) Run([&](Client& client) { return pipeline_.Drain(client); });
  if (!counted_) {
    // The whole stream is one write of the metrics, as a WriteFrom is.
    counted_ = true;
    CountOperation(Operation::kWrite, static_cast<bool>(err_));
    CountBytesWritten(pipeline_.Written());
  }
  return {pipeline_.Written(), err_};
}

template <typename Step>
base::Error WriteStream::Run(Step step) {
  if (err_) return err_;
  Session::Impl& impl = *session_.impl_;
  {
    ReaderLock lock(impl.mu);
    // The stream's writes all go to one connection, which their tickets belong to.
    if (!lane_ && !impl.conns.empty()) lane_ = std::make_unique<Lane>(impl.Pick());
    if (!lane_ || !lane_->use.Conn()->client) {
      // Closed or dropped since the last piece: the writes in flight went with the
      // connection, and their tickets may not be awaited.
      pipeline_.Abandon(ErrSessionClosed());
      err_ = ErrSessionClosed();
      return err_;
    }
    Client& client = *lane_->use.Conn()->client;
    if (base::Error err = step(client)) {
      // As for a body written at once, nothing handed over is left unawaited.
      pipeline_.Drain(client);
      err_ = Session::Impl::Failure(client, std::move(err));
    }
  }
  if (err_) session_.Abort();
  return err_;
}

}  // namespace vexlin::nbd
