// The main form: the listener's handlers, the configuration, and the print
// job TSock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ByteString.h"
#include "platform/FileIO.h"
#include "platform/Forms.h"
#include "platform/IniFile.h"
#include "platform/ServerSocket.h"
#include "platform/Timer.h"
#include "app/TrayIcon.h"

// One print job: the life of one accepted connection.
//
// Ownership: the job belongs to its connection's Data slot from the connect
// handler to the disconnect handler, which alone destroys it. It owns its
// timer and its output; it only refers to its connection, and uses it for one
// thing: closing it at the time limit.
class TSock : public TObject {
 public:
  // Starts the job: its age counts from here. Opens the output named by
  // FileName (a failure is silent and drops the job's data at its end) and
  // loads the header and trailer files whole (a failure raises EInOutError,
  // and then no job exists and nothing reaches the output).
  explicit TSock(TCustomWinSocket* Socket);
  // The end of the job: header, received bytes and trailer go to the output
  // in one write, the output is closed, the timer destroyed. Reports nothing.
  ~TSock() override;

  // Once a second: closes the connection when the job has outlived the time
  // limit. The close ends this job before it returns.
  void TimerTick(TObject* Sender);

  // Gives the job up: its output is closed unwritten now, so its end
  // delivers nothing. For a job that could not hold all of its bytes, which
  // must not be printed as if whole.
  void Discard();

  // The bytes received so far, in arrival order. The listener appends to it.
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
};

class TMainForm : public TForm {
 public:
  // Builds the form from its stored settings: the listener, inactive, then
  // the notification-area icon, which shows at once.
  TMainForm();

  TServerSocket* ServerSocket1;  // owned by the form
  TTrayIcon* TrayIcon1;          // owned by the form; destroyed before ServerSocket1

  void ServerSocket1ClientDisconnect(TObject* Sender, TCustomWinSocket* Socket);
  void ServerSocket1ClientConnect(TObject* Sender, TCustomWinSocket* Socket);
  void ServerSocket1ClientRead(TObject* Sender, TCustomWinSocket* Socket);
  void ServerSocket1ClientError(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
  // Reads the configuration and starts the listener.
  void FormCreate(TObject* Sender);
  // The exit command: asks, and closes the form on OK.
  void TrayIcon1DblClick(TMouseButton Button);
};

// Written once by FormCreate, before the message loop, and only read after.
extern TMainForm* MainForm;
extern std::string StartDir;
extern TIniFile* IniFile;  // lives until the process ends
extern int ConfigPort;
extern int ConfigTimeOut;  // seconds
