// The server socket component on real sockets over 127.0.0.1, driven by the
// program's own loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "unit/TestSupport.h"

namespace {

bool PumpUntil(const std::function<bool()>& Done) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    Application->ProcessMessages();
    usleep(500);
  }
  return true;
}

int Connect(int Port) {
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  return Fd;
}

void Send(int Fd, const std::string& Bytes) { ASSERT_EQ(send(Fd, Bytes.data(), Bytes.size(), 0), ssize_t(Bytes.size())); }

// True when the server closed the connection: the peer reads end of file.
bool PeerSeesEnd(int Fd) {
  timeval T{0, 1000};
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
  char C;
  return recv(Fd, &C, 1, 0) == 0;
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
  const int Fd = Connect(Port);
  ASSERT_TRUE(PumpUntil([&] { return Log == "C"; }));
  const std::string Bytes = AllBytes();
  Send(Fd, Bytes.substr(0, 10));
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  Send(Fd, Bytes.substr(10));
  shutdown(Fd, SHUT_WR);  // a half-close that waits for our close, as print clients do
  ASSERT_TRUE(PumpUntil([&] { return Log.back() == 'D'; }));
  EXPECT_EQ(Received, Bytes);
  EXPECT_TRUE(PeerSeesEnd(Fd));
  EXPECT_TRUE(PumpUntil([&] { return Server.ConnectionCount() == 0; }));  // released later, by the loop
  EXPECT_EQ(Log.find('E'), std::string::npos);
  close(Fd);
}

TEST_F(ListenerTest, ACloseInsideAReadEndsTheConnectionOnceAndLaterEventsAreIgnored) {
  CloseOnRead = true;
  const int Fd = Connect(Port);
  Send(Fd, "first");
  close(Fd);  // the close event is pending when the read handler closes
  ASSERT_TRUE(PumpUntil([&] { return Log.find('D') != std::string::npos; }));
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "CRD");
  EXPECT_EQ(Received, "first");
}

TEST_F(ListenerTest, AResetIsSilencedAndLeavesTheConnectionOpenUntilClose) {
  const int Fd = Connect(Port);
  Send(Fd, "before reset");
  ASSERT_TRUE(PumpUntil([&] { return Log == "CR"; }));
  linger L{1, 0};
  setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  close(Fd);
  ASSERT_TRUE(PumpUntil([&] { return Log == "CRE"; }));
  EXPECT_EQ(LastError, eeDisconnect);
  EXPECT_EQ(LastCode, ECONNRESET);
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
  const int Fd = Connect(Port);
  Send(Fd, "lost");
  ASSERT_TRUE(PumpUntil([&] { return !Display.Shown.empty(); }));
  EXPECT_EQ(Display.Shown[0], Application->Title() + ": File access denied.");
  EXPECT_TRUE(PumpUntil([&] { return PeerSeesEnd(Fd); }));
  for (int I = 0; I < 20; ++I) Application->ProcessMessages();
  EXPECT_EQ(Log, "C");  // no read, no disconnect
  EXPECT_EQ(Server.ConnectionCount(), 0u);
  close(Fd);

  FailConnect = false;  // the listener serves the next connection normally
  const int Next = Connect(Port);
  Send(Next, "ok");
  close(Next);
  ASSERT_TRUE(PumpUntil([&] { return Log.back() == 'D'; }));
  EXPECT_EQ(Received, "ok");
}

TEST_F(ListenerTest, ShutdownClosesOpenConnectionsWithoutAnyHandler) {
  const int Fd = Connect(Port);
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
  close(Fd);
}

TEST_F(ListenerTest, ActivationErrorsAndThePortRule) {
  TServerSocket Second(nullptr);
  Second.SetPort(Port);
  try {
    Second.SetActive(true);
    ADD_FAILURE() << "a second listener on the port was accepted";
  } catch (const ESocketError& E) {
    EXPECT_EQ(E.Message(), "Windows socket error: Address already in use (98), on API 'bind'");
  }
  EXPECT_FALSE(Second.Active());
  EXPECT_THROW(Server.SetPort(Port + 1), ESocketError);
  EXPECT_NO_THROW(Server.SetPort(0));  // the same value is no change

  TServerSocket Wide(nullptr);
  Wide.SetPort(65536);  // only the low 16 bits count: port 0, the system's choice
  Wide.SetActive(true);
  EXPECT_NE(Wide.BoundPort(), 0);
}
