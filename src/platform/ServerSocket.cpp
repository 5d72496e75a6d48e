#include "platform/ServerSocket.h"

#include "platform/Exceptions.h"
#include "platform/ServerWinSocket.h"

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

TServerSocket::TServerSocket(TComponent* AOwner) : TComponent(AOwner) {}

TServerSocket::~TServerSocket() = default;

void TServerSocket::SetPort(int Value) {
  if (Active() && Value != FPort) throw ESocketError("Can't change value while socket is active");
  FPort = Value;
}

bool TServerSocket::Active() const { return FSocket != nullptr; }

void TServerSocket::SetActive(bool Value) {
  if (Value == Active()) return;
  if (!Value) {
    FSocket.reset();
    return;
  }
  auto Socket = TServerWinSocket::Create(this);
  Socket->Listen(FPort, FBindAddress);
  FSocket = std::move(Socket);
}

int TServerSocket::BoundPort() const { return FSocket ? FSocket->BoundPort() : 0; }

size_t TServerSocket::ConnectionCount() const { return FSocket ? FSocket->ConnectionCount() : 0; }
