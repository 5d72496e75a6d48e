#include "platform/ServerWinSocket.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "platform/System.h"

// The listener.

TServerWinSocket::~TServerWinSocket() { assert(FConnections.empty()); }

bool TServerWinSocket::Allows(const TNetAddress& Peer, int PeerPort) {
  return !FComponent->OnClientAllow || FComponent->OnClientAllow(this, Peer, PeerPort);
}

void TServerWinSocket::FireConnect(TCustomWinSocket* Socket) {
  if (FComponent->OnClientConnect) FComponent->OnClientConnect(this, Socket);
}

void TServerWinSocket::FireRead(TCustomWinSocket* Socket) {
  if (FComponent->OnClientRead) FComponent->OnClientRead(this, Socket);
}

void TServerWinSocket::FireDisconnect(TCustomWinSocket* Socket) {
  if (FComponent->OnClientDisconnect) FComponent->OnClientDisconnect(this, Socket);
}

int TServerWinSocket::FireError(TCustomWinSocket* Socket, TErrorEvent Event, int Code) {
  int ErrorCode = Code;
  if (FComponent->OnClientError) FComponent->OnClientError(this, Socket, Event, ErrorCode);
  return ErrorCode;
}

void TServerWinSocket::Admit(TSocketHandle Accepted, const TPeer& Peer) {
  bool Allowed = true;
  try {
    Allowed = Allows(Peer.Address, Peer.Port);
  } catch (...) {
    CloseAccepted(Accepted, false);
    throw;
  }
  if (!Allowed) {
    // Refused: reset at once, so the peer learns it was not served.
    CloseAccepted(Accepted, true);
    return;
  }
  // A connection that cannot be set up is discarded: its socket closed,
  // never listed, no handler called. The listener goes on.
  TServerClientWinSocket* Socket = OpenAccepted(Accepted, Peer);
  if (Socket == nullptr) return;
  try {
    FConnections.push_back(Socket);
  } catch (...) {
    Socket->Abandon();
    throw;
  }
  Socket->FEntry = std::prev(FConnections.end());
  Socket->FListed = true;
  try {
    FireConnect(Socket);
  } catch (...) {
    // The connection is discarded at once, without the disconnect handler.
    Socket->Abandon();
    throw;
  }
}

void TServerWinSocket::AbandonAll() {
  while (!FConnections.empty()) FConnections.front()->Abandon();
}

void TServerWinSocket::Remove(TServerClientWinSocket* Socket) {
  assert(Socket->FListed);
  FConnections.erase(Socket->FEntry);
  Socket->FListed = false;
}

ESocketError TServerWinSocket::ListenError(int Code, const char* Api, const std::optional<TNetAddress>& Bind) {
  std::string Message = SocketErrorMessage(sys::SystemErrorText(Code), Code, Api);
  if (Bind) Message += ", address '" + Bind->ToString() + "'";
  return ESocketError(Message);
}

ESocketError TServerWinSocket::AsyncError(int Code) {
  return ESocketError("Asynchronous socket error " + IntToStr(Code));
}

// The connection.

size_t TServerClientWinSocket::ReceiveInto(TByteString& Target, size_t Most) {
  if (FClosed) return 0;
  const size_t Want = std::min(ReceiveSize(), Most);
  const size_t Before = Target.Length();
  // A receive for no bytes is still made where the realisation asks for it:
  // it may be what asks the system for the next read event.
  char None;
  char* Into = &None;
  if (Want > 0) {
    try {
      Into = Target.AppendSpace(Want);
    } catch (const std::bad_alloc&) {
      // No memory for the bytes waiting. What becomes of the connection is
      // the caller's to decide.
      StopReading();
      throw;
    }
  }
  const TReceived Got = Receive(Into, Want);
  if (Got.Error == 0) {
    if (Want > 0) Target.Truncate(Before + Got.Count);
    return Got.Count;
  }
  if (Want > 0) Target.Truncate(Before);
  // A failed receive: the error handler, then the end of the connection,
  // which may destroy the owner of Target.
  const int ErrorCode = FServer->FireError(this, eeReceive, Got.Error);
  Disconnect();
  if (ErrorCode != 0) throw ESocketError(SocketErrorMessage(sys::SystemErrorText(Got.Error), ErrorCode, "recv"));
  return 0;
}

void TServerClientWinSocket::Disconnect() {
  if (FClosed || FClosing) return;
  FClosing = true;
  struct Finish {
    TServerClientWinSocket* Self;
    ~Finish() {
      if (!Self->FHeld) Self->CloseSocket();
    }
  } AlwaysClose{this};
  FServer->FireDisconnect(this);
}

TCustomWinSocket::TCloser TServerClientWinSocket::HoldClose() {
  if (!FClosing || FClosed || FServer == nullptr) return [](bool) {};
  if (!FHolder) FHolder = std::make_shared<TServerClientWinSocket*>(this);
  FHeld = true;
  // Nothing more is read: the job has ended.
  StopReading();
  return [Holder = FHolder](bool Reset) {
    TServerClientWinSocket* Self = *Holder;
    if (Self == nullptr) return;
    *Holder = nullptr;
    if (Reset) Self->ResetOnClose();
    Self->CloseSocket();
  };
}

void TServerClientWinSocket::Abort() {
  if (FClosed || FClosing) return;
  ResetOnClose();
  Disconnect();
}

void TServerClientWinSocket::Abandon() {
  if (FServer != nullptr && FListed) FServer->Remove(this);
  FServer = nullptr;
  CloseSocket();
}

void TServerClientWinSocket::CloseSocket() {
  if (FClosed) return;
  FClosed = true;
  if (FHolder) *FHolder = nullptr;
  CloseHandle();
}

void TServerClientWinSocket::Released() {
  if (TServerWinSocket* Server = FServer) {
    FServer = nullptr;
    if (FListed) Server->Remove(this);
    delete this;
    Server->ConnectionReleased();
    return;
  }
  delete this;
}

void TServerClientWinSocket::Readable() {
  // A connection whose end is under way (held open for its job) is not read.
  if (FServer != nullptr && !FClosing) FServer->FireRead(this);
}

void TServerClientWinSocket::EventFailed(TErrorEvent Event, int Code) {
  if (FServer == nullptr || FClosing) return;
  const int ErrorCode = FServer->FireError(this, Event, Code);
  if (ErrorCode != 0) throw TServerWinSocket::AsyncError(ErrorCode);
}

bool TServerClientWinSocket::TakeWaiting() {
  // A read may take only part of what waits.
  for (size_t Before = FClosed || FClosing ? 0 : Waiting(); Before > 0;) {
    Readable();
    if (FClosed || FClosing) break;
    const size_t After = Waiting();
    if (After >= Before) break;
    Before = After;
  }
  return FClosed || FClosing;
}
