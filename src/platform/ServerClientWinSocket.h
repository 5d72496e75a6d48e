// One accepted connection of the listener, its whole life the same on every
// system: the peer it came from, the receive, the disconnect sequence, the
// end of a failed receive or an event's error, and the release. The
// realisation derives from it and keeps only the system's mechanics:
// watching the socket, one receive call, closing the handle, its error codes.
// Internal to the platform layer.
//
// Life cycle: made by the realisation as it accepts (not listed, no handler
// called yet); listed by the listener's Admit; open until Disconnect (the
// peer's close, Close or Abort, a failed receive) or Abandon (shutdown, or a
// connection discarded as it is admitted); then closed, with no event of it
// handled any more (or first held open, unread, by the disconnect handler
// until its closer is called); released (unlisted and destroyed) at a fixed point of the
// loop after the event that closed it, never inside that event.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "platform/ByteString.h"
#include "platform/NetAddress.h"
#include "platform/ServerSocket.h"

class TServerWinSocket;

// Where an accepted connection comes from, as the system reported it.
struct TPeer {
  TNetAddress Address;  // IPv4 for an IPv4-mapped peer
  int Port = 0;
  bool Known = false;  // false when the system reported no address
};

// The outcome of one receive call of the system.
struct TReceived {
  size_t Count = 0;  // bytes received; 0 with no Error: none were waiting
  int Error = 0;     // nonzero: the receive failed with this system code
};

class TServerClientWinSocket : public TCustomWinSocket {
 public:
  std::string RemoteAddress() const final { return FPeer.Known ? AddressWithPort(FPeer.Address, FPeer.Port) : ""; }
  TNetAddress PeerAddress() const final { return FPeer.Address; }
  bool Connected() const final { return !FClosed; }
  size_t ReceiveInto(TByteString& Target, size_t Most) final;
  void Close() final { Disconnect(); }
  void Abort() final;
  TCloser HoldClose() final;

  // The disconnect sequence: the disconnect handler, then the closed socket
  // and the queued release, even when the handler throws. Runs once.
  void Disconnect();
  // Closes the connection and releases it without any handler, and the
  // listener no longer counts it: for shutdown, and for a connection that is
  // discarded as it is accepted.
  void Abandon();
  // The release, at the loop's fixed point: unlisted from its listener, if it
  // still has one, and destroyed. Called by the realisation once the handle
  // closed by CloseHandle may be forgotten; nothing touches the object after.
  void Released();

  bool Closed() const { return FClosed; }
  // The listener that lists it; nullptr once abandoned.
  TServerWinSocket* Server() const { return FServer; }

 protected:
  TServerClientWinSocket(TServerWinSocket* Server, const TPeer& Peer) : FServer(Server), FPeer(Peer) {}
  // Only through Released (or the realisation, for an object that never
  // opened anything of the system's).
  ~TServerClientWinSocket() override = default;

  // What the system provides for one connection.
  // How many bytes to ask the system for now; 0 asks for none.
  virtual size_t ReceiveSize() = 0;
  // One receive call of the system into Into, Want bytes at most.
  virtual TReceived Receive(char* Into, size_t Want) = 0;
  // There is no memory for the bytes waiting: stop reading the connection, or
  // leave it as it is where the system sends no further event unread.
  virtual void StopReading() = 0;
  // Bytes waiting on the socket now, as far as the system tells.
  virtual size_t Waiting() = 0;
  // Closes the system's socket, which ends its events, and arranges for
  // Released to be called at the loop's fixed point.
  virtual void CloseHandle() = 0;
  // Makes the coming CloseHandle a reset (sys::ResetOnClose).
  virtual void ResetOnClose() = 0;

  // For the realisation's event handling: the handlers, on an open
  // connection of a listener.
  // Bytes are waiting: the read handler.
  void Readable();
  // An error reported with an event: the error handler sees it and the event
  // is dropped; a code it leaves nonzero raises "Asynchronous socket error".
  // The connection stays open until Close.
  void EventFailed(TErrorEvent Event, int Code);
  // Before an error is handled, the bytes that arrived before it are still
  // offered to the read handler, for as long as it takes some. True when
  // that ended the connection.
  bool TakeWaiting();

 private:
  friend class TServerWinSocket;
  // Closes the handle; the release is queued by the realisation.
  void CloseSocket();

  TServerWinSocket* FServer;
  const TPeer FPeer;
  bool FClosing = false;
  bool FClosed = false;
  // Held by the disconnect handler: the close waits for its closer, which
  // finds the connection through this cell until the socket is closed.
  bool FHeld = false;
  std::shared_ptr<TServerClientWinSocket*> FHolder;
  // The place in the listener's list while listed.
  std::list<TServerClientWinSocket*>::iterator FEntry;
  bool FListed = false;
};
