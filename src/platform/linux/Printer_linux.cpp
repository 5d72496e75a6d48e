#include "platform/linux/Printer.h"

#include <cups/cups.h>

#include <algorithm>
#include <string_view>
#include <utility>


namespace sys {
namespace {

// A large piece leaves in slices of this size, all within the one request,
// so that a server that turns the job down midway is heard between them.
constexpr size_t SliceSize = 64 * 1024;

// The program never waits for someone to type a password: a server that
// asks for one gets none, and the job fails.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

struct TDestFree {
  void operator()(cups_dest_t* Dest) const { cupsFreeDests(1, Dest); }
};

// The default destination, looked up when the block is written: on the
// output's own thread, so that a server that is slow to answer, or a remote
// one out of reach, holds up nobody else. Every request goes over the
// library's default connection, which follows CUPS_SERVER and the client
// configuration.
class TPrinterOutput final : public TOutputFile {
 public:
  explicit TPrinterOutput(std::string Title) : FTitle(std::move(Title)) {}

  // Nothing to close: each block is a print job of its own.
  ~TPrinterOutput() override = default;

  bool Write(const TBlockView& Block) noexcept override {
    try {
      if (Print(Block)) return true;
      // The printer system's refusal, as it gave it.
      const char* Text = cupsLastErrorString();
      FFailure = Text != nullptr && *Text != '\0' ? Text : "The print job was not accepted";
    } catch (...) {
    }
    return false;
  }

  std::string FailureText() const override { return FFailure; }

 private:
  // Create the job, send the block as its one raw document, close the
  // document. Nothing is retried.
  bool Print(const TBlockView& Block) {
    // An empty block puts nothing on paper, so it makes no print job either.
    if (Block.Size() == 0) return true;

    // The library keeps its settings for each thread: this one's, too.
    cupsSetPasswordCB2(NoPassword, nullptr);
    // A destination may be an instance of a queue ("queue/instance"); the job
    // goes to the queue itself and carries no options of its own, since a raw
    // document reaches the printer unchanged.
    const std::unique_ptr<cups_dest_t, TDestFree> Dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
    if (!Dest || Dest->name == nullptr) return false;
    FQueue = Dest->name;
    const int JobId = cupsCreateJob(CUPS_HTTP_DEFAULT, FQueue.c_str(), FTitle.c_str(), 0, nullptr);
    if (JobId <= 0) return false;
    bool Sent = cupsStartDocument(CUPS_HTTP_DEFAULT, FQueue.c_str(), JobId, FTitle.c_str(), CUPS_FORMAT_RAW, 1) ==
                HTTP_STATUS_CONTINUE;
    // Bytes kept on disk are read back a slice at a time.
    Sent = Sent && ForEachPiece(
                       Block,
                       [](std::string_view Piece) noexcept {
                         while (!Piece.empty()) {
                           const size_t Length = std::min(Piece.size(), SliceSize);
                           if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, Piece.data(), Length) != HTTP_STATUS_CONTINUE)
                             return false;
                           Piece.remove_prefix(Length);
                         }
                         return true;
                       },
                       SliceSize);
    if (!Sent) {
      // The document never completed, and the server discards a request cut
      // short. Take away the job it belonged to as well, so that no empty
      // job waits in the queue for a document that will not come.
      cupsCancelJob2(CUPS_HTTP_DEFAULT, FQueue.c_str(), JobId, 0);
      return false;
    }
    const ipp_status_t Status = cupsFinishDocument(CUPS_HTTP_DEFAULT, FQueue.c_str());
    return Status <= IPP_STATUS_OK_EVENTS_COMPLETE;
  }

  std::string FQueue;
  std::string FTitle;
  std::string FFailure;
};

std::unique_ptr<TOutputFile> OpenCupsPrinter(const std::string& JobTitle) {
  return std::make_unique<TPrinterOutput>(JobTitle);
}

}  // namespace
}  // namespace sys

extern "C" __attribute__((visibility("default"))) sys::TOpenPrinter VellarixPrinterOpener() {
  return &sys::OpenCupsPrinter;
}
