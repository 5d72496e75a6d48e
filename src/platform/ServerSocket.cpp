#include "platform/ServerSocket.h"

#include "platform/Exceptions.h"
#include "platform/ServerWinSocket.h"
#include "platform/System.h"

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
  auto Socket = sys::NewServerWinSocket(this);
  Socket->Listen(FPort, FBindAddress);
  FSocket = std::move(Socket);
}

int TServerSocket::BoundPort() const { return FSocket ? FSocket->BoundPort() : 0; }

size_t TServerSocket::ConnectionCount() const { return FSocket ? FSocket->ConnectionCount() : 0; }
