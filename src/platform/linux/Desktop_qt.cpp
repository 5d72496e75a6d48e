#include "platform/linux/Desktop.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Journal.h"
#include "platform/linux/Loop.h"
#include "platform/linux/TrayShell.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

namespace sys::desktop {

using namespace platform;

namespace {

QApplication* App = nullptr;
bool InsideUv = false;

// Runs the libuv loop from Qt's: whenever its descriptor is readable, its
// next timer is due, or Qt is about to wait. libuv is never entered again
// from inside one of its own callbacks.
class TLoopPump {
 public:
  TLoopPump() {
    uv_loop_t* Loop = MainLoop();
    FNotifier = new QSocketNotifier(uv_backend_fd(Loop), QSocketNotifier::Read);
    QObject::connect(FNotifier, &QSocketNotifier::activated, [this] { Pump(); });
    FTimer = new QTimer();
    FTimer->setSingleShot(true);
    FTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(FTimer, &QTimer::timeout, [this] { Pump(); });
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     [this] { Rearm(); });
  }

  void Pump() {
    if (InsideUv) return;
    InsideUv = true;
    uv_run(MainLoop(), UV_RUN_NOWAIT);
    InsideUv = false;
    Rearm();
  }

 private:
  // Timers started from Qt's side (a job made while a box is open) are seen
  // here, before Qt waits.
  void Rearm() {
    if (InsideUv) return;
    const int Timeout = uv_backend_timeout(MainLoop());
    if (Timeout < 0) {
      FTimer->stop();
    } else if (!FTimer->isActive() || FTimer->remainingTime() > Timeout) {
      FTimer->start(Timeout);
    }
  }

  QSocketNotifier* FNotifier;
  QTimer* FTimer;
};

TLoopPump* Pump = nullptr;

// Message boxes, each error also as a line on standard error. No box opens
// inside a libuv callback: its loop would hold libuv's, so the box is shown
// from Qt's loop right after (Post).
class TBoxDisplay final : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override {
    MessageBox(Text, Caption, MB_OK | MB_ICONERROR);
  }

  void NoteError(const std::string& Text, const std::string& Caption) override {
    const std::string Line = JournalLines(Caption + ": " + Text + "\n", TPriority::Error);
    std::fwrite(Line.data(), 1, Line.size(), stderr);
    std::fflush(stderr);
  }

  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) override {
    QMessageBox Box(QMessageBox::NoIcon, QString::fromLocal8Bit(Caption.c_str()),
                    QString::fromLocal8Bit(Text.c_str()));
    if ((Flags & 0xF) == MB_OKCANCEL) {
      Box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      Box.setDefaultButton(QMessageBox::Ok);
      Box.setEscapeButton(QMessageBox::Cancel);
    } else {
      Box.setStandardButtons(QMessageBox::Ok);
    }
    if (Flags & MB_ICONERROR) Box.setIcon(QMessageBox::Critical);
    QMessageBox* const Outer = std::exchange(FOpen, &Box);
    const int Result = Box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
    FOpen = Outer;
    return Result;
  }

  void BringToFront() override {
    if (FOpen == nullptr) return;
    FOpen->raise();
    FOpen->activateWindow();
  }

  bool CanOpenNow() override { return !InsideUv; }

  void Post(std::function<void()> Show) override { QTimer::singleShot(0, std::move(Show)); }

 private:
  QMessageBox* FOpen = nullptr;  // the box whose loop runs now
};

// A form's window: never shown. Should the window system close it, that is
// a close request for the form.
class TFormWindow final : public QWidget {
 public:
  explicit TFormWindow(TForm* Form) : FForm(Form) {
    setWindowTitle(QString::fromLocal8Bit(Form->Caption.c_str()));
    winId();  // the native window exists from here on, hidden
  }

 protected:
  void closeEvent(QCloseEvent* Event) override {
    Event->ignore();
    TForm* Form = FForm;
    QTimer::singleShot(0, [Form] { Guarded([Form] { Form->Close(); }); });
  }

 private:
  TForm* FForm;
};

std::map<TForm*, TFormWindow*>& FormWindows() {
  static auto* const Map = new std::map<TForm*, TFormWindow*>();
  return *Map;
}

// The connection Available opened to test the display, held until Qt has
// made its own: an X server with no other client (a bare Xvfb, a kiosk's X)
// resets when its last client leaves, and Qt, connecting during the reset,
// would be refused.
::Display* Probe = nullptr;

// Tried when Qt's own choice of platform fails, so that a display lost after
// all leaves Qt with a platform instead of ending the process; its use means
// Qt could not connect.
constexpr char kFallbackPlatform[] = "minimal";

// Qt's messages while it connects are held back: when it cannot connect, the
// program's own line about the display is the one that is said.
struct THeldMessage {
  QtMsgType Type;
  QByteArray File;  // copies: a plugin that failed may be gone when they are said
  int Line;
  QByteArray Function;
  QByteArray Category;
  QString Text;
};
std::mutex HeldLock;  // Qt's threads may report while it starts
std::vector<THeldMessage>* HeldMessages = nullptr;
QtMessageHandler QtHandler = nullptr;

void HoldMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
  {
    const std::lock_guard<std::mutex> Lock(HeldLock);
    if (Type != QtFatalMsg && HeldMessages != nullptr) {
      HeldMessages->push_back({Type, Context.file, Context.line, Context.function, Context.category, Text});
      return;
    }
  }
  QtHandler(Type, Context, Text);
}

const char* OrNull(const QByteArray& Text) { return Text.isNull() ? nullptr : Text.constData(); }

}  // namespace

bool Available() {
  if (std::getenv("WAYLAND_DISPLAY") != nullptr && *std::getenv("WAYLAND_DISPLAY") != '\0') return true;
  const char* Name = std::getenv("DISPLAY");
  if (Name == nullptr || *Name == '\0') return false;
  Probe = XOpenDisplay(Name);
  return Probe != nullptr;
}

bool Initialize() {
  static int Argc = 1;
  static char Name[] = "vellarix";
  static char Option[] = "-platform";
  static std::string Platforms;
  static char* Argv[] = {Name, nullptr, nullptr, nullptr};
  // On X the platform is chosen here, as Qt would (QT_QPA_PLATFORM, else
  // xcb), with the fallback after it. A Wayland session keeps Qt's choice.
  bool Fallback = false;
  if (Probe != nullptr) {
    const char* Chosen = std::getenv("QT_QPA_PLATFORM");
    Platforms = Chosen != nullptr && *Chosen != '\0' ? Chosen : "xcb";
    if (Platforms.find(kFallbackPlatform) == std::string::npos) {
      Platforms = Platforms + ";" + kFallbackPlatform;
      Fallback = true;
    }
    Argv[1] = Option;
    Argv[2] = Platforms.data();
    Argc = 3;
  }
  std::vector<THeldMessage> Held;
  HeldMessages = &Held;
  QtHandler = qInstallMessageHandler(HoldMessage);
  App = new QApplication(Argc, Argv);
  qInstallMessageHandler(QtHandler);
  {
    const std::lock_guard<std::mutex> Lock(HeldLock);
    HeldMessages = nullptr;
  }
  if (Probe != nullptr) {
    XCloseDisplay(Probe);
    Probe = nullptr;
  }
  if (Fallback && QGuiApplication::platformName() == kFallbackPlatform) {
    delete App;
    App = nullptr;
    return false;
  }
  for (const THeldMessage& Message : Held) {
    const QMessageLogContext Context(OrNull(Message.File), Message.Line, OrNull(Message.Function),
                                     OrNull(Message.Category));
    QtHandler(Message.Type, Context, Message.Text);
  }
  QApplication::setQuitOnLastWindowClosed(false);  // closing a box never ends the program
  Pump = new TLoopPump();
  // The end of the session is a close request.
  QObject::connect(App, &QGuiApplication::commitDataRequest, [](QSessionManager&) {
    Guarded([] { Application->CloseRequested(); });
  });
  return true;
}

void RunLoop() {
  Pump->Pump();
  QApplication::exec();
}

void StopLoop() { QCoreApplication::exit(0); }

void ProcessMessages() {
  QCoreApplication::processEvents();
  Pump->Pump();
}

TMessageDisplay& Display() {
  static auto* const Box = new TBoxDisplay();
  return *Box;
}

TShell& Shell() { return DesktopTrayShell(); }

void FormCreated(TForm* Form) { FormWindows()[Form] = new TFormWindow(Form); }

void FormDestroyed(TForm* Form) {
  const auto Found = FormWindows().find(Form);
  if (Found == FormWindows().end()) return;
  delete Found->second;
  FormWindows().erase(Found);
}

}  // namespace sys::desktop

extern "C" __attribute__((visibility("default"))) const sys::TDesktopApi* VellarixDesktopApi() {
  namespace d = sys::desktop;
  static const sys::TDesktopApi Api{d::Available, d::Initialize, d::RunLoop,     d::StopLoop,     d::ProcessMessages,
                                    d::Display,   d::Shell,      d::FormCreated, d::FormDestroyed};
  return &Api;
}
