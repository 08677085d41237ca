// Qt's Chinese translations.
#include "client/ui/translations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace velso::client {

bool install_qt_translations() {
  static QTranslator* installed = nullptr;
  if (installed) return true;
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  auto* t = new QTranslator(QCoreApplication::instance());
  for (const QString& dir : {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                             QCoreApplication::applicationDirPath() + QStringLiteral("/translations")}) {
    if (t->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
      QCoreApplication::installTranslator(t);
      installed = t;
      return true;
    }
  }
  delete t;
  return false;
}

}  // namespace velso::client
