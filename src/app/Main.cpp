#include "app/Main.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <new>

#include "app/Config.h"
#include "app/JobLog.h"
#include "app/PrinterIcon.h"
#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/Journal.h"

using namespace platform;

TMainForm* MainForm = nullptr;
std::string StartDir;
TIniFile* IniFile = nullptr;
int ConfigPort = 0;
int ConfigTimeOut = 0;
TAllowList ConfigAllow;

namespace {

// A header or trailer file that does not exist yet is created empty, and
// stays behind for later jobs.
void LoadFramingFile(const std::string& Name, TByteString& Target) {
  if (!FileExists(Name)) CreateEmptyFile(Name);
  LoadFile(Name, Target);
}

// The jobs still open, newest first.
TSock* OpenJobs = nullptr;
// Counts the jobs since start; part of each job file's name.
unsigned JobSequence = 0;

// At the program's end, outputs still being written are waited for while
// they take bytes; one that has taken nothing for the first figure is given
// up, and so is every one still writing after the second, which leaves room
// within a service manager's usual 90 s for stopping.
constexpr unsigned kShutdownStallMillis = 2000;
constexpr unsigned kShutdownMostMillis = 80000;

// What the service manager is shown; the main form's while it lives.
TServiceStatus* Status = nullptr;

// A job's end: its line, and its count for the service manager.
void JobEnded(const TJobRecord& Job, const std::string& Error, const TDelivery* Delivery) noexcept {
  LogJob(Job, Error, Delivery);
  if (Status != nullptr) Status->JobEnded(JobSequence, Delivery != nullptr && Delivery->Delivered);
}
// A job whose bytes go on to disk as they arrive keeps little more than this
// in memory: they are written once they reach it, and the connection gives
// at most twice as much at once.
constexpr size_t kDiskPiece = 64 * 1024;

}  // namespace

TSock::TSock(TCustomWinSocket* Socket)
    : FStartTick(GetTickCount()),
      FNumber(++JobSequence),
      FPeer(Socket->RemoteAddress()),
      FPeerAddress(Socket->PeerAddress()) {
  // The clock is read for the log's sake only when there is a log.
  if (JobLog != nullptr) FAccepted = LogTime(TEnv::Current().Now());
  try {
    Start(Socket);
  } catch (const std::bad_alloc&) {
    Log("discarded", "Out of memory");
    throw;
  } catch (const std::exception& E) {
    Log("discarded", E.what());
    throw;
  }
  FNextOpen = OpenJobs;
  if (OpenJobs != nullptr) OpenJobs->FPrevOpen = this;
  OpenJobs = this;
}

void TSock::Start(TCustomWinSocket* Socket) {
  assert(Socket != nullptr && IniFile != nullptr);
  const unsigned Sequence = FNumber;
  // The job's keys are read together, from the file as it is now.
  const TIniSnapshot Ini(*IniFile);
  // A value that cannot be used leaves its limit off, as a missing key does.
  FIdleLimit = IdleLimitMillis(Ini.ReadInteger(kSection, kKeyIdleTimeOut, 0));
  FMaxSize = ParseJobSize(Ini.ReadString(kSection, kKeyMaxJobSize, "")).value_or(0);
  FQueueLimits = QueueLimitsOf(Ini);
  FSpoolKeys = SpoolKeysOf(Ini);
  FLastByteTick = FStartTick;
  FTimer = TEnv::Current().NewTimer();
  FTimer->OnTimer = [this](TObject* Sender) { TimerTick(Sender); };
  FTimer->SetInterval(NextCheck(0, 0, FIdleLimit));
  FTimer->SetEnabled(true);
  FSocket = Socket;
  try {
    const std::string JobDir = Ini.ReadString(kSection, kKeyJobDir, "");
    if (!JobDir.empty()) {
      // Nothing is seen in the directory until the job is delivered.
      const std::string Name = JobFileName(TEnv::Current().Now(), Sequence, FPeerAddress);
      FOutputName = PathInDir(JobDir, Name);
      std::unique_ptr<TJobFile> File = OpenJobFile(JobDir, Name);
      FJobFileOut = File.get();
      FOutFile = std::move(File);
      FJobFile = true;
    } else {
      FOutputName = Ini.ReadString(kSection, kKeyFileName, kDefaultFileName);
      FOutFile = OpenOutputFile(FOutputName, Application->Title() + " job from " + FPeer);
    }
  } catch (const EInOutError& E) {
    FOutputFailed = true;
    FOutputError = E.Reason.empty() ? E.Message() : E.Reason;
  } catch (const std::bad_alloc&) {
    FOutputFailed = true;
    FOutputError = "Out of memory";
  } catch (const std::exception& E) {
    FOutputFailed = true;
    FOutputError = E.what();
  }
  // If loading fails, the members built so far go with the exception: the
  // timer stops before it ever ticks and the output closes unwritten. The
  // job log names the file that failed.
  const std::string HeaderName = Ini.ReadString(kSection, kKeyFileNameFirst, "");
  if (!HeaderName.empty()) {
    FLoading = "header";
    FLoadingName = HeaderName;
    LoadFramingFile(HeaderName, FHeader);
  }
  const std::string TrailerName = Ini.ReadString(kSection, kKeyFileNameLast, "");
  if (!TrailerName.empty()) {
    FLoading = "trailer";
    FLoadingName = TrailerName;
    LoadFramingFile(TrailerName, FTrailer);
  }
  FLoading = nullptr;
  FLoadingName.clear();
}

TSock::~TSock() {
  FTimer.reset();
  if (FPrevOpen != nullptr)
    FPrevOpen->FNextOpen = FNextOpen;
  else
    OpenJobs = FNextOpen;
  if (FNextOpen != nullptr) FNextOpen->FPrevOpen = FPrevOpen;
  TJobRecord Job;
  try {
    Job = Record(FDiscarded   ? FDiscardEnd
                 : FReset     ? "reset"
                 : FTimeLimit ? "time-limit"
                 : FIdle      ? "idle"
                              : "closed");
  } catch (...) {
    FCloser(true);
    return;  // no memory even for the job's line
  }
  if (FDiscarded || FOutputFailed || !FOutFile) {
    FOutFile.reset();
    FSpool.reset();
    JobEnded(Job, FDiscarded ? FDiscardReason : FOutputError, nullptr);
    FCloser(true);
    return;
  }
  // Header, buffer and trailer leave as one gathered write, without joining
  // them into a second copy first; the writer takes them over as they are,
  // with the bytes the job keeps on disk before those in memory. The job's
  // own file holds its header and the bytes moved so far already.
  const bool JobFile = FJobFile;
  try {
    const std::string Lane = TOutputWriter::LaneOf(*FOutFile, FOutputName);
    TOutputWriter::Current().Deliver(FOutputName, std::move(FOutFile),
                                     TJobBlock{std::move(FHeader), std::move(FBuffer), std::move(FTrailer),
                                               std::move(FSpool)},
                                     [Job, JobFile, Closer = FCloser](const TDelivery& Delivery) mutable {
                                       // A job file of an empty block is never made.
                                       if (JobFile && Delivery.Delivered)
                                         Job.Output = Delivery.WrittenName.empty() ? "none" : Delivery.WrittenName;
                                       JobEnded(Job, Delivery.Error, &Delivery);
                                       // The sender learns the job's fate only now.
                                       Closer(!Delivery.Delivered);
                                       if (MainForm != nullptr) MainForm->OutputSettled();
                                     });
    if (MainForm != nullptr) MainForm->OutputQueued(Lane, FQueueLimits);
  } catch (...) {
    JobEnded(Job, "Out of memory", nullptr);
    FCloser(true);
  }
}

void TSock::Discard(const char* End, std::string Reason) {
  FDiscarded = true;
  FDiscardEnd = End;
  FDiscardReason = std::move(Reason);
  FStream = FJobFileOut = nullptr;
  FOutFile.reset();
  FSpool.reset();
}

bool TSock::Lose(std::string Reason) {
  Discard("discarded", std::move(Reason));
  return false;
}

size_t TSock::ReceiveLimit() const {
  const bool OnDisk = FJobFileOut != nullptr || FSpool != nullptr;
  return OnDisk || FOutputFailed || FDiscarded ? 2 * kDiskPiece : SIZE_MAX;
}

bool TSock::Store() {
  if (FOutputFailed || FDiscarded) {
    // Nothing will be written: the bytes are only counted.
    FMoved += FBuffer.Length();
    FBuffer.Truncate(0);
    return true;
  }
  if (FStream == nullptr && FSpool == nullptr) {
    // The job's own file is made once the job holds a piece, and takes the
    // header and the bytes so far, then the rest as it arrives; a smaller
    // job is written whole at its end. One that cannot be made now (its
    // directory is missing, say) is tried again at the end, as any output
    // is written, and the job is held meanwhile as one for any other
    // output.
    if (FJobFileOut != nullptr && !FJobFileTried && FBuffer.Length() >= kDiskPiece) {
      FJobFileTried = true;
      if (FJobFileOut->Begin(FHeader.View())) {
        FStream = FJobFileOut;
        FHeader.Clear();
      }
    }
  }
  if (FStream == nullptr && FSpool == nullptr) {
    if (FBuffer.Length() <= FSpoolKeys.Size) return true;
    try {
      FSpool = TSpoolFile::Create(FSpoolKeys.Dir.empty() ? DefaultSpoolDir() : FSpoolKeys.Dir);
    } catch (const EInOutError& E) {
      return Lose("Cannot spool: " + (E.Reason.empty() ? E.Message() : E.Reason));
    } catch (const std::bad_alloc&) {
      return Lose("Out of memory");
    }
  } else if (FBuffer.Length() < kDiskPiece) {
    return true;
  }
  if (FStream != nullptr ? !FStream->Append(FBuffer.View()) : !FSpool->Append(FBuffer.View())) {
    try {
      return Lose(FStream != nullptr ? FStream->FailureText() : "Cannot spool: " + FSpool->FailureText());
    } catch (const std::bad_alloc&) {
      return Lose("Out of memory");
    }
  }
  FMoved += FBuffer.Length();
  // The memory that held the job until it went to disk goes back; a buffer
  // of a piece or two is kept for the bytes to come.
  if (FBuffer.Length() > 3 * kDiskPiece)
    FBuffer.Clear();
  else
    FBuffer.Truncate(0);
  return true;
}

void TSock::EndAtShutdown() {
  Log("shutdown", "shutdown");
  FStream = FJobFileOut = nullptr;
  FOutFile.reset();
  FSpool.reset();
}

TSock* TSock::FirstOpen() { return OpenJobs; }

TJobRecord TSock::Record(const char* End) const {
  return {FPeer,    Size(), End, FOutputName, FNumber, FAccepted, GetTickCount() - FStartTick,
          FLoading, FLoadingName};
}

void TSock::Log(const char* End, const std::string& Error) {
  try {
    JobEnded(Record(End), Error, nullptr);
  } catch (...) {
  }
}

// The limit in milliseconds. Deliberate: the product is formed in 32 bits and
// wraps (TimeOut=4294968 gives 704 ms).
static uint32_t LimitMillis() { return static_cast<uint32_t>(ConfigTimeOut) * 1000u; }

unsigned TSock::NextCheck(uint32_t Age, uint32_t Silence, uint32_t IdleLimit) {
  // The job's checks fall on a one-second grid from its start; the ones at
  // which its age cannot yet exceed the limit are skipped, so an idle job
  // wakes once, at the last whole second before its limit, and from there
  // every second: it ends at the same tick as if it were checked every
  // second. The longest wait is kept within what every system's timer takes.
  // The idle limit is met the same way, counted from the last byte: a byte
  // that arrives meanwhile only moves it later, so a check it makes too
  // early finds the limit not passed and sets the next one. The reads never
  // touch the timer.
  constexpr uint32_t kLongestWait = 2147483000u;
  const uint32_t Limit = LimitMillis();
  uint32_t Left = Limit > Age ? Limit - Age : 0;
  if (IdleLimit != 0) Left = std::min(Left, IdleLimit > Silence ? IdleLimit - Silence : 0u);
  return std::clamp(Left / 1000u * 1000u, 1000u, kLongestWait);
}

void TSock::TimerTick(TObject*) {
  const uint32_t Now = GetTickCount();
  const uint32_t Age = Now - FStartTick;
  const uint32_t Silence = Now - FLastByteTick;
  if (Age > LimitMillis()) {
    FTimeLimit = true;
    FSocket->Close();
    // The job and this timer are gone now.
    return;
  }
  if (FIdleLimit != 0 && Silence > FIdleLimit) {
    // Delivered as at the time limit.
    FIdle = true;
    FSocket->Close();
    return;
  }
  FTimer->SetInterval(NextCheck(Age, Silence, FIdleLimit));
}

TMainForm::TMainForm() {
  ServerSocket1 = new TServerSocket(this);
  // Deliberate: the stored port, which FormCreate replaces by the configured one before activating.
  ServerSocket1->SetPort(38888);
  ServerSocket1->OnClientConnect = [this](TObject* S, TCustomWinSocket* C) { ServerSocket1ClientConnect(S, C); };
  ServerSocket1->OnClientRead = [this](TObject* S, TCustomWinSocket* C) { ServerSocket1ClientRead(S, C); };
  ServerSocket1->OnClientDisconnect = [this](TObject* S, TCustomWinSocket* C) { ServerSocket1ClientDisconnect(S, C); };
  ServerSocket1->OnClientError = [this](TObject* S, TCustomWinSocket* C, TErrorEvent E, int& Code) {
    ServerSocket1ClientError(S, C, E, Code);
  };
  TrayIcon1 = new TTrayIcon(this);
  // Drawn at the size the shell shows it. No shell call yet.
  TrayIcon1->Icon()->SetImage(PrinterIconImage(SmallIconSize()));
  // On a desktop this add may hold the program's one thread for up to about 10 s, while a tray is chosen and the
  // icon taken into it, or up to a minute while a shell that is still coming up (at logon) is asked again. That is
  // safe only because it comes before FormCreate activates ServerSocket1: no connection can be waiting yet.
  TrayIcon1->SetTip("Tolvane");  // adds the icon
  TrayIcon1->SetVisible(true);
  TrayIcon1->OnDblClick = [this](TMouseButton Button) { TrayIcon1DblClick(Button); };
  ServerSocket1->OnClientAllow = [this](TObject* S, const TNetAddress& Peer, int PeerPort) {
    return ServerSocket1ClientAllow(S, Peer, PeerPort);
  };
  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
  Application->OnReload = [this] { Reload(); };
  FStatus = std::make_unique<TServiceStatus>();
  Status = FStatus.get();
  // The last error is part of the status; whoever was told before still is.
  FOuterOnError = Application->OnError;
  Application->OnError = [this](const std::string& Text) {
    FStatus->SetError(Text);
    if (FOuterOnError) FOuterOnError(Text);
  };
}

TMainForm::~TMainForm() {
  Application->OnReload = nullptr;
  Application->OnError = FOuterOnError;
  Status = nullptr;
  FEnding = true;
  FQueueTimer.reset();
  for (TSock* Job = TSock::FirstOpen(); Job != nullptr; Job = Job->NextOpen()) Job->EndAtShutdown();
  // Outputs still being written go on while they take bytes; what an output
  // that has stopped taking them has not taken is given up, so that an
  // output that never drains cannot keep the program from ending.
  TOutputWriter::Current().Finish(kShutdownStallMillis, kShutdownMostMillis);
  if (FStartLogged) WriteJobLog({{"event", "stop"}, {"jobs", std::to_string(JobSequence)}});
}

std::string TMainForm::ListenText() const {
  if (!ServerSocket1->Active()) return "none";
  const std::optional<TNetAddress> Bind = ServerSocket1->BindAddress();
  return AddressWithPort(Bind ? *Bind : TNetAddress{}, ServerSocket1->BoundPort());
}

void TMainForm::LogListen(const char* Event, const std::string& Error) {
  if (JobLog == nullptr) return;
  FStartLogged = true;
  const std::string Config = StartDir + PathDelim + kConfigFileName;
  TLogFields Fields = {{"event", Event},
                       {"version", VELLARIX_VERSION},
                       {"config", FileExists(Config) ? Config : "none"},
                       {"listen", ListenText()}};
  if (!Error.empty()) Fields.emplace_back("error", Error);
  WriteJobLog(Fields, Error.empty() ? TPriority::Info : TPriority::Warning);
}

bool TMainForm::ServerSocket1ClientAllow(TObject*, const TNetAddress& Peer, int PeerPort) {
  if (ConfigAllow.Empty() || ConfigAllow.Allows(Peer)) return true;
  WriteJobLog({{"peer", AddressWithPort(Peer, PeerPort)},
               {"bytes", "0"},
               {"end", "refused"},
               {"error", "Not allowed"},
               {"delivered", "no"}},
              TPriority::Warning);
  return false;
}

void TMainForm::ServerSocket1ClientDisconnect(TObject*, TCustomWinSocket* Socket) {
  assert(Socket->Data != nullptr);
  auto* Job = static_cast<TSock*>(Socket->Data);
  Socket->Data = nullptr;
  // The connection stays open until the job is written, then closes: in
  // order when it was printed whole, else as a reset.
  Job->SetCloser(Socket->HoldClose());
  delete Job;
}

void TMainForm::ServerSocket1ClientConnect(TObject*, TCustomWinSocket* Socket) {
  assert(Socket->Data == nullptr);
  Socket->Data = new TSock(Socket);
}

void TMainForm::ServerSocket1ClientRead(TObject*, TCustomWinSocket* Socket) {
  assert(Socket->Data != nullptr);
  auto* Job = static_cast<TSock*>(Socket->Data);
  // The bytes go straight into the job's buffer. A failed receive ends the
  // connection, and so destroys the job, inside this call: the job must not
  // be touched after it (it then returns 0).
  size_t Received = 0;
  try {
    Received = Socket->ReceiveInto(Job->FBuffer, Job->ReceiveLimit());
  } catch (const std::bad_alloc&) {
    // No memory for the bytes: the job is lost. It is given up and its
    // connection ended at once, which frees its memory and shows the peer
    // the end; the error display reports it once. (A connection already
    // closed took its job with it.)
    if (Socket->Connected()) {
      Job->Discard();
      Socket->Close();
    }
    throw;
  }
  if (Received == 0) return;
  Job->BytesArrived();
  if (Job->TooLarge()) {
    // Over MaxJobSize: given up at once, and the connection reset, so the
    // peer learns it was not printed and sends no more.
    Job->Discard("too-large", "Larger than MaxJobSize");
    Socket->Abort();
    return;
  }
  // A job whose bytes cannot be kept (its disk is full) is lost: its peer
  // is told at once, as for a job too large.
  if (!Job->Store()) Socket->Abort();
}

void TMainForm::ServerSocket1ClientError(TObject*, TCustomWinSocket* Socket, TErrorEvent, int& ErrorCode) {
  // The connection may have lost its job already.
  if (Socket != nullptr && Socket->Data != nullptr) static_cast<TSock*>(Socket->Data)->NoteReset();
  ErrorCode = 0;
}

void TMainForm::FormCreate(TObject*) {
  StartDir = GetCurrentDir();
  IniFile = new TIniFile(StartDir + PathDelim + kConfigFileName);
  const TIniSnapshot Ini(*IniFile);
  const TListenerKeys Keys = ReadListenerKeys(Ini);
  ConfigPort = Keys.Port;
  ConfigTimeOut = Ini.ReadInteger(kSection, kKeyTimeOut, kDefaultTimeOut);
  Caption = IntToStr(ConfigPort);
  ServerSocket1->SetPort(ConfigPort);
  if (!Keys.JobLog.empty()) {
    // A log that cannot be opened is reported, and printing goes on without it.
    try {
      JobLog = OpenJobLog(Keys.JobLog);
    } catch (const Exception&) {
      Application->HandleException(std::current_exception());
    }
  }
  // The log's first line says where the program listens, or that it does
  // not; so does the service manager's status.
  struct Started {
    TMainForm* Form;
    ~Started() {
      try {
        Form->LogListen("start");
        Form->FStatus->SetListening(Form->ListenText());
      } catch (...) {
        // No memory for the line: an exception may be on its way already.
      }
    }
  } LogWhenDone{this};
  // A value that cannot be used leaves the program without a listener rather
  // than listening wider than asked.
  try {
    ServerSocket1->SetBindAddress(ConfiguredBind(Keys.Bind));
    ConfigAllow = ConfiguredAllow(Keys.Allow);
  } catch (const Exception&) {
    FBadConfiguration = true;
    throw;
  }
  ServerSocket1->SetActive(true);
}

void TMainForm::Reload() {
  std::string Failure;
  try {
    Failure = ApplyReload();
  } catch (const std::bad_alloc&) {
    Failure = "Out of memory";
  }
  const std::string Where = ListenText();
  if (!Failure.empty()) Failure += ServerSocket1->Active() ? "; still listening on " + Where : "; not listening";
  LogListen("reload", Failure);
  FStatus->SetListening(Where);
  // The answer goes before the error display, which may wait for its box.
  Application->ReloadDone(Failure.empty(), Failure.empty() ? "listening on " + Where : Failure);
  if (!Failure.empty()) Application->HandleException(std::make_exception_ptr(Exception(Failure)));
}

std::string TMainForm::ApplyReload() {
  const TIniSnapshot Ini(*IniFile);
  // A file that is gone (a save by rename, a deploy that replaces it) is not
  // a file of defaults here: what is in force stays.
  if (!Ini.Read()) {
    const std::string& Name = IniFile->FileName();
    return "The configuration file \"" + Name + (FileExists(Name) ? "\" cannot be read" : "\" is missing");
  }
  const TListenerKeys Keys = ReadListenerKeys(Ini);
  // Every value is checked, and the log opened, before anything changes.
  std::string Wrong;
  auto Note = [&Wrong](const Exception& E) { Wrong += (Wrong.empty() ? "" : "; ") + E.Message(); };
  std::optional<TNetAddress> Address;
  TAllowList Allow;
  std::unique_ptr<TLogFile> Log;
  try {
    Address = ConfiguredBind(Keys.Bind);
  } catch (const Exception& E) {
    Note(E);
  }
  try {
    Allow = ConfiguredAllow(Keys.Allow);
  } catch (const Exception& E) {
    Note(E);
  }
  if (!Wrong.empty()) return Wrong;
  // The log is opened again at its path (a rotated file is left to its
  // rotation).
  if (!Keys.JobLog.empty()) {
    try {
      Log.reset(OpenJobLog(Keys.JobLog));
    } catch (const Exception& E) {
      return E.Message();
    }
  }
  // The listener first, the one step that can still fail; open jobs go on.
  try {
    if (!ServerSocket1->Active()) {
      const int OldPort = ServerSocket1->Port();
      const std::optional<TNetAddress> OldAddress = ServerSocket1->BindAddress();
      ServerSocket1->SetPort(Keys.Port);
      ServerSocket1->SetBindAddress(Address);
      try {
        ServerSocket1->SetActive(true);
      } catch (const Exception&) {
        ServerSocket1->SetPort(OldPort);
        ServerSocket1->SetBindAddress(OldAddress);
        throw;
      }
    } else if (Keys.Port != ServerSocket1->Port() || Address != ServerSocket1->BindAddress()) {
      ServerSocket1->Relisten(Keys.Port, Address);
    }
  } catch (const Exception& E) {
    return E.Message();
  }
  // Then everything else, which cannot fail.
  ConfigPort = Keys.Port;
  Caption = IntToStr(Keys.Port);
  ConfigAllow = std::move(Allow);
  delete JobLog;
  JobLog = Log.release();
  return "";
}

void TMainForm::OutputQueued(const std::string& Lane, const TQueueLimits& Limits) {
  if (Lane.empty() || FEnding) return;
  if (!FQueueTimer) {
    FQueueTimer = TEnv::Current().NewTimer();
    FQueueTimer->OnTimer = [this](TObject*) { QueueTimerTick(); };
    FQueueTimer->SetInterval(1000);
  }
  FQueueTimer->SetEnabled(true);
  FLimits = Limits;
  if (!FHeldBy.empty()) return;
  const TOutputWriter::TLoad Load = TOutputWriter::Current().Load(Lane);
  if (Load.Blocks < Limits.Jobs && Load.Bytes < Limits.Bytes) return;
  FHeldBy = Lane;
  ServerSocket1->HoldAccepting(true);
  WriteJobLog({{"event", "accept-held"},
               {"output", Lane},
               {"waiting", std::to_string(Load.Blocks)},
               {"bytes", std::to_string(Load.Bytes)}},
              TPriority::Warning);
}

void TMainForm::OutputSettled() {
  if (FHeldBy.empty() || FEnding) return;
  const TOutputWriter::TLoad Load = TOutputWriter::Current().Load(FHeldBy);
  if (Load.Blocks < FLimits.Jobs && Load.Bytes < FLimits.Bytes) ReleaseAccepting("drained");
}

void TMainForm::ReleaseAccepting(const char* Why) {
  WriteJobLog({{"event", "accept-resumed"}, {"output", FHeldBy}, {"why", Why}});
  FHeldBy.clear();
  ServerSocket1->HoldAccepting(false);
}

void TMainForm::QueueTimerTick() {
  const bool Busy = TOutputWriter::Current().CheckStalls(
      FLimits.StallMillis, [](const std::string& Name, bool Stalled, size_t Blocks) {
        const std::string Waiting = std::to_string(Blocks);
        WriteJobLog({{"event", Stalled ? "output-stalled" : "output-moving"}, {"output", Name}, {"waiting", Waiting}},
                    Stalled ? TPriority::Warning : TPriority::Info);
        if (Stalled) {
          WriteStandardError(JournalLines(Application->Title() + ": the output " + Name + " has taken nothing for a while; " +
                                              Waiting + " job(s) wait for it\n",
                                          TPriority::Warning));
        } else {
          WriteStandardError(JournalLines(Application->Title() + ": the output " + Name + " takes jobs again\n",
                                          TPriority::Warning));
        }
      });
  // The configuration may name another output by now: it is not held back
  // by this one.
  if (!FHeldBy.empty()) {
    const TIniSnapshot Ini(*IniFile);
    const std::string Named = Ini.ReadString(kSection, kKeyJobDir, "").empty()
                                  ? OutputLane(Ini.ReadString(kSection, kKeyFileName, kDefaultFileName))
                                  : std::string();
    if (Named != FHeldBy) ReleaseAccepting("another output");
  }
  if (!Busy && FHeldBy.empty()) FQueueTimer->SetEnabled(false);
}

void TMainForm::TrayIcon1DblClick(TMouseButton) {
  // Either button asks the same question.
  if (Application->MessageBox("Terminate program ?", "Tolvane", MB_OKCANCEL) == IDOK) Close();
}
