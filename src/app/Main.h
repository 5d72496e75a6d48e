// The main form: the listener's handlers, start-up, reload and the exit
// command; and the print job TSock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ByteString.h"
#include "platform/Env.h"
#include "platform/FileIO.h"
#include "platform/Forms.h"
#include "platform/IniFile.h"
#include "platform/NetAddress.h"
#include "platform/OutputWriter.h"
#include "platform/ServerSocket.h"
#include "platform/Spool.h"
#include "platform/Timer.h"
#include "app/Config.h"
#include "app/JobLog.h"
#include "app/ServiceStatus.h"
#include "app/TrayIcon.h"

// One print job: the life of one accepted connection.
//
// Ownership: the job belongs to its connection's Data slot from the connect
// handler to the disconnect handler, which alone destroys it. It owns its
// timer and its output; it only refers to its connection, and uses it for one
// thing: closing it at the time limit or the idle limit. While it lives it is
// on the list of open jobs, which the job log reads when the program stops.
class TSock : public TObject {
 public:
  // Starts the job: its age counts from here. Opens the output: a file of
  // its own in JobDir when that is set, which takes the header and the
  // job's bytes as they arrive once the job holds more than a little, and is
  // seen only once the job is delivered, else the output named by FileName (a failure is silent and drops the
  // job's data at its end). Loads the header and trailer files whole (a
  // failure raises EInOutError, and then no job exists, nothing reaches the
  // output and the job log notes the job as discarded).
  explicit TSock(TCustomWinSocket* Socket);
  // The end of the job: header, received bytes and trailer go to the output
  // as one block and the output is closed, the timer destroyed. The block
  // and the output are handed to the output writer, so an output that takes
  // its time is written after this returns, in the order the jobs ended; the
  // job log gets the job's line, and the connection its close, once the
  // output has its block (or failed). Reports nothing.
  ~TSock() override;

  // Closes the connection when the job has outlived the time limit, or its
  // peer has been silent longer than the idle limit; the close ends this job
  // before it returns. Else sets the next check.
  void TimerTick(TObject* Sender);
  // Milliseconds from a check at the job's Age, its peer silent for Silence,
  // to the next one that can find either limit passed: whole seconds, at
  // least one. IdleLimit 0: no idle limit.
  static unsigned NextCheck(uint32_t Age, uint32_t Silence, uint32_t IdleLimit);

  // Bytes arrived: the idle limit counts from now.
  void BytesArrived() {
    if (FIdleLimit != 0) FLastByteTick = platform::GetTickCount();
  }
  // Whether the job holds more bytes than MaxJobSize lets it.
  bool TooLarge() const { return FMaxSize != 0 && Size() > FMaxSize; }
  // The bytes received so far, wherever they are now.
  uint64_t Size() const { return FMoved + FBuffer.Length(); }

  // How many bytes the listener may append to FBuffer at once: all that
  // wait while the job is held in memory; a little at a time once its bytes
  // go on to disk as they arrive, so that its memory stays small.
  size_t ReceiveLimit() const;
  // After the listener appended bytes: they go on to disk once their time
  // has come, into the job's own file once the job holds a piece, or into a
  // spool file once it holds more than SpoolSize; a job whose output failed
  // keeps none. False
  // when they could not be written there: the job is given up (its log
  // line says why) and its connection must be reset.
  bool Store();

  // Gives the job up: its output is closed unwritten now, and what it keeps
  // on disk goes, so its end delivers nothing. For a job that could not
  // hold all of its bytes, or grew too large, which must not be printed as
  // if whole. End and Reason are how the job log names its end and the
  // error.
  void Discard(const char* End = "discarded", std::string Reason = "Out of memory");

  // An error was seen on the connection (a reset): the job log tells so,
  // whatever ends the job later.
  void NoteReset() { FReset = true; }

  // How the job's end closes its connection, which waits for it: in order
  // once every byte reached the output, as a reset when the job was not
  // printed whole. The job's end calls it once, or hands it on with the
  // job's block to be called when the write is settled.
  void SetCloser(TCustomWinSocket::TCloser Closer) { FCloser = std::move(Closer); }

  // The job log's line for a job still open as the program stops, and what
  // it keeps on disk goes; the job itself is neither delivered nor
  // destroyed.
  void EndAtShutdown();
  // The first of the open jobs, and the one after this; nullptr at the end.
  static TSock* FirstOpen();
  TSock* NextOpen() const { return FNextOpen; }

  // The bytes received and not yet moved on to disk, in arrival order. The
  // listener appends to it.
  TByteString FBuffer;

  bool OutputFailed() const { return FOutputFailed; }
  const TByteString& Header() const { return FHeader; }
  const TByteString& Trailer() const { return FTrailer; }

 private:
  bool FOutputFailed = false;
  std::unique_ptr<TTimer> FTimer;
  TCustomWinSocket* FSocket = nullptr;
  uint32_t FStartTick = 0;
  std::unique_ptr<TOutputFile> FOutFile;
  TByteString FHeader;
  TByteString FTrailer;

  void Start(TCustomWinSocket* Socket);
  TJobRecord Record(const char* End) const;
  void Log(const char* End, const std::string& Error);

  unsigned FNumber;         // counted from 1 since start
  std::string FAccepted;    // the accept's time, for the log
  std::string FPeer;        // the peer's address and port
  TNetAddress FPeerAddress;
  std::string FOutputName;  // as the log shows it
  std::string FOutputError;  // why the output could not be opened
  const char* FLoading = nullptr;  // "header" or "trailer" while that file is loaded
  std::string FLoadingName;
  bool FJobFile = false;    // the output is a file of its own in JobDir
  bool FReset = false;
  bool FTimeLimit = false;
  bool FIdle = false;
  bool FDiscarded = false;
  const char* FDiscardEnd = "discarded";
  std::string FDiscardReason;
  // The job's own keys: the idle limit in milliseconds and the most bytes
  // it may hold; 0: none.
  uint32_t FIdleLimit = 0;
  uint64_t FMaxSize = 0;
  uint32_t FLastByteTick = 0;  // the last byte's arrival, or the job's start
  // The bytes no longer in FBuffer: on disk, or dropped by a job whose
  // output failed.
  uint64_t FMoved = 0;
  // The job's own file (JobDir; owned as FOutFile), and the same once it
  // takes the job's bytes as they arrive; whether it was asked to.
  TJobFile* FJobFileOut = nullptr;
  TJobFile* FStream = nullptr;
  bool FJobFileTried = false;
  // Where the job's bytes go beyond FSpoolSize, for any other output.
  std::unique_ptr<TSpoolFile> FSpool;
  TSpoolKeys FSpoolKeys;
  // Gives the job up for a reason of the disk's; false.
  bool Lose(std::string Reason);
  TQueueLimits FQueueLimits;  // for the output this job goes to
  TSock* FPrevOpen = nullptr;
  TSock* FNextOpen = nullptr;
  TCustomWinSocket::TCloser FCloser = [](bool) {};
};

class TMainForm : public TForm {
 public:
  // Builds the form from its stored settings: the listener, inactive, then
  // the notification-area icon, which shows at once.
  TMainForm();
  // The job log notes the jobs still open; they are not delivered.
  ~TMainForm() override;

  TServerSocket* ServerSocket1;  // owned by the form
  TTrayIcon* TrayIcon1;          // owned by the form; destroyed before ServerSocket1

  void ServerSocket1ClientDisconnect(TObject* Sender, TCustomWinSocket* Socket);
  void ServerSocket1ClientConnect(TObject* Sender, TCustomWinSocket* Socket);
  void ServerSocket1ClientRead(TObject* Sender, TCustomWinSocket* Socket);
  void ServerSocket1ClientError(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
  // Whether a peer may print: Allow decides; a refused peer is logged.
  bool ServerSocket1ClientAllow(TObject* Sender, const TNetAddress& Peer, int PeerPort);
  // Reads the configuration and starts the listener.
  void FormCreate(TObject* Sender);
  // The exit command: asks, and closes the form on OK.
  void TrayIcon1DblClick(TMouseButton Button);
  // Reads Port, Bind, Allow and JobLog again, all or nothing: the log
  // reopened at its path, a new address or port listened on (before the old
  // listener closes, or right after it where the two overlap), open jobs
  // untouched. A file that is missing or cannot be read, a value that cannot
  // be used or a listen that fails changes nothing and is reported; the
  // outcome goes to the job log, the service manager's status and a process
  // that asked for the reload.
  void Reload();
  // Whether the start found a Bind or Allow value that cannot be used.
  bool BadConfiguration() const { return FBadConfiguration; }

  // A job was handed to the writer's lane Lane (empty: written at once).
  // While the jobs waiting for an output reach the limits, nothing more is
  // accepted; senders wait in the system's queue, as at a busy printer.
  void OutputQueued(const std::string& Lane, const TQueueLimits& Limits);
  // A job's write was settled: accepting goes on once the output that held
  // it back drains below its limits.
  void OutputSettled();

 private:
  // The lane holding accepting back, and the limits it was held by.
  std::string FHeldBy;
  TQueueLimits FLimits;
  // Every second while outputs have jobs waiting: stalled outputs are told
  // of, and accepting is let go when the configuration names another
  // output meanwhile.
  std::unique_ptr<TTimer> FQueueTimer;
  bool FEnding = false;
  std::function<void(const std::string& Text)> FOuterOnError;
  void QueueTimerTick();
  void ReleaseAccepting(const char* Why);

  // Where the program listens, "address:port", or "none".
  std::string ListenText() const;
  // The job log's line for the start or a reload: the version, the
  // configuration file and where the program listens, and for a reload that
  // failed, why. The stop line follows only such a line.
  void LogListen(const char* Event, const std::string& Error = "");
  // The reload's steps; what was wrong, or empty when it was applied.
  std::string ApplyReload();
  bool FStartLogged = false;
  bool FBadConfiguration = false;
  std::unique_ptr<TServiceStatus> FStatus;
};

// Written once by FormCreate, before the message loop, and only read after.
extern TMainForm* MainForm;
extern std::string StartDir;
extern TIniFile* IniFile;  // lives until the process ends
extern int ConfigPort;
extern int ConfigTimeOut;  // seconds
// The peers that may print (Allow); empty: everyone.
extern TAllowList ConfigAllow;
