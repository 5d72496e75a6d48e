#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/Main.h"
#include "platform/Exceptions.h"
#include "platform/Service.h"
#include "unit/Fakes.h"
#include "unit/TestSupport.h"

namespace {

// A main form with the configuration of a test directory, never activated.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config("FileName=out\nFileNameFirst=head\nFileNameLast=tail\n");
    WriteFile(Dir / "head", "H\r\n");
    WriteFile(Dir / "tail", "\nT");
    ConfigTimeOut = 20000;
  }
  void TearDown() override {
    delete IniFile;
    IniFile = nullptr;
    delete JobLog;
    JobLog = nullptr;
  }
  void Config(const std::string& Keys) {
    WriteFile(Dir / "Vellarix.Ini", "[Sock]\n" + Keys);
    delete IniFile;
    IniFile = new TIniFile(Dir / "Vellarix.Ini");
  }
  std::string Name(const std::string& N) { return Dir / N; }
  // The job log "jobs.log" from here on; its last line, without the time.
  void StartLog() { JobLog = OpenLogFile(Name("jobs.log")).release(); }
  // The job log's last line from its peer on, without the job's number and
  // accept time, and without its duration unless asked for.
  std::string LastLogLine(bool WithDuration = false) {
    std::string Log = ReadFile(Name("jobs.log"));
    if (!Log.empty()) Log.pop_back();
    const size_t Start = Log.rfind('\n');
    Log = Log.substr(Start == std::string::npos ? 0 : Start + 1);
    const size_t Peer = Log.find(" peer=");
    if (Peer != std::string::npos) Log = Log.substr(Peer + 1);
    for (const char* Key : {" job=", " accepted=", " duration="}) {
      if (WithDuration && std::string(Key) == " duration=") continue;
      const size_t At = Log.find(Key);
      if (At != std::string::npos) Log.erase(At, Log.find(' ', At + 1) - At);
    }
    return Log;
  }

  TempDir Dir;
  FakeEnv Env;
  // The form's icon goes to a notification area nobody sees, not to the
  // desktop's.
  struct QuietShell {
    QuietShell() { TShell::SetCurrent(&Shell); }
    ~QuietShell() { TShell::SetCurrent(nullptr); }
    TServiceShell Shell;
  } Quiet;
  TMainForm Form;
};

}  // namespace

TEST_F(JobTest, DeliversHeaderDataAndTrailerOnceWhenTheConnectionEnds) {
  Config("FileName=" + Name("out") + "\nFileNameFirst=" + Name("head") + "\nFileNameLast=" + Name("tail") + "\n");
  WriteFile(Name("out"), "old");
  FakeConnection Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  EXPECT_EQ(ReadFile(Name("out")), "");                 // truncated at accept
  EXPECT_EQ(Env.OnlyTimer().Interval, 20000u * 1000u);  // first checked where the limit can pass
  EXPECT_TRUE(Env.OnlyTimer().Enabled);
  for (const std::string& Piece : {AllBytes().substr(0, 100), std::string(), AllBytes().substr(100)}) {
    Conn.Waiting = Piece;
    Form.ServerSocket1ClientRead(nullptr, &Conn);
  }
  EXPECT_EQ(ReadFile(Name("out")), "");  // nothing before the end
  WriteFile(Name("head"), "edited");     // the job keeps what it read
  Conn.Close();
  EXPECT_EQ(ReadFile(Name("out")), "H\r\n" + AllBytes() + "\nT");
  EXPECT_TRUE(Env.Live.empty());  // the timer went with the job
  EXPECT_EQ(Conn.Data, nullptr);
}

// The connection closes only once its job is settled: in order when the job
// was written whole, as a reset when it was not (an output that cannot be
// opened or written, a job too large).
TEST_F(JobTest, TheConnectionClosesAfterTheWriteAndResetsWhenNothingWasPrinted) {
  struct Case {
    std::string Keys;
    std::string End;
  } Cases[] = {
      {"FileName=" + Name("out"), "closed"},
      {"FileName=" + Name("missing-dir/out"), "reset"},
      {"FileName=/dev/full", "reset"},
      {"FileName=" + Name("out") + "\nMaxJobSize=2", "reset"},
  };
  for (const Case& C : Cases) {
    Config(C.Keys + "\n");
    FakeConnection Conn(Form);
    Form.ServerSocket1ClientConnect(nullptr, &Conn);
    Conn.Waiting = "job";
    Form.ServerSocket1ClientRead(nullptr, &Conn);
    Conn.Close();
    EXPECT_EQ(Conn.SocketEnd, C.End) << C.Keys;
  }
}

TEST_F(JobTest, TimeLimitComparesTheUnsignedAgeWithThe32BitProduct) {
  Config("FileName=" + Name("out") + "\n");
  struct Case {
    int TimeOut;
    uint32_t Start;
    uint32_t Age;
    bool Ends;
  } Cases[] = {
      {20, 5, 20000, false},
      {20, 5, 20001, true},
      {0, 7, 0, false},
      {0, 7, 1, true},
      {4294968, 0, 704, false},
      {4294968, 0, 705, true},  // 4294968 * 1000 wraps to 704
      {-1, 0, 4294966296u, false},
      {-1, 0, 4294966297u, true},
      {1, 0xFFFFFF00u, 1000, false},
      {1, 0xFFFFFF00u, 1001, true},  // the tick count wraps meanwhile
      {20000, 0, 19999999, false},
      {20000, 0, 20000001, true},
  };
  for (const Case& C : Cases) {
    ConfigTimeOut = C.TimeOut;
    Env.Now = C.Start;
    FakeConnection Conn(Form);
    Form.ServerSocket1ClientConnect(nullptr, &Conn);
    Env.Now = C.Start + C.Age;
    Env.OnlyTimer().Tick();
    EXPECT_EQ(Conn.Closed, C.Ends) << "TimeOut " << C.TimeOut << " age " << C.Age;
    // At the limit the job ended inside its own tick: delivered, timer gone.
    EXPECT_EQ(Env.Live.empty(), C.Ends);
    if (!C.Ends) Conn.Close();
  }
}

// An idle job is checked only at the ticks of a one-second clock from its
// start at which its limit can have passed, and ends at the same tick as one
// checked every second; every tick may come late.
TEST_F(JobTest, AnIdleJobWakesOnlyWhereItsLimitCanPassAndEndsAtTheSameTick) {
  Config("FileName=" + Name("out") + "\n");
  for (const int TimeOut : {0, 1, 2, 20, 20000, 4294968, -1}) {
    for (const uint32_t Late : {0u, 1u, 999u}) {
      const uint32_t Limit = static_cast<uint32_t>(TimeOut) * 1000u;
      uint64_t EverySecond = 1;
      while (EverySecond * 1000 + Late <= Limit) ++EverySecond;
      ConfigTimeOut = TimeOut;
      Env.Now = 0;
      FakeConnection Conn(Form);
      Form.ServerSocket1ClientConnect(nullptr, &Conn);
      uint64_t Elapsed = 0;
      int Checks = 0;
      while (!Conn.Closed && Checks < 10) {
        Elapsed += Env.OnlyTimer().Interval;
        Env.Now = static_cast<uint32_t>(Elapsed + Late);
        ++Checks;
        Env.OnlyTimer().Tick();
      }
      EXPECT_EQ(Elapsed, EverySecond * 1000) << "TimeOut " << TimeOut << " late " << Late;
      EXPECT_LE(Checks, 4) << "TimeOut " << TimeOut << " late " << Late;
    }
  }
}

// With an idle limit as well, a job is still woken only at the ticks of its
// one-second clock at which either limit can have passed, the bytes that
// arrive meanwhile never touch its timer, and it ends at the same tick, for
// the same reason, as one checked every second.
TEST_F(JobTest, AnIdleLimitWakesOnlyWhereEitherLimitCanPassAndEndsAtTheSameTick) {
  Config("FileName=" + Name("out") + "\n");
  StartLog();
  struct Case {
    int TimeOut;
    std::string IdleTimeOut;
    std::vector<uint32_t> Arrivals;  // when a byte arrives, never on a tick
  } Cases[] = {
      {20000, "5", {}},                  // silent from the start
      {20000, "5", {1500, 3200, 7900}},  // each byte moves the idle limit
      {20000, "1", {500}},
      {20, "5", {4500, 9500, 14500, 19500}},  // a steady sender: the time limit ends it
      {3, "5", {}},                           // the time limit comes first
      {0, "5", {}},
      {2, "2", {}},            // both at once: the time limit
      {-1, "2", {100, 2100}},  // a time limit of 49 days
      {20, "4294967", {}},     // the longest idle limit
      {20, "4294968", {}},     // off: beyond the clock
      {20, "-5", {}},          // off
      {20, "abc", {}},         // off
      {20, "0", {}},           // off
  };
  for (const Case& C : Cases) {
    for (const uint32_t Late : {0u, 1u, 999u}) {
      const std::string Label = "TimeOut " + std::to_string(C.TimeOut) + " IdleTimeOut " + C.IdleTimeOut + " late " +
                                std::to_string(Late) + " bytes " + std::to_string(C.Arrivals.size());
      Config("FileName=" + Name("out") + "\nIdleTimeOut=" + C.IdleTimeOut + "\n");
      const uint32_t Limit = static_cast<uint32_t>(C.TimeOut) * 1000u;
      const uint32_t Idle = IdleLimitMillis(ConfigStrToInt(C.IdleTimeOut, 0));
      // Checked every second.
      uint64_t EverySecond = 0;
      std::string Reason;
      while (Reason.empty()) {
        const uint64_t Clock = ++EverySecond * 1000 + Late;
        uint64_t Last = 0;
        for (const uint32_t At : C.Arrivals) {
          if (At < Clock) Last = At;
        }
        if (Clock > Limit)
          Reason = "time-limit";
        else if (Idle != 0 && Clock - Last > Idle)
          Reason = "idle";
      }
      ConfigTimeOut = C.TimeOut;
      Env.Now = 0;
      FakeConnection Conn(Form);
      Form.ServerSocket1ClientConnect(nullptr, &Conn);
      uint64_t Elapsed = 0;
      size_t Next = 0;
      int Checks = 0;
      while (!Conn.Closed && Checks < 20) {
        const unsigned Interval = Env.OnlyTimer().Interval;
        Elapsed += Interval;
        for (; Next < C.Arrivals.size() && C.Arrivals[Next] < Elapsed + Late; ++Next) {
          Env.Now = C.Arrivals[Next];
          Conn.Waiting = std::string(1, 'x');  // (assigning a literal, GCC 12 warns of an overlap at -O3)
          Form.ServerSocket1ClientRead(nullptr, &Conn);
          ASSERT_EQ(Env.OnlyTimer().Interval, Interval) << Label;
        }
        Env.Now = static_cast<uint32_t>(Elapsed + Late);
        ++Checks;
        Env.OnlyTimer().Tick();
      }
      EXPECT_EQ(Elapsed, EverySecond * 1000) << Label;
      EXPECT_LE(Checks, 4 + 2 * static_cast<int>(C.Arrivals.size())) << Label;
      // The duration is the job's age at the check that ended it.
      const std::string Line = LastLogLine(true);
      char Duration[32];
      std::snprintf(Duration, sizeof Duration, "%llu.%03llu", static_cast<unsigned long long>((Elapsed + Late) / 1000),
                    static_cast<unsigned long long>((Elapsed + Late) % 1000));
      EXPECT_TRUE(Line.starts_with("peer=127.0.0.1:1 duration=" + std::string(Duration) + " bytes=" +
                                   std::to_string(Next) + " end=" + Reason + " output="))
          << Label << ": " << Line;
      EXPECT_NE(Line.find(" delivered=yes "), std::string::npos) << Label << ": " << Line;
    }
  }
}

TEST_F(JobTest, ReceivedDataNeverRenewsTheLimit) {
  Config("FileName=" + Name("out") + "\n");
  ConfigTimeOut = 2;
  FakeConnection Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  for (uint32_t T : {1000u, 2000u}) {
    Env.Now = T;
    Conn.Waiting = "x";
    Form.ServerSocket1ClientRead(nullptr, &Conn);
    Env.OnlyTimer().Tick();
    EXPECT_FALSE(Conn.Closed);
  }
  Env.Now = 2001;
  Env.OnlyTimer().Tick();
  EXPECT_TRUE(Conn.Closed);
  EXPECT_EQ(ReadFile(Name("out")), "xx");
}

TEST_F(JobTest, IdleAndSizeValuesAreReadByTheirRules) {
  for (const auto& [Seconds, Millis] : std::vector<std::pair<int, uint32_t>>{
           {1, 1000}, {60, 60000}, {4294967, 4294967000u}, {0, 0}, {-1, 0}, {4294968, 0}, {INT32_MIN, 0}}) {
    EXPECT_EQ(IdleLimitMillis(Seconds), Millis) << Seconds;
  }
  const std::optional<uint64_t> None;
  for (const auto& [Text, Size] : std::vector<std::pair<std::string, std::optional<uint64_t>>>{
           {"0", 0},
           {"1", 1},
           {"007", 7},
           {"1k", 1024},
           {"2K", 2048},
           {"10m", 10485760},
           {"10M", 10485760},
           {"3g", uint64_t{3} << 30},
           {"4G", uint64_t{4} << 30},  // beyond 32 bits
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", None},
           {"17179869183G", uint64_t{17179869183} << 30},
           {"17179869184G", None},
           {"", None},
           {"k", None},
           {"-1", None},
           {"+1", None},
           {"1.5M", None},
           {"10 M", None},
           {"10MB", None},
           {"10KiB", None},
           {"1T", None},
           {"0x100", None},
           {"abc", None},
       }) {
    EXPECT_EQ(ParseJobSize(Text), Size) << "\"" << Text << "\"";
  }
}

// A job that grows beyond MaxJobSize is given up at the read that takes it
// over: its connection reset, nothing written (a file output stays as its
// truncation at the accept left it), the log saying why. One at the cap is
// a job like any other.
TEST_F(JobTest, AJobBeyondItsSizeIsResetAtOnceAndWritesNothing) {
  StartLog();
  struct Case {
    std::string MaxJobSize;
    std::vector<size_t> Pieces;
    bool TooLarge;
  } Cases[] = {
      {"10", {6, 4}, false},     {"10", {6, 5, 1}, true},  {"10", {11, 1}, true},
      {"1k", {1000, 24}, false}, {"1k", {1000, 25}, true}, {"0", {100000}, false},  // no cap
      {"-10", {100}, false},  // a value that cannot be used: no cap
      {"10 k", {100}, false},
  };
  for (const Case& C : Cases) {
    Config("FileName=" + Name("out") + "\nFileNameFirst=" + Name("head") + "\nFileNameLast=" + Name("tail") +
           "\nMaxJobSize=" + C.MaxJobSize + "\n");
    WriteFile(Name("out"), "the last job");
    FakeConnection Conn(Form);
    Form.ServerSocket1ClientConnect(nullptr, &Conn);
    std::string Sent;
    for (const size_t Piece : C.Pieces) {
      if (Conn.Closed) break;
      Conn.Waiting = std::string(Piece, 'x');
      Sent += Conn.Waiting;
      Form.ServerSocket1ClientRead(nullptr, &Conn);
    }
    EXPECT_EQ(Conn.Aborted, C.TooLarge) << C.MaxJobSize << " " << Sent.size();
    EXPECT_EQ(Conn.Closed, C.TooLarge);
    if (C.TooLarge) {
      // Ended by the read that went over: no later piece was read.
      EXPECT_EQ(Sent.size(), std::stoul(C.MaxJobSize) * (C.MaxJobSize.back() == 'k' ? 1024 : 1) + 1);
      EXPECT_TRUE(Env.Live.empty());
      EXPECT_EQ(ReadFile(Name("out")), "");
      const std::string Line = LastLogLine();
      EXPECT_TRUE(Line.starts_with("peer=127.0.0.1:1 bytes=" + std::to_string(Sent.size()) +
                                   " end=too-large error=\"Larger than MaxJobSize\" output="))
          << Line;
      EXPECT_TRUE(Line.ends_with(" delivered=no")) << Line;
      continue;
    }
    Conn.Close();
    EXPECT_EQ(ReadFile(Name("out")), "H\r\n" + Sent + "\nT") << C.MaxJobSize;
  }
}

TEST_F(JobTest, AFailingOutputDropsTheJobSilently) {
  RecordingDisplay Display;
  Config("FileName=" + Name("nodir/out") + "\nFileNameFirst=" + Name("head") + "\n");
  FakeConnection Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  ASSERT_NE(Conn.Data, nullptr);
  EXPECT_TRUE(static_cast<TSock*>(Conn.Data)->OutputFailed());
  Conn.Waiting = "data";
  Form.ServerSocket1ClientRead(nullptr, &Conn);
  Conn.Close();
  EXPECT_TRUE(Display.Shown.empty());
  EXPECT_TRUE(Env.Live.empty());
}

TEST_F(JobTest, AnEmptyOutputNameAndAnOutputNamingTheHeader) {
  // The output is opened, and so truncated, before the header is loaded.
  Config("FileName=" + Name("head") + "\nFileNameFirst=" + Name("head") + "\n");
  FakeConnection Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  EXPECT_TRUE(static_cast<TSock*>(Conn.Data)->Header().Empty());
  Conn.Waiting = "body";
  Form.ServerSocket1ClientRead(nullptr, &Conn);
  Conn.Close();
  EXPECT_EQ(ReadFile(Name("head")), "body");
}

TEST_F(JobTest, AMissingHeaderIsCreatedEmptyAndStays) {
  Config("FileName=" + Name("out") + "\nFileNameFirst=" + Name("newhead") + "\nFileNameLast=" + Name("tail") + "\n");
  FakeConnection Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  EXPECT_TRUE(FileExists(Name("newhead")));
  Conn.Close();
  EXPECT_EQ(ReadFile(Name("out")), "\nT");
}

// Each job takes its keys as the file holds them at its connect: an edit
// reaches the next job, never one already running.
TEST_F(JobTest, AnEditedConfigurationReachesTheNextJob) {
  Config("FileName=" + Name("out1") + "\nFileNameFirst=" + Name("head") + "\n");
  FakeConnection First(Form);
  Form.ServerSocket1ClientConnect(nullptr, &First);
  WriteFile(Dir / "Vellarix.Ini", "[Sock]\nFileName=" + Name("out2") + "\nFileNameLast=" + Name("tail") + "\n");
  FakeConnection Second(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Second);
  First.Waiting = "one";
  Form.ServerSocket1ClientRead(nullptr, &First);
  Second.Waiting = "two";
  Form.ServerSocket1ClientRead(nullptr, &Second);
  First.Close();
  Second.Close();
  EXPECT_EQ(ReadFile(Name("out1")), "H\r\none");
  EXPECT_EQ(ReadFile(Name("out2")), "two\nT");
}

TEST_F(JobTest, AHeaderThatCannotBeLoadedPreventsTheJob) {
  std::filesystem::create_directory(Name("hdir"));
  struct Case {
    std::string Keys;
    int Code;
  };
  std::vector<Case> Cases = {
      {"FileNameFirst=" + Name("hdir"), 5},
      {"FileNameLast=" + Name("hdir"), 5},
      {"FileNameFirst=" + Name("nodir/h"), 3},
  };
#ifndef _WIN32
  // A link to nothing is an entry: it is not created through, so it stays a
  // missing file.
  std::filesystem::create_symlink(Name("nowhere"), Name("dangling"));
  Cases.push_back({"FileNameLast=" + Name("dangling"), 2});
#endif
  for (const Case& C : Cases) {
    Config("FileName=" + Name("out") + "\n" + C.Keys + "\n");
    WriteFile(Name("out"), "old");
    FakeConnection Conn(Form);
    try {
      Form.ServerSocket1ClientConnect(nullptr, &Conn);
      ADD_FAILURE() << "no error for " << C.Keys;
    } catch (const EInOutError& E) {
      EXPECT_EQ(E.ErrorCode, C.Code) << C.Keys;
    }
    EXPECT_EQ(Conn.Data, nullptr);
    EXPECT_TRUE(Env.Live.empty());         // the timer never ticks for it
    EXPECT_EQ(ReadFile(Name("out")), "");  // truncated at accept, nothing written
  }
  EXPECT_FALSE(std::filesystem::exists(Name("nowhere")));
}

// A job that cannot hold the bytes waiting is lost: it ends at once, and
// neither its header, the bytes it held nor its trailer reach the output.
TEST_F(JobTest, AJobOutOfMemoryEndsAtOnceAndWritesNothing) {
  Config("FileName=" + Name("out") + "\nFileNameFirst=" + Name("head") + "\nFileNameLast=" + Name("tail") + "\n");
  struct NoMemoryConnection : FakeConnection {
    using FakeConnection::FakeConnection;
    size_t ReceiveInto(TByteString&, size_t) override { throw std::bad_alloc(); }
  } Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  static_cast<TSock*>(Conn.Data)->FBuffer.Append("held so far");
  EXPECT_THROW(Form.ServerSocket1ClientRead(nullptr, &Conn), std::bad_alloc);
  EXPECT_EQ(Conn.Disconnects, 1);  // not left for the time limit
  EXPECT_TRUE(Env.Live.empty());
  EXPECT_EQ(ReadFile(Name("out")), "");
}

// A job beyond SpoolSize keeps only a little in memory: the rest waits in a
// spool file, never seen in its directory and gone once the job is written,
// and the output gets header, bytes and trailer whole. A job for a job file
// of its own takes no spool: its bytes go into that file as they arrive,
// after the header, and the file is seen only once complete.
TEST_F(JobTest, ALargeJobWaitsOnDiskAndArrivesWhole) {
  std::filesystem::create_directory(Name("spool"));
  std::filesystem::create_directory(Name("jobs"));
  const std::string Framing = "\nFileNameFirst=" + Name("head") + "\nFileNameLast=" + Name("tail") +
                              "\nSpoolSize=1k\nSpoolDir=" + Name("spool") + "\n";
  const std::string Data = vxtest::PatternBytes(700 * 1024, 5);
  auto Listed = [](const std::string& Dir) {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
      const std::string Name = Entry.path().filename().string();
      if (Name[0] != '.') Names.push_back(Name);
    }
    return Names;
  };
  for (const std::string& Output : {"FileName=" + Name("out"), "JobDir=" + Name("jobs")}) {
    SCOPED_TRACE(Output);
    Config(Output + Framing);
    FakeConnection Conn(Form);
    Form.ServerSocket1ClientConnect(nullptr, &Conn);
    auto* Job = static_cast<TSock*>(Conn.Data);
    size_t MostHeld = 0;
    for (size_t At = 0; At < Data.size(); At += 10000) {
      Conn.Waiting = Data.substr(At, 10000);
      Form.ServerSocket1ClientRead(nullptr, &Conn);
      MostHeld = std::max(MostHeld, Job->FBuffer.Length());
    }
    EXPECT_EQ(Job->Size(), Data.size());
    EXPECT_LT(MostHeld, 128u * 1024);
    // Nothing is seen before the end.
    EXPECT_EQ(ReadFile(Name("out")), "");
    EXPECT_EQ(Listed(Name("jobs")), std::vector<std::string>{});
    Conn.Close();
    EXPECT_EQ(Conn.SocketEnd, "closed");
    const std::vector<std::string> Jobs = Listed(Name("jobs"));
    const std::string Written = Jobs.empty() ? ReadFile(Name("out")) : ReadFile(Name("jobs/" + Jobs[0]));
    EXPECT_TRUE(Written == "H\r\n" + Data + "\nT") << Written.size();
    std::filesystem::remove(Name("out"));
    EXPECT_EQ(Listed(Name("spool")), std::vector<std::string>{});
  }
}

// A job whose bytes cannot be kept on disk (the spool's directory is
// missing, or full) is given up at once: its connection reset, nothing
// written, the reason in its log line.
TEST_F(JobTest, AJobThatCannotBeSpooledIsGivenUpAtOnce) {
  Config("FileName=" + Name("out") + "\nSpoolSize=1k\nSpoolDir=" + Name("missing") + "\n");
  StartLog();
  FakeConnection Conn(Form);
  Form.ServerSocket1ClientConnect(nullptr, &Conn);
  Conn.Waiting = std::string(1000, 'a');
  Form.ServerSocket1ClientRead(nullptr, &Conn);
  EXPECT_FALSE(Conn.Closed);  // at the threshold: still in memory
  Conn.Waiting = std::string(100, 'b');
  Form.ServerSocket1ClientRead(nullptr, &Conn);
  EXPECT_TRUE(Conn.Aborted);
  EXPECT_EQ(Conn.SocketEnd, "reset");
  EXPECT_EQ(ReadFile(Name("out")), "");
  const std::string Line = LastLogLine();
  EXPECT_EQ(Line.substr(0, Line.find(" error=")), "peer=127.0.0.1:1 bytes=1100 end=discarded");
  EXPECT_NE(Line.find(" error=\"Cannot spool: "), std::string::npos) << Line;
  EXPECT_TRUE(Env.Live.empty());
}

// A job file's name is in UTC, so names sort by arrival even across a change
// of the clocks: the local time's offset is taken off, across a day, a month
// and a year, and added where it is west of UTC.
TEST(JobFileName, IsInUtcWhateverTheOffset) {
  struct Case {
    TLocalTime Local;
    const char* Name;
  };
  const TNetAddress Peer = *ParseAddress("2001:db8::7");
  const Case Cases[] = {
      {{2026, 12, 12, 10, 15, 2, 123, 60}, "20261212-091502.123Z-000042-2001_db8__7.prn"},
      {{2026, 3, 1, 0, 30, 0, 5, 120}, "20260228-223000.005Z-000042-2001_db8__7.prn"},
      {{2024, 3, 1, 1, 0, 0, 0, 90}, "20240229-233000.000Z-000042-2001_db8__7.prn"},
      {{2027, 1, 1, 0, 59, 59, 999, 330}, "20261231-192959.999Z-000042-2001_db8__7.prn"},
      {{2026, 12, 31, 20, 0, 0, 0, -300}, "20270101-010000.000Z-000042-2001_db8__7.prn"},
      {{2026, 7, 4, 12, 0, 0, 0, 0}, "20260704-120000.000Z-000042-2001_db8__7.prn"},
  };
  for (const Case& C : Cases) EXPECT_EQ(JobFileName(C.Local, 42, Peer), C.Name);
}
