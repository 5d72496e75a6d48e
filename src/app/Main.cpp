#include "app/Main.h"

#include <cassert>
#include <new>

#include "app/PrinterIcon.h"
#include "platform/Env.h"
#include "platform/Exceptions.h"

using namespace platform;

TMainForm* MainForm = nullptr;
std::string StartDir;
TIniFile* IniFile = nullptr;
int ConfigPort = 0;
int ConfigTimeOut = 0;

namespace {

// A header or trailer file that does not exist yet is created empty, and
// stays behind for later jobs.
void LoadFramingFile(const std::string& Name, TByteString& Target) {
  if (!FileExists(Name)) CreateEmptyFile(Name);
  LoadFile(Name, Target);
}

}  // namespace

TSock::TSock(TCustomWinSocket* Socket) : FStartTick(GetTickCount()) {
  assert(Socket != nullptr && IniFile != nullptr);
  FTimer = TEnv::Current().NewTimer();
  FTimer->OnTimer = [this](TObject* Sender) { TimerTick(Sender); };
  FTimer->SetInterval(1000);
  FTimer->SetEnabled(true);
  FSocket = Socket;
  try {
    FOutFile = OpenOutputFile(IniFile->ReadString("Sock", "FileName", "prn"),
                              Application->Title() + " job from " + Socket->RemoteAddress());
  } catch (...) {
    FOutputFailed = true;
  }
  // If loading fails, the members built so far go with the exception: the
  // timer stops before it ever ticks and the output closes unwritten.
  const std::string HeaderName = IniFile->ReadString("Sock", "FileNameFirst", "");
  if (!HeaderName.empty()) LoadFramingFile(HeaderName, FHeader);
  const std::string TrailerName = IniFile->ReadString("Sock", "FileNameLast", "");
  if (!TrailerName.empty()) LoadFramingFile(TrailerName, FTrailer);
}

TSock::~TSock() {
  // Header, buffer and trailer leave as one gathered write, without joining
  // them into a second copy first.
  if (!FOutputFailed && FOutFile) FOutFile->WriteBlock(FHeader.View(), FBuffer.View(), FTrailer.View());
  FOutFile.reset();
  FTimer.reset();
}

void TSock::Discard() { FOutFile.reset(); }

void TSock::TimerTick(TObject*) {
  const uint32_t Age = GetTickCount() - FStartTick;
  // Deliberate: the product is formed in 32 bits and wraps (TimeOut=4294968 gives 704 ms).
  const uint32_t Limit = static_cast<uint32_t>(ConfigTimeOut) * 1000u;
  if (Age > Limit) {
    FSocket->Close();
    // The job and this timer are gone now.
  }
}

TMainForm::TMainForm() {
  ServerSocket1 = new TServerSocket(this);
  // Deliberate: the stored port, which FormCreate replaces by the configured one before activating.
  ServerSocket1->SetPort(38888);
  ServerSocket1->OnClientConnect = [this](TObject* S, TCustomWinSocket* C) { ServerSocket1ClientConnect(S, C); };
  ServerSocket1->OnClientRead = [this](TObject* S, TCustomWinSocket* C) { ServerSocket1ClientRead(S, C); };
  ServerSocket1->OnClientDisconnect = [this](TObject* S, TCustomWinSocket* C) {
    ServerSocket1ClientDisconnect(S, C);
  };
  ServerSocket1->OnClientError = [this](TObject* S, TCustomWinSocket* C, TErrorEvent E, int& Code) {
    ServerSocket1ClientError(S, C, E, Code);
  };
  TrayIcon1 = new TTrayIcon(this);
  TrayIcon1->Icon()->SetImage(PrinterIconImage());  // no shell call yet
  TrayIcon1->SetTip("Tolvane");                     // adds the icon
  TrayIcon1->SetVisible(true);
  TrayIcon1->OnDblClick = [this](TMouseButton Button) { TrayIcon1DblClick(Button); };
  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
}

void TMainForm::ServerSocket1ClientDisconnect(TObject*, TCustomWinSocket* Socket) {
  assert(Socket->Data != nullptr);
  delete static_cast<TSock*>(Socket->Data);
  Socket->Data = nullptr;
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
  // be touched after it.
  try {
    Socket->ReceiveInto(Job->FBuffer);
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
}

void TMainForm::ServerSocket1ClientError(TObject*, TCustomWinSocket*, TErrorEvent, int& ErrorCode) {
  ErrorCode = 0;
}

void TMainForm::FormCreate(TObject*) {
  StartDir = GetCurrentDir();
  IniFile = new TIniFile(StartDir + PathDelim + "Vellarix.Ini");
  ConfigPort = IniFile->ReadInteger("Sock", "Port", 9100);
  ConfigTimeOut = IniFile->ReadInteger("Sock", "TimeOut", 20000);
  Caption = IntToStr(ConfigPort);
  ServerSocket1->SetPort(ConfigPort);
  ServerSocket1->SetActive(true);
}

void TMainForm::TrayIcon1DblClick(TMouseButton) {
  // Either button asks the same question.
  if (Application->MessageBox("Terminate program ?", "Tolvane", MB_OKCANCEL) == IDOK) Close();
}
