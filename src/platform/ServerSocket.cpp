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

namespace {

// Whether a listener at A and one at B on the same port can take the same
// connections, so that the system may let only one of them listen: the same
// address, or a wildcard of the other's family, or the IPv6 wildcard, which
// takes IPv4 peers too. Nothing stands for every IPv4 address.
bool Overlap(const std::optional<TNetAddress>& A, const std::optional<TNetAddress>& B) {
  const TNetAddress X = A.value_or(TNetAddress{}), Y = B.value_or(TNetAddress{});
  if ((X.V6 && X.IsAny()) || (Y.V6 && Y.IsAny())) return true;
  return X.V6 == Y.V6 && (X.IsAny() || Y.IsAny() || X == Y);
}

}  // namespace

void TServerSocket::Relisten(int Port, const std::optional<TNetAddress>& Bind) {
  assert(Active());
  // Listeners retired earlier whose connections have all ended go now: no
  // code of theirs is running.
  std::erase_if(FRetired, [](const auto& Old) { return Old->ConnectionCount() == 0; });
  FRetired.reserve(FRetired.size() + 1);
  auto Socket = sys::NewServerWinSocket(this);
  try {
    Socket->Listen(Port, Bind);
    if (FAcceptHeld) Socket->HoldAccepting(true);
  } catch (const ESocketError&) {
    const int OldPort = FSocket->BoundPort();
    if (OldPort == 0 || (Port & 0xFFFF) != OldPort || !Overlap(Bind, FBindAddress)) throw;
    // The new address overlaps the old one on the same port, which the
    // system lets only one listener have: the old one closes first, for a
    // moment in which connections are refused, and listens again when the
    // new one cannot.
    Socket = sys::NewServerWinSocket(this);
    RetireListener();
    try {
      Socket->Listen(Port, Bind);
      if (FAcceptHeld) Socket->HoldAccepting(true);
    } catch (const ESocketError&) {
      auto Old = sys::NewServerWinSocket(this);
      try {
        Old->Listen(OldPort, FBindAddress);
        if (FAcceptHeld) Old->HoldAccepting(true);
        FSocket = std::move(Old);
      } catch (const ESocketError&) {
        // Not even the old address can be had again: no listener is left.
      }
      throw;
    }
    FSocket = std::move(Socket);
    FPort = Port;
    FBindAddress = Bind;
    return;
  }
  RetireListener();
  FSocket = std::move(Socket);
  FPort = Port;
  FBindAddress = Bind;
}

void TServerSocket::RetireListener() {
  FSocket->StopListening();
  if (FSocket->ConnectionCount() > 0) FRetired.push_back(std::move(FSocket));
  FSocket.reset();
}

int TServerSocket::BoundPort() const { return FSocket ? FSocket->BoundPort() : 0; }

size_t TServerSocket::ConnectionCount() const {
  size_t Count = FSocket ? FSocket->ConnectionCount() : 0;
  for (const auto& Old : FRetired) Count += Old->ConnectionCount();
  return Count;
}
