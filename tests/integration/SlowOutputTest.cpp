// Outputs that behave like real printers: a terminal that stops taking data
// (a printer held by flow control, or switched off), FIFOs without a reader
// or whose reader leaves, a device that is full. None of them may hold up the
// program, and every job that is not delivered says why in the job log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "integration/ProgramFixture.h"
#include "support/Bytes.h"

using namespace vxtest;

namespace {

// The controlling side of a pseudo-terminal in raw mode, so that bytes pass
// unchanged; nobody reads it until the test does.
class Terminal {
 public:
  Terminal() {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0) return;
    termios Mode{};
    tcgetattr(FMaster, &Mode);
    cfmakeraw(&Mode);
    tcsetattr(FMaster, TCSANOW, &Mode);
    FName = ptsname(FMaster);
  }
  ~Terminal() {
    if (FMaster >= 0) close(FMaster);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& Name() const { return FName; }

  // Reads until Count bytes came or Timeout passed.
  std::string Read(size_t Count, Ms Timeout) {
    std::string Got;
    const auto Until = std::chrono::steady_clock::now() + Timeout;
    char Chunk[65536];
    while (Got.size() < Count && std::chrono::steady_clock::now() < Until) {
      pollfd P{FMaster, POLLIN, 0};
      if (poll(&P, 1, 50) <= 0) continue;
      const ssize_t N = read(FMaster, Chunk, sizeof Chunk);
      if (N > 0) Got.append(Chunk, static_cast<size_t>(N));
    }
    return Got;
  }

 private:
  int FMaster = -1;
  std::string FName;
};

class SlowOutputTest : public ProgramFixture {
 protected:
  // Sends Bytes as one job and waits until the program has ended it, so that
  // jobs end in the order they are sent; the peer's port names its log line.
  int SendJob(const std::string& Bytes) {
    Peer Job(Port);
    EXPECT_TRUE(Job.Send(Bytes));
    Job.HalfClose();
    EXPECT_TRUE(Job.WaitClosedByProgram(kWait));
    return Job.LocalPort();
  }

  std::string LineOf(int PeerPort) { return LogLineOf("127.0.0.1", PeerPort); }
  std::string LogText() const { return WorkFile("jobs.log").value_or(""); }

  // Sends First and then Second as jobs for the terminal Printer, the second
  // only once the first one's write has begun (the terminal holds some of
  // it), so that it ends behind it. Returns what the terminal took so far.
  std::string SendOneBehindTheOther(Terminal& Printer, Peer& FirstJob, const std::string& First, Peer& SecondJob,
                                    const std::string& Second) {
    EXPECT_TRUE(FirstJob.Send(First));
    FirstJob.HalfClose();
    std::string Printed = Printer.Read(1, kWait);
    EXPECT_FALSE(Printed.empty());
    EXPECT_TRUE(SecondJob.Send(Second));
    SecondJob.HalfClose();
    return Printed;
  }
};

// A terminal that takes nothing: the program goes on accepting, reading and
// ending jobs at their time limit; jobs for the terminal wait for it and
// reach it whole, in the order they ended, once it reads, and only then do
// their senders see the close. One that never reads again is given up when
// the program is asked to end, and its senders see a reset.
TEST_F(SlowOutputTest, AStuckTerminalHoldsUpNothingAndItsSendersWaitForTheWrite) {
  Terminal Printer;
  ASSERT_FALSE(Printer.Name().empty());
  const std::string ToPrinter = SockSection({"TimeOut=2", "FileName=" + Printer.Name(), "JobLog=jobs.log"});
  WriteIni(ToPrinter);
  ASSERT_TRUE(Start());

  const std::string First = PatternBytes(300000, 1), Second = PatternBytes(300000, 2);
  Peer FirstJob(Port), SecondJob(Port);
  std::string Printed = SendOneBehindTheOther(Printer, FirstJob, First, SecondJob, Second);
  ASSERT_FALSE(Printed.empty());
  // While both wait: a job for a file arrives, a silent peer meets its time
  // limit, and neither terminal job has a line or a close yet.
  WriteIni(SockSection({"TimeOut=2", "FileName=out.bin", "JobLog=jobs.log"}));
  SendJob("to the file");
  EXPECT_TRUE(FileBecomes("out.bin", "to the file"));
  Peer Silent(Port);
  ASSERT_TRUE(Silent.Send("s"));
  EXPECT_EQ(Silent.WaitEnd(kWait), "closed");
  EXPECT_EQ(LogLines().size(), 3u);  // the start line, the file's job, the silent one
  EXPECT_FALSE(FirstJob.ClosedByProgram());
  EXPECT_FALSE(SecondJob.ClosedByProgram());

  Printed += Printer.Read(First.size() + Second.size() - Printed.size(), kWait);
  EXPECT_TRUE(Printed == First + Second) << Printed.size() << " bytes, " << Difference(First + Second, Printed);
  EXPECT_EQ(FirstJob.WaitEnd(kWait), "closed");
  EXPECT_EQ(SecondJob.WaitEnd(kWait), "closed");
  const int FirstPort = FirstJob.LocalPort(), SecondPort = SecondJob.LocalPort();
  EXPECT_TRUE(Shaped(LineOf(FirstPort), "* bytes=300000 end=closed output=*/* delivered=yes wait=*.### write=*.###"));
  EXPECT_TRUE(Shaped(LineOf(SecondPort), "* bytes=300000 end=closed output=*/* delivered=yes wait=*.### write=*.###"));

  // Stuck for good this time.
  WriteIni(ToPrinter);
  Peer StuckJob(Port), WaitingJob(Port);
  ASSERT_TRUE(StuckJob.Send(PatternBytes(300000, 3)));
  StuckJob.HalfClose();
  ASSERT_FALSE(Printer.Read(1, kWait).empty());
  ASSERT_TRUE(WaitingJob.Send("waits behind it"));
  WaitingJob.HalfClose();
  EXPECT_EQ(WaitingJob.WaitEnd(Ms(500)), "");
  const auto Status = Stop(SIGTERM);
  EXPECT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status);
  EXPECT_EQ(StuckJob.WaitEnd(kWait), "reset");
  EXPECT_EQ(WaitingJob.WaitEnd(kWait), "reset");
  // The one being written counts as writing since it began; the one behind
  // it waited all along.
  const std::string Stuck = LineOf(StuckJob.LocalPort()), Waiting = LineOf(WaitingJob.LocalPort());
  EXPECT_TRUE(Shaped(Stuck, "* end=closed error=shutdown output=*/* delivered=no wait=0.### write=*.### written=*"))
      << Stuck;
  EXPECT_FALSE(Shaped(Stuck, "* write=0.0##")) << Stuck;
  EXPECT_TRUE(Shaped(Waiting, "* end=closed error=shutdown output=*/* delivered=no wait=*.### write=0.000")) << Waiting;
}

// A FIFO is written only while someone reads it: without a reader the job is
// dropped at once, a reader that leaves drops the job being written, and the
// next job with a new reader arrives whole. Devices that fail say why. A
// dropped job's sender sees a reset; a written one's, the orderly close
// once its last byte is in the FIFO.
TEST_F(SlowOutputTest, FifosAndFailingDevicesDropTheJobWithTheSystemsReason) {
  ASSERT_EQ(mkfifo(InWork("out.fifo").c_str(), 0644), 0);
  WriteIni(SockSection({"FileName=out.fifo", "JobLog=jobs.log"}));
  ASSERT_TRUE(Start());

  Peer Unread(Port);
  ASSERT_TRUE(Unread.Send("nobody reads"));
  Unread.HalfClose();
  EXPECT_EQ(Unread.WaitEnd(kWait), "reset");
  EXPECT_TRUE(Shaped(LineOf(Unread.LocalPort()), "* error=\"No such device or address\" output=out.fifo delivered=no *"))
      << LineOf(Unread.LocalPort());

  // A reader that takes 64 KiB of a 1 MiB job and goes.
  int Reader = open(InWork("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  Peer Left(Port);
  ASSERT_TRUE(Left.Send(PatternBytes(1 << 20, 4)));
  Left.HalfClose();
  std::string Taken;
  char Chunk[4096];
  WaitFor(
      [&] {
        const ssize_t N = read(Reader, Chunk, std::min(sizeof Chunk, 65536 - Taken.size()));
        if (N > 0) Taken.append(Chunk, static_cast<size_t>(N));
        return Taken.size() == 65536;
      },
      kWait);
  close(Reader);
  EXPECT_EQ(Left.WaitEnd(kWait), "reset");
  EXPECT_TRUE(Shaped(LineOf(Left.LocalPort()), "* error=\"Broken pipe\" output=out.fifo delivered=no wait=*.### write=*.### written=*"))
      << LineOf(Left.LocalPort());

  // A new reader gets the next job whole.
  Reader = open(InWork("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  const std::string Whole = PatternBytes(200000, 5);
  Peer Next(Port);
  ASSERT_TRUE(Next.Send(Whole));
  Next.HalfClose();
  std::string Got;
  WaitFor(
      [&] {
        const ssize_t N = read(Reader, Chunk, sizeof Chunk);
        if (N > 0) Got.append(Chunk, static_cast<size_t>(N));
        return N == 0 && Got.size() >= Whole.size();  // the program closed its end
      },
      kWait);
  close(Reader);
  EXPECT_TRUE(Got == Whole) << Difference(Whole, Got);
  EXPECT_EQ(Next.WaitEnd(kWait), "closed");
  EXPECT_TRUE(Shaped(LineOf(Next.LocalPort()), "* output=out.fifo delivered=yes wait=*.### write=*.###"))
      << LineOf(Next.LocalPort());

  WriteIni(SockSection({"FileName=/dev/full", "JobLog=jobs.log"}));
  Peer Full(Port);
  ASSERT_TRUE(Full.Send("no room"));
  Full.HalfClose();
  EXPECT_EQ(Full.WaitEnd(kWait), "reset");
  EXPECT_TRUE(Shaped(LineOf(Full.LocalPort()), "* error=\"No space left on device\" output=/dev/full delivered=no *"))
      << LineOf(Full.LocalPort());
}

// Jobs waiting for an output are bounded: once QueueJobs of them wait, the
// program accepts nothing more and later senders wait in the system's queue
// of pending connections; once the output takes them, accepting goes on and
// the held sender's job arrives in its turn. A stalled output is told of
// once, and again when it moves.
TEST_F(SlowOutputTest, AStuckOutputHoldsNewSendersBackInsteadOfFillingMemory) {
  Terminal Printer;
  ASSERT_FALSE(Printer.Name().empty());
  WriteIni(SockSection({"FileName=" + Printer.Name(), "JobLog=jobs.log", "QueueJobs=2", "StallTime=1"}));
  ASSERT_TRUE(Start());
  const std::string First = PatternBytes(200000, 1), Second = PatternBytes(1000, 2), Third = PatternBytes(1000, 3);
  Peer FirstJob(Port), SecondJob(Port);
  std::string Printed = SendOneBehindTheOther(Printer, FirstJob, First, SecondJob, Second);
  ASSERT_FALSE(Printed.empty());
  ASSERT_TRUE(WaitFor([&] { return Shaped(LogText(), "*event=accept-held output=* waiting=2 *"); }, kWait))
      << LogText();
  // Connected by the system, not taken by the program.
  Peer Held(Port);
  ASSERT_TRUE(Held.Send(Third));
  Held.HalfClose();
  ASSERT_TRUE(WaitFor([&] { return Shaped(LogText(), "*event=output-stalled output=* waiting=2*"); }, kWait))
      << LogText();
  EXPECT_EQ(Held.WaitEnd(Ms(500)), "");
  EXPECT_EQ(LogText().find("job=3"), std::string::npos) << "the held sender's job was accepted";

  Printed += Printer.Read(First.size() + Second.size() + Third.size() - Printed.size(), kWait);
  EXPECT_TRUE(Printed == First + Second + Third) << Printed.size() << " bytes, "
                                                 << Difference(First + Second + Third, Printed);
  EXPECT_EQ(FirstJob.WaitEnd(kWait), "closed");
  EXPECT_EQ(SecondJob.WaitEnd(kWait), "closed");
  EXPECT_EQ(Held.WaitEnd(kWait), "closed");
  EXPECT_TRUE(Shaped(LogText(), "*event=accept-resumed output=* why=drained*")) << LogText();
  EXPECT_TRUE(WaitFor([&] { return Shaped(LogText(), "*event=output-moving output=*"); }, kWait)) << LogText();
  const std::string Warned = "vellarix: the output " + Printer.Name() +
                            " has taken nothing for a while; 2 job(s) wait for it\n"
                            "vellarix: the output " +
                            Printer.Name() + " takes jobs again\n";
  EXPECT_EQ(Stderr(), Warned);
  ExpectedStderr = Warned;
}

// Two names of one FIFO are one output: their jobs are written one after
// the other, never interleaved.
TEST_F(SlowOutputTest, TwoNamesOfOneFifoNeverInterleave) {
  ASSERT_EQ(mkfifo(InWork("out.fifo").c_str(), 0644), 0);
  const int Reader = open(InWork("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  WriteIni(SockSection({"FileName=out.fifo", "JobLog=jobs.log"}));
  ASSERT_TRUE(Start());
  const std::string A = PatternBytes(1 << 20, 1), B = PatternBytes(1 << 20, 2);
  Peer JobA(Port);
  ASSERT_TRUE(JobA.Send(A));
  JobA.HalfClose();
  std::string Got;
  char Chunk[65536];
  // The first job's write has begun: the FIFO holds a part of it.
  ASSERT_TRUE(WaitFor(
      [&] {
        const ssize_t N = read(Reader, Chunk, 1);
        if (N > 0) Got.append(Chunk, static_cast<size_t>(N));
        return !Got.empty();
      },
      kWait));
  WriteIni(SockSection({"FileName=./out.fifo", "JobLog=jobs.log"}));
  Peer JobB(Port);
  ASSERT_TRUE(JobB.Send(B));
  JobB.HalfClose();
  std::this_thread::sleep_for(Ms(300));  // a second writer would start now
  WaitFor(
      [&] {
        const ssize_t N = read(Reader, Chunk, sizeof Chunk);
        if (N > 0) Got.append(Chunk, static_cast<size_t>(N));
        return Got.size() >= A.size() + B.size();
      },
      kWait);
  close(Reader);
  EXPECT_TRUE(Got == A + B) << Got.size() << " bytes, " << Difference(A + B, Got);
}

}  // namespace
