// A stand-in for a tray host on D-Bus, and the host's clicks, for the desktop
// tests.
//
//   desktop_sni_host watcher
//       owns org.kde.StatusNotifierWatcher and says that a host is there;
//       prints "ready", then the service name of each item that registers,
//       one a line; runs until killed
//   desktop_sni_host call <service> <method>...
//       calls each method (Activate, ContextMenu: a left or a right click at
//       0,0) on the item of <service>, one after the other, each as soon as
//       the one before is answered; exit status 0 when every call was
//       answered within 10 s
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

const char* const kWatcher = "org.kde.StatusNotifierWatcher";

class TWatcher final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& Message, const QDBusConnection& Connection) override {
    const QString Member = Message.member();
    QDBusMessage Reply;
    if (Message.interface() == "org.freedesktop.DBus.Properties" && Member == "Get") {
      Reply = Message.createReply(QVariant::fromValue(QDBusVariant(Property(Message.arguments().value(1).toString()))));
    } else if (Message.interface() == "org.freedesktop.DBus.Properties" && Member == "GetAll") {
      QVariantMap All;
      for (const char* Name : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
        All.insert(Name, Property(Name));
      }
      Reply = Message.createReply(All);
    } else if (Member == "RegisterStatusNotifierItem") {
      const QString Service = Message.arguments().value(0).toString();
      FItems << Service;
      std::printf("%s\n", Service.toLocal8Bit().constData());
      std::fflush(stdout);
      Reply = Message.createReply();
    } else if (Member == "RegisterStatusNotifierHost") {
      Reply = Message.createReply();
    } else {
      return false;
    }
    Connection.send(Reply);
    return true;
  }

 private:
  QVariant Property(const QString& Name) const {
    if (Name == "RegisteredStatusNotifierItems") return FItems;
    if (Name == "IsStatusNotifierHostRegistered") return true;
    if (Name == "ProtocolVersion") return 0;
    return {};
  }
  QStringList FItems;
};

int Watcher(QCoreApplication& App) {
  QDBusConnection Bus = QDBusConnection::sessionBus();
  static TWatcher Object;
  if (!Bus.registerVirtualObject("/StatusNotifierWatcher", &Object) || !Bus.registerService(kWatcher)) {
    std::fprintf(stderr, "desktop_sni_host: cannot become the watcher on the session bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return App.exec();
}

int Call(const QString& Service, const QStringList& Methods) {
  QDBusConnection Bus = QDBusConnection::sessionBus();
  for (const QString& Method : Methods) {
    QDBusMessage Message =
        QDBusMessage::createMethodCall(Service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", Method);
    Message << 0 << 0;
    const QDBusMessage Reply = Bus.call(Message, QDBus::Block, 10000);
    if (Reply.type() != QDBusMessage::ReplyMessage) {
      std::fprintf(stderr, "desktop_sni_host: %s got no answer: %s\n", Method.toLocal8Bit().constData(),
                   Reply.errorMessage().toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "watcher") == 0) return Watcher(App);
  if (argc >= 4 && std::strcmp(argv[1], "call") == 0) {
    QStringList Methods;
    for (int I = 3; I < argc; ++I) Methods << argv[I];
    return Call(argv[2], Methods);
  }
  std::fprintf(stderr, "usage: %s watcher | call <service> <method>...\n", argv[0]);
  return 2;
}
