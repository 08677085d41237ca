// The object the capture script reaches through the web channel: it takes
// one message at a time, checks it and hands it on; nothing else is exposed.
#pragma once
#include <functional>

#include <QObject>
#include <QString>

namespace velso::yibao_host {

class Bridge final : public QObject {
  Q_OBJECT
 public:
  // line: a checked message as one JSON line for the check page.
  explicit Bridge(std::function<void(const QByteArray& line)> send, QObject* parent = nullptr)
      : QObject(parent), send_(std::move(send)) {}

  Q_INVOKABLE void post(const QString& message);

 signals:
  void ready();  // the script of a new document has connected

 private:
  std::function<void(const QByteArray&)> send_;
};

}  // namespace velso::yibao_host
