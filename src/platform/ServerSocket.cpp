#include "platform/ServerSocket.h"

#include <cassert>

#include "platform/Exceptions.h"
#include "platform/ServerWinSocket.h"
#include "platform/System.h"

TServerSocket::TServerSocket(TComponent* AOwner) : TComponent(AOwner) {}

TServerSocket::~TServerSocket() {
  FSocket.reset();
  FRetired.clear();
}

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
  if (FAcceptHeld) Socket->HoldAccepting(true);
  FSocket = std::move(Socket);
}

void TServerSocket::HoldAccepting(bool Hold) {
  FAcceptHeld = Hold;
  if (FSocket) FSocket->HoldAccepting(Hold);
}

void TServerSocket::Relisten(int Port, const std::optional<TNetAddress>& Bind) {
  assert(Active());
  // Listeners retired earlier whose connections have all ended go now: no
  // code of theirs is running.
  std::erase_if(FRetired, [](const auto& Old) { return Old->ConnectionCount() == 0; });
  auto Socket = sys::NewServerWinSocket(this);
  Socket->Listen(Port, Bind);
  if (FAcceptHeld) Socket->HoldAccepting(true);
  FRetired.reserve(FRetired.size() + 1);
  FSocket->StopListening();
  if (FSocket->ConnectionCount() > 0) FRetired.push_back(std::move(FSocket));
  FSocket = std::move(Socket);
  FPort = Port;
  FBindAddress = Bind;
}

int TServerSocket::BoundPort() const { return FSocket ? FSocket->BoundPort() : 0; }

size_t TServerSocket::ConnectionCount() const {
  size_t Count = FSocket ? FSocket->ConnectionCount() : 0;
  for (const auto& Old : FRetired) Count += Old->ConnectionCount();
  return Count;
}
