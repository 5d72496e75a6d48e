// The listening socket behind TServerSocket. What is the same on every
// system is here: the list of connections and who owns them, the admission
// of an accepted connection (the allow check, the refused peer's reset, the
// connect handler and its undo), the release, the component's handlers and
// the messages of its errors. The realisation derives from it and listens,
// accepts, watches and closes. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "platform/Exceptions.h"
#include "platform/NetAddress.h"
#include "platform/ServerClientWinSocket.h"
#include "platform/ServerSocket.h"

// The system's value for a socket, as the listener passes it on.
using TSocketHandle = uintptr_t;

class TServerWinSocket : public TObject {
 public:
  // Its owner is the component, which outlives it. The realisation's
  // destructor abandons every connection (AbandonAll) while its own means of
  // releasing them still exist.
  ~TServerWinSocket() override;

  // Listens on the low 16 bits of Port at Bind (nothing: every local IPv4
  // address); raises ESocketError when that fails.
  virtual void Listen(int Port, const std::optional<TNetAddress>& Bind) = 0;
  virtual int BoundPort() const = 0;
  // Closes the listening socket: nothing more is accepted; the connections
  // go on to their ends as before.
  virtual void StopListening() = 0;
  // Hold: nothing more is accepted for now; peers wait in the system's
  // queue of pending connections. Released: accepting goes on (unless it
  // waits for descriptors).
  virtual void HoldAccepting(bool Hold) = 0;
  // Connections in the list, closed ones not yet released included.
  size_t ConnectionCount() const { return FConnections.size(); }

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

  // The rest of an accept, the same on every system: the allow check (a
  // refused peer is reset and closed, no handler sees it), the connection
  // object, the list, the connect handler. A connect handler that throws
  // discards the connection at once, without the disconnect handler, and the
  // exception passes on.
  void Admit(TSocketHandle Accepted, const TPeer& Peer);
  // Closes a socket just accepted, for which there is no connection object;
  // Reset: so that the peer learns at once it was not served.
  virtual void CloseAccepted(TSocketHandle Accepted, bool Reset) = 0;
  // The connection object for a socket just accepted, watched by the loop;
  // it owns the socket from here on. nullptr when the connection cannot be
  // set up: the socket is then closed and nothing is left of it. May throw
  // std::bad_alloc, with the socket closed.
  virtual TServerClientWinSocket* OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) = 0;
  // Shutdown: every connection is abandoned without a handler.
  void AbandonAll();
  // A connection was unlisted by its release; the realisation may resume
  // accepting.
  virtual void ConnectionReleased() = 0;

  // The error that a failed listen raises: the system's text and code, the
  // call that failed and, with a bind address, that address.
  static ESocketError ListenError(int Code, const char* Api, const std::optional<TNetAddress>& Bind);
  // "Asynchronous socket error <Code>": an error the system reported with an
  // event rather than from a call.
  static ESocketError AsyncError(int Code);

 private:
  friend class TServerClientWinSocket;
  // Unlists a released connection.
  void Remove(TServerClientWinSocket* Socket);

  TServerSocket* const FComponent;
  std::list<TServerClientWinSocket*> FConnections;
};
