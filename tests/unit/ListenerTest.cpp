// The server socket component on real sockets over 127.0.0.1, driven by the
// program's own loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "unit/Sockets.h"
#include "unit/TestSupport.h"

namespace {

bool PumpUntil(const std::function<bool()>& Done) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    Application->ProcessMessages();
    SleepMs(1);
  }
  return true;
}

TPeer Connect(int Port) { return ConnectTo(Port); }

void Send(TPeer Fd, const std::string& Bytes) {
  ASSERT_EQ(send(Fd, Bytes.data(), static_cast<int>(Bytes.size()), 0), static_cast<int>(Bytes.size()));
}

// True when the server closed the connection: the peer reads end of file.
// Winsock resets a connection closed with bytes unread, which the peer sees
// as a reset instead.
bool PeerSeesEnd(TPeer Fd) {
  SetReceiveTimeout(Fd, 1);
  char C;
  const int Got = recv(Fd, &C, 1, 0);
#ifdef _WIN32
  if (Got < 0 && WSAGetLastError() == WSAECONNRESET) return true;
#endif
  return Got == 0;
}

// A listener on a system-chosen port whose handlers record what happens; each
// connection's Data holds the bytes it received.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.SetPort(0);
    Server.OnClientConnect = [this](TObject*, TCustomWinSocket* S) {
      Log += "C";
      if (FailConnect) throw MakeInOutError(5);
      S->Data = new TByteString();
    };
    Server.OnClientRead = [this](TObject*, TCustomWinSocket* S) {
      Log += "R";
      S->ReceiveInto(*static_cast<TByteString*>(S->Data));
      if (CloseOnRead) S->Close();
    };
    Server.OnClientDisconnect = [this](TObject*, TCustomWinSocket* S) {
      Log += "D";
      auto* Bytes = static_cast<TByteString*>(S->Data);
      Received += std::string(Bytes->View());
      delete Bytes;
      S->Data = nullptr;
    };
    Server.OnClientError = [this](TObject*, TCustomWinSocket* S, TErrorEvent E, int& Code) {
      Log += "E";
      LastError = E;
      LastCode = Code;
      LastErrorSocket = S;
      Code = 0;
    };
    Server.SetActive(true);
    Port = Server.BoundPort();
  }

  RecordingDisplay Display;
  TServerSocket Server{nullptr};
  int Port = 0;
  std::string Log, Received;
  bool FailConnect = false, CloseOnRead = false;
  TErrorEvent LastError = eeGeneral;
  int LastCode = 0;
  TCustomWinSocket* LastErrorSocket = nullptr;
};

}  // namespace

TEST_F(ListenerTest, OneConnectionIsOneConnectSomeReadsAndOneDisconnect) {
  const TPeer Fd = Connect(Port);
  ASSERT_TRUE(PumpUntil([&] { return Log == "C"; }));
  const std::string Bytes = AllBytes();
  Send(Fd, Bytes.substr(0, 10));
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  Send(Fd, Bytes.substr(10));
  shutdown(Fd, kShutSend);  // a half-close that waits for our close, as print clients do
  ASSERT_TRUE(PumpUntil([&] { return Log.back() == 'D'; }));
  EXPECT_EQ(Received, Bytes);
  EXPECT_TRUE(PeerSeesEnd(Fd));
  EXPECT_TRUE(PumpUntil([&] { return Server.ConnectionCount() == 0; }));  // released later, by the loop
  EXPECT_EQ(Log.find('E'), std::string::npos);
  ClosePeer(Fd);
}

TEST_F(ListenerTest, ACloseInsideAReadEndsTheConnectionOnceAndLaterEventsAreIgnored) {
  CloseOnRead = true;
  const TPeer Fd = Connect(Port);
  Send(Fd, "first");
  ClosePeer(Fd);  // the close event is pending when the read handler closes
  ASSERT_TRUE(PumpUntil([&] { return Log.find('D') != std::string::npos; }));
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "CRD");
  EXPECT_EQ(Received, "first");
}

TEST_F(ListenerTest, AResetIsSilencedAndLeavesTheConnectionOpenUntilClose) {
  if (ResetLooksLikeClose()) GTEST_SKIP() << "this system reports a reset as an orderly close";
  const TPeer Fd = Connect(Port);
  Send(Fd, "before reset");
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  ResetPeer(Fd);
  ASSERT_TRUE(PumpUntil([&] { return Log == "CRE"; })) << Log;
  EXPECT_EQ(LastError, eeDisconnect);
  EXPECT_EQ(LastCode, kResetCode);
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "CRE");  // no disconnect: the job waits for its time limit
  ASSERT_NE(LastErrorSocket, nullptr);
  EXPECT_TRUE(LastErrorSocket->Connected());
  LastErrorSocket->Close();
  EXPECT_EQ(Log, "CRED");
  EXPECT_EQ(Received, "before reset");
  LastErrorSocket->Close();  // a second close does nothing
  EXPECT_EQ(Log, "CRED");
}

TEST_F(ListenerTest, AFailingConnectHandlerDiscardsTheConnectionAndShowsTheError) {
  FailConnect = true;
  const TPeer Fd = Connect(Port);
  Send(Fd, "lost");
  ASSERT_TRUE(PumpUntil([&] { return !Display.Shown.empty(); }));
  EXPECT_EQ(Display.Shown[0], Application->Title() + ": File access denied.");
  EXPECT_TRUE(PumpUntil([&] { return PeerSeesEnd(Fd); }));
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "C");  // no read, no disconnect
  EXPECT_EQ(Server.ConnectionCount(), 0u);
  ClosePeer(Fd);

  FailConnect = false;  // the listener serves the next connection normally
  const TPeer Next = Connect(Port);
  Send(Next, "ok");
  ClosePeer(Next);
  ASSERT_TRUE(PumpUntil([&] { return Log.back() == 'D'; }));
  EXPECT_EQ(Received, "ok");
}

TEST_F(ListenerTest, ShutdownClosesOpenConnectionsWithoutAnyHandler) {
  const TPeer Fd = Connect(Port);
  Send(Fd, "never delivered");
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  TCustomWinSocket* Open = nullptr;
  Server.OnClientRead = [&](TObject*, TCustomWinSocket* S) { Open = S; };
  Send(Fd, "x");
  ASSERT_TRUE(PumpUntil([&] { return Open != nullptr; }));
  auto* Bytes = static_cast<TByteString*>(Open->Data);
  Server.SetActive(false);
  EXPECT_EQ(Log, "CR");
  EXPECT_TRUE(PumpUntil([&] { return PeerSeesEnd(Fd); }));
  delete Bytes;
  ClosePeer(Fd);
}

TEST_F(ListenerTest, ActivationErrorsAndThePortRule) {
  TServerSocket Second(nullptr);
  Second.SetPort(Port);
  try {
    Second.SetActive(true);
    ADD_FAILURE() << "a second listener on the port was accepted";
  } catch (const ESocketError& E) {
    const std::string Tail = " (" + std::to_string(kAddressInUseCode) + "), on API 'bind'";
    EXPECT_EQ(E.Message().rfind("Windows socket error: ", 0), 0u) << E.Message();
    ASSERT_GE(E.Message().size(), 22 + Tail.size()) << E.Message();  // the system's text stands between
    EXPECT_EQ(E.Message().substr(E.Message().size() - Tail.size()), Tail);
#ifndef _WIN32
    EXPECT_EQ(E.Message(), "Windows socket error: Address already in use (98), on API 'bind'");
#endif
  }
  EXPECT_FALSE(Second.Active());
  EXPECT_THROW(Server.SetPort(Port + 1), ESocketError);
  EXPECT_NO_THROW(Server.SetPort(0));  // the same value is no change

  TServerSocket Wide(nullptr);
  Wide.SetPort(65536);  // only the low 16 bits count: port 0, the system's choice
  Wide.SetActive(true);
  EXPECT_NE(Wide.BoundPort(), 0);
}
