// Fakes for the print job's surroundings: a settable clock, timers that tick
// only when told, and a connection whose Close runs the form's disconnect
// handler synchronously, as the real one does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>
#include <string>

#include "app/Main.h"
#include "platform/Env.h"

class FakeEnv;

class FakeTimer : public TTimer {
 public:
  explicit FakeTimer(FakeEnv& Env);
  ~FakeTimer() override;
  void SetInterval(unsigned Value) override { Interval = Value; }
  void SetEnabled(bool Value) override { Enabled = Value; }
  // A tick, delivered the way the real timer does: the handler may destroy
  // the timer, so nothing is touched afterwards.
  void Tick() {
    TNotifyEvent Handler = OnTimer;
    Handler(this);
  }
  unsigned Interval = 0;
  bool Enabled = false;

 private:
  FakeEnv& FEnv;
};

class FakeEnv : public TEnv {
 public:
  FakeEnv() { TEnv::SetCurrent(this); }
  ~FakeEnv() override { TEnv::SetCurrent(nullptr); }
  uint32_t GetTickCount() override { return Now; }
  std::unique_ptr<TTimer> NewTimer() override { return std::make_unique<FakeTimer>(*this); }
  // The one live timer; throws when there is not exactly one.
  FakeTimer& OnlyTimer() {
    if (Live.size() != 1) throw std::logic_error(std::to_string(Live.size()) + " timers live, not one");
    return **Live.begin();
  }

  // Ticks every timer alive now that is enabled with a nonzero interval,
  // once each; a timer that a tick destroys is skipped.
  void TickAll() {
    const std::vector<FakeTimer*> Snapshot(Live.begin(), Live.end());
    for (FakeTimer* Timer : Snapshot) {
      if (Live.count(Timer) != 0 && Timer->Enabled && Timer->Interval != 0) Timer->Tick();
    }
  }
  uint32_t Now = 0;
  std::set<FakeTimer*> Live;
};

inline FakeTimer::FakeTimer(FakeEnv& Env) : FEnv(Env) { FEnv.Live.insert(this); }
inline FakeTimer::~FakeTimer() { FEnv.Live.erase(this); }

class FakeConnection : public TCustomWinSocket {
 public:
  explicit FakeConnection(TMainForm& Form) : FForm(Form) {}
  bool Connected() const override { return !Closed; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }
  size_t ReceiveInto(TByteString& Target, size_t Most) override {
    const size_t N = std::min(Waiting.size(), Most);
    Target.Append(Waiting.substr(0, N));
    Waiting.erase(0, N);
    return N;
  }
  void Close() override {
    if (Closed) return;
    Closed = true;
    ++Disconnects;
    FForm.ServerSocket1ClientDisconnect(nullptr, this);
  }
  void Abort() override {
    if (Closed) return;
    Aborted = true;
    Close();
  }
  TCloser HoldClose() override {
    return [this](bool Reset) { SocketEnd = Reset ? "reset" : "closed"; };
  }
  std::string Waiting;
  bool Closed = false;
  bool Aborted = false;  // closed as a reset
  int Disconnects = 0;
  // How the job's end closed the socket: "closed", "reset", or "" while it
  // waits.
  std::string SocketEnd;

 private:
  TMainForm& FForm;
};
