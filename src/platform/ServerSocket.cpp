#include "platform/ServerSocket.h"

#include "platform/Exceptions.h"

void TServerSocket::SetPort(int Value) {
  if (Active() && Value != FPort) throw ESocketError("Can't change value while socket is active");
  FPort = Value;
}
