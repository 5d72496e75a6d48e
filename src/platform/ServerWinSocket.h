// The listening socket behind TServerSocket. What is the same on every
// system, the component's handlers called for the listener's connections, is
// here; the realisation derives from it, listens, accepts, receives and
// closes. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/NetAddress.h"
#include "platform/ServerSocket.h"

class TServerWinSocket : public TObject {
 public:
  // The realisation's listener for Component, not listening yet. Its owner
  // is the component, which outlives it.
  static std::unique_ptr<TServerWinSocket> Create(TServerSocket* Component);

  // Listens on the low 16 bits of Port at Bind (nothing: every local IPv4
  // address); raises ESocketError when that fails.
  virtual void Listen(int Port, const std::optional<TNetAddress>& Bind) = 0;
  virtual int BoundPort() const = 0;
  virtual size_t ConnectionCount() const = 0;

  // The component's handlers, each called only when set, with the listener
  // as Sender. Allows is true when no OnClientAllow is set; FireError returns
  // the code the handler left.
  bool Allows(const TNetAddress& Peer, int PeerPort);
  void FireConnect(TCustomWinSocket* Socket);
  void FireRead(TCustomWinSocket* Socket);
  void FireDisconnect(TCustomWinSocket* Socket);
  int FireError(TCustomWinSocket* Socket, TErrorEvent Event, int Code);

 protected:
  explicit TServerWinSocket(TServerSocket* Component) : FComponent(Component) {}

 private:
  TServerSocket* const FComponent;
};
