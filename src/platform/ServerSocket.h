// The non-blocking TCP server component and its connection objects. Every
// event arrives on the program's one thread, one at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteString.h"
#include "platform/Classes.h"
#include "platform/NetAddress.h"

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };

// One accepted connection. The server socket owns it: it stays valid from the
// accept until its release, which the loop carries out after the event that
// ended it has finished.
class TCustomWinSocket : public TObject {
 public:
  // One pointer reserved to the program; empty at first, never touched by
  // the component.
  void* Data = nullptr;

  // The peer's address and port, "a.b.c.d:port" ("[v6]:port" for IPv6; an
  // IPv4 peer of a dual-stack listener shows as IPv4); empty when unknown.
  virtual std::string RemoteAddress() const = 0;
  // The peer's address alone, as RemoteAddress shows it; 0.0.0.0 when unknown.
  virtual TNetAddress PeerAddress() const { return {}; }

  // False once the connection's socket has been closed.
  virtual bool Connected() const = 0;

  // The receive: appends to Target every byte waiting on the connection, up
  // to Most of them, in one receive call, and returns how many. Returns 0
  // when none were waiting; bytes left waiting bring another read event.
  // A receive that fails calls OnClientError and then ends the connection
  // (OnClientDisconnect runs inside this call); Target is left as it was
  // before that happens and is not touched afterwards, since the disconnect
  // handling may destroy its owner. When there is no memory for the bytes
  // waiting, throws std::bad_alloc before anything else happens: Target and
  // the connection are as they were, except that it is no longer read.
  virtual size_t ReceiveInto(TByteString& Target, size_t Most) = 0;

  // Ends the connection at once: OnClientDisconnect runs before Close
  // returns, the socket is closed and the release is queued. Does nothing on
  // a connection that is already closed.
  virtual void Close() = 0;
  // Ends the connection at once as a reset: as Close (OnClientDisconnect
  // runs before it returns), but the peer learns at once that it was dropped
  // rather than served, and bytes it sent that were not read are thrown
  // away. Does nothing on a connection that is already closed.
  virtual void Abort() = 0;

  // Closes a held connection: in order, or as a reset when Reset.
  using TCloser = std::function<void(bool Reset)>;
  // Inside OnClientDisconnect: the socket is not closed when the handler
  // returns but stays open, no longer read and with no further event, until
  // the closer returned is called, so that the peer learns of the end only
  // once its job is settled. A closer called after the connection is gone
  // (the program ending) does nothing; each closes once. Outside the
  // handler it returns a closer that does nothing.
  virtual TCloser HoldClose() = 0;
};

using TSocketNotifyEvent = std::function<void(TObject* Sender, TCustomWinSocket* Socket)>;
using TSocketErrorEvent =
    std::function<void(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)>;

// The listening socket with its list of connections; realised by the platform.
class TServerWinSocket;

class TServerSocket : public TComponent {
 public:
  explicit TServerSocket(TComponent* AOwner);
  // Closes the listening socket and every connection still open without
  // calling any handler.
  ~TServerSocket() override;

  int Port() const { return FPort; }
  // Raises ESocketError "Can't change value while socket is active" for a
  // new value while active.
  void SetPort(int Value);

  bool Active() const;
  // Listens on the low 16 bits of Port at the bind address: by default every
  // local IPv4 address. Raises ESocketError and stays inactive when that
  // fails; with a bind address set, the message names it.
  void SetActive(bool Value);

  // The local address to listen on, from the next activation: an IPv4 or
  // IPv6 address; the IPv6 any-address "::" takes IPv4 peers too (dual
  // stack). Nothing: every IPv4 address.
  void SetBindAddress(const std::optional<TNetAddress>& Value) { FBindAddress = Value; }
  const std::optional<TNetAddress>& BindAddress() const { return FBindAddress; }

  // While active: listens on Port at Bind with a new listening socket, and
  // only once that listens closes the old one, whose connections go on to
  // their ends untouched. Where the new address overlaps the old one on the
  // same port (one of them a wildcard), which the system lets only one
  // listener have, the old one closes first, refusing connections for a
  // moment. Raises ESocketError, and keeps the old listener (listening
  // again) and settings, when the new one cannot listen; in the rare case
  // that the old address cannot be had again either, it is inactive.
  void Relisten(int Port, const std::optional<TNetAddress>& Bind);

  // Holds accepting (Hold) or lets it go on, now and for every listener
  // made later: while held, peers wait in the system's queue of pending
  // connections, as at a busy printer; connections already open go on.
  void HoldAccepting(bool Hold);
  bool AcceptingHeld() const { return FAcceptHeld; }

  // The port actually bound while active (the system's choice for port 0).
  int BoundPort() const;
  // Connections in the list, closed ones not yet released included.
  size_t ConnectionCount() const;

  // Asked for every accepted connection before anything else, with the
  // peer's address (IPv4 for an IPv4-mapped peer) and port. False: the
  // connection is reset and closed at once, no other handler sees it.
  // Unset: every connection is served.
  std::function<bool(TObject* Sender, const TNetAddress& Peer, int PeerPort)> OnClientAllow;
  // Called once per accepted connection, before any other of its events.
  TSocketNotifyEvent OnClientConnect;
  // Called when bytes are waiting on a connection.
  TSocketNotifyEvent OnClientRead;
  // Called once when a connection ends by the peer's orderly close, by
  // Close or by a failed receive, before its socket is closed.
  TSocketNotifyEvent OnClientDisconnect;
  // Called for every error a connection's event carries and for a failed
  // receive; a nonzero ErrorCode on return raises ESocketError.
  TSocketErrorEvent OnClientError;

 private:
  int FPort = 0;
  std::optional<TNetAddress> FBindAddress;
  bool FAcceptHeld = false;
  // Listeners replaced by Relisten that still had connections; each goes
  // once its last connection is gone, at the next Relisten or with the
  // component.
  std::vector<std::unique_ptr<TServerWinSocket>> FRetired;
  std::unique_ptr<TServerWinSocket> FSocket;
  // The listener stops listening and its connections go on: it joins the
  // retired ones while it has any. Leaves FSocket empty.
  void RetireListener();
};
