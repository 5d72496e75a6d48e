// The server socket component on real sockets over 127.0.0.1, driven by the
// program's own loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "support/Net.h"
#include "unit/TestSupport.h"

namespace {

using vxtest::kAddressInUseCode;
using vxtest::kResetCode;
using vxtest::Ms;
using vxtest::Peer;
using vxtest::ResetLooksLikeClose;

bool PumpUntil(const std::function<bool()>& Done) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    Application->ProcessMessages();
    std::this_thread::sleep_for(Ms(1));
  }
  return true;
}

void Send(Peer& P, const std::string& Bytes) { ASSERT_TRUE(P.Send(Bytes)); }

// True when the server closed the connection: the peer reads end of file.
// Winsock resets a connection closed with bytes unread, which the peer sees
// as a reset instead.
bool PeerSeesEnd(Peer& P) {
  const std::string End = P.WaitEnd(Ms(1));
#ifdef _WIN32
  if (End == "reset") return true;
#endif
  return End == "closed";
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
      S->ReceiveInto(*static_cast<TByteString*>(S->Data), SIZE_MAX);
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
  Peer Fd(Port);
  ASSERT_TRUE(PumpUntil([&] { return Log == "C"; }));
  const std::string Bytes = AllBytes();
  Send(Fd, Bytes.substr(0, 10));
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  Send(Fd, Bytes.substr(10));
  Fd.HalfClose();  // a half-close that waits for our close, as print clients do
  ASSERT_TRUE(PumpUntil([&] { return Log.back() == 'D'; }));
  EXPECT_EQ(Received, Bytes);
  EXPECT_TRUE(PeerSeesEnd(Fd));
  EXPECT_TRUE(PumpUntil([&] { return Server.ConnectionCount() == 0; }));  // released later, by the loop
  EXPECT_EQ(Log.find('E'), std::string::npos);
  Fd.Close();
}

TEST_F(ListenerTest, ACloseInsideAReadEndsTheConnectionOnceAndLaterEventsAreIgnored) {
  CloseOnRead = true;
  Peer Fd(Port);
  Send(Fd, "first");
  Fd.Close();  // the close event is pending when the read handler closes
  ASSERT_TRUE(PumpUntil([&] { return Log.find('D') != std::string::npos; }));
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "CRD");
  EXPECT_EQ(Received, "first");
}

TEST_F(ListenerTest, AResetIsSilencedAndLeavesTheConnectionOpenUntilClose) {
  if (ResetLooksLikeClose()) GTEST_SKIP() << "this system reports a reset as an orderly close";
  Peer Fd(Port);
  Send(Fd, "before reset");
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  Fd.Reset();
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
  Peer Fd(Port);
  Send(Fd, "lost");
  ASSERT_TRUE(PumpUntil([&] { return !Display.Shown.empty(); }));
  EXPECT_EQ(Display.Shown[0], Application->Title() + ": File access denied.");
  EXPECT_TRUE(PumpUntil([&] { return PeerSeesEnd(Fd); }));
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "C");  // no read, no disconnect
  EXPECT_EQ(Server.ConnectionCount(), 0u);
  Fd.Close();

  FailConnect = false;  // the listener serves the next connection normally
  Peer Next(Port);
  Send(Next, "ok");
  Next.Close();
  ASSERT_TRUE(PumpUntil([&] { return Log.back() == 'D'; }));
  EXPECT_EQ(Received, "ok");
}

TEST_F(ListenerTest, ShutdownClosesOpenConnectionsWithoutAnyHandler) {
  Peer Fd(Port);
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
  Fd.Close();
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
